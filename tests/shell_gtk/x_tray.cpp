#include "x_tray.h"

#include <algorithm>
#include <chrono>
#include <string>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace shell_gtk_test {

namespace {

    constexpr long kRequestDock = 0;
    constexpr long kEmbeddedNotify = 0;

}

XSystemTray::XSystemTray()
{
    m_thread = std::thread([this] { serve(); });
    while (!m_started)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

XSystemTray::~XSystemTray()
{
    m_stop = true;
    m_thread.join();
}

std::vector<std::uint64_t> XSystemTray::icons() const
{
    std::lock_guard lock(m_mutex);
    return m_icons;
}

void XSystemTray::serve()
{
    Display* x = XOpenDisplay(nullptr);
    if (!x) {
        m_started = true;
        return;
    }
    int screen = DefaultScreen(x);
    Window root = RootWindow(x, screen);
    std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    Atom selection = XInternAtom(x, name.c_str(), False);
    Atom opcode = XInternAtom(x, "_NET_SYSTEM_TRAY_OPCODE", False);
    Atom manager = XInternAtom(x, "MANAGER", False);
    Atom xembed = XInternAtom(x, "_XEMBED", False);

    Window tray = XCreateSimpleWindow(x, root, kLeft, kTop, kCell * 4, kCell, 0, 0, 0);
    XSetWindowAttributes attributes {};
    attributes.override_redirect = True;
    XChangeWindowAttributes(x, tray, CWOverrideRedirect, &attributes);
    // Icons that go away leave their place to the next. As a real embedder, the tray decides its
    // icons' size and place: an icon's own resize (to its image's size, which may come after the
    // tray sized it) is redirected here and answered with the cell the tray gave it.
    XSelectInput(x, tray, SubstructureNotifyMask | SubstructureRedirectMask);
    XMapWindow(x, tray);
    XSetSelectionOwner(x, selection, tray, CurrentTime);
    m_owned = XGetSelectionOwner(x, selection) == tray;

    // The announcement that clients wait for before they ask to dock.
    XEvent announce {};
    announce.xclient.type = ClientMessage;
    announce.xclient.window = root;
    announce.xclient.message_type = manager;
    announce.xclient.format = 32;
    announce.xclient.data.l[0] = CurrentTime;
    announce.xclient.data.l[1] = static_cast<long>(selection);
    announce.xclient.data.l[2] = static_cast<long>(tray);
    XSendEvent(x, root, False, StructureNotifyMask, &announce);
    XSync(x, False);
    m_started = true;

    std::vector<Window> docked;
    while (!m_stop) {
        while (XPending(x)) {
            XEvent event;
            XNextEvent(x, &event);
            if (event.type == DestroyNotify) {
                std::erase(docked, event.xdestroywindow.window);
                std::lock_guard lock(m_mutex);
                std::erase(m_icons, static_cast<std::uint64_t>(event.xdestroywindow.window));
                for (std::size_t cell = 0; cell < docked.size(); ++cell)
                    XMoveWindow(x, docked[cell], static_cast<int>(cell) * kCell, 0);
                continue;
            }
            if (event.type == ConfigureRequest) {
                auto icon = event.xconfigurerequest.window;
                auto at = std::find(docked.begin(), docked.end(), icon);
                if (at == docked.end())
                    continue;
                // Told of the size it keeps, as the protocol asks when a request is not granted.
                XEvent told {};
                told.xconfigure.type = ConfigureNotify;
                told.xconfigure.event = icon;
                told.xconfigure.window = icon;
                told.xconfigure.x = static_cast<int>(at - docked.begin()) * kCell;
                told.xconfigure.width = told.xconfigure.height = kCell;
                XSendEvent(x, icon, False, StructureNotifyMask, &told);
                XFlush(x);
                continue;
            }
            if (event.type == MapRequest) {
                XMapWindow(x, event.xmaprequest.window);
                XFlush(x);
                continue;
            }
            if (event.type != ClientMessage || event.xclient.message_type != opcode
                || event.xclient.data.l[1] != kRequestDock)
                continue;
            auto icon = static_cast<Window>(event.xclient.data.l[2]);
            // A client may ask again for an icon that is docked already.
            if (std::find(docked.begin(), docked.end(), icon) != docked.end())
                continue;
            int cell = static_cast<int>(docked.size());
            XReparentWindow(x, icon, tray, cell * kCell, 0);
            XResizeWindow(x, icon, kCell, kCell);
            XMapRaised(x, icon);
            XEvent notify {};
            notify.xclient.type = ClientMessage;
            notify.xclient.window = icon;
            notify.xclient.message_type = xembed;
            notify.xclient.format = 32;
            notify.xclient.data.l[0] = CurrentTime;
            notify.xclient.data.l[1] = kEmbeddedNotify;
            notify.xclient.data.l[3] = static_cast<long>(tray);
            notify.xclient.data.l[4] = 0;
            XSendEvent(x, icon, False, NoEventMask, &notify);
            XSync(x, False);
            docked.push_back(icon);
            std::lock_guard lock(m_mutex);
            m_icons.push_back(icon);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (Window icon : docked) {
        XUnmapWindow(x, icon);
        XReparentWindow(x, icon, root, 0, 0);
    }
    XSetSelectionOwner(x, selection, None, CurrentTime);
    XDestroyWindow(x, tray);
    XSync(x, False);
    XCloseDisplay(x);
}

bool click_at(int x_at, int y_at, unsigned int button)
{
    Display* x = XOpenDisplay(nullptr);
    if (!x)
        return false;
    bool sent = XTestFakeMotionEvent(x, DefaultScreen(x), x_at, y_at, CurrentTime)
        && XTestFakeButtonEvent(x, button, True, CurrentTime) && XTestFakeButtonEvent(x, button, False, 30);
    XSync(x, False);
    XCloseDisplay(x);
    return sent;
}

bool tap_key(const char* keysym_name)
{
    Display* x = XOpenDisplay(nullptr);
    if (!x)
        return false;
    KeyCode code = XKeysymToKeycode(x, XStringToKeysym(keysym_name));
    bool sent = code != 0 && XTestFakeKeyEvent(x, code, True, CurrentTime)
        && XTestFakeKeyEvent(x, code, False, CurrentTime);
    XSync(x, False);
    XCloseDisplay(x);
    return sent;
}

}

namespace shell_gtk_test {

bool popup_menu_shown()
{
    Display* x = XOpenDisplay(nullptr);
    if (!x)
        return false;
    Atom type = XInternAtom(x, "_NET_WM_WINDOW_TYPE", False);
    Atom popup = XInternAtom(x, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
    Atom dropdown = XInternAtom(x, "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", False);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    bool shown = false;
    if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count && !shown; ++i) {
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(x, children[i], &attributes) || attributes.map_state != IsViewable)
                continue;
            Atom actual = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(
                    x, children[i], type, 0, 16, False, XA_ATOM, &actual, &format, &items, &after, &data)
                    == Success
                && data) {
                for (unsigned long k = 0; k < items; ++k) {
                    Atom kind = reinterpret_cast<Atom*>(data)[k];
                    shown = shown || kind == popup || kind == dropdown;
                }
                XFree(data);
            }
        }
        if (children)
            XFree(children);
    }
    XCloseDisplay(x);
    return shown;
}

}
