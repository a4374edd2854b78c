#include "x_windows.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>

#include <cstring>
#include <string>
#include <vector>

namespace main_test {

namespace {

    void collect(Display* x, Window window, std::vector<XWindow>& found)
    {
        XWindowAttributes attributes {};
        if (XGetWindowAttributes(x, window, &attributes) && attributes.map_state == IsViewable) {
            char* name = nullptr;
            if (XFetchName(x, window, &name) && name) {
                XWindow entry { name, attributes.width, attributes.height };
                XFree(name);
                Window child = 0;
                XTranslateCoordinates(x, window, DefaultRootWindow(x), 0, 0, &entry.x, &entry.y, &child);
                // The first image of _NET_WM_ICON begins with its width and height.
                Atom type = 0;
                int format = 0;
                unsigned long items = 0, after = 0;
                unsigned char* data = nullptr;
                if (XGetWindowProperty(x, window, XInternAtom(x, "_NET_WM_ICON", False), 0, 2, False,
                        AnyPropertyType, &type, &format, &items, &after, &data)
                        == Success
                    && data) {
                    if (items == 2) {
                        entry.icon_width = static_cast<int>(reinterpret_cast<long*>(data)[0]);
                        entry.icon_height = static_cast<int>(reinterpret_cast<long*>(data)[1]);
                    }
                    XFree(data);
                }
                found.push_back(std::move(entry));
            }
        }
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(x, window, &root, &parent, &children, &count))
            return;
        for (unsigned int i = 0; i < count; ++i)
            collect(x, children[i], found);
        if (children)
            XFree(children);
    }

    std::vector<Window> children_of(Display* x, Window window)
    {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        std::vector<Window> result;
        if (XQueryTree(x, window, &root, &parent, &children, &count) && children) {
            result.assign(children, children + count);
            XFree(children);
        }
        return result;
    }

    // The name of the window or of the first named window inside it.
    std::string name_in(Display* x, Window window, int depth = 3)
    {
        char* name = nullptr;
        if (XFetchName(x, window, &name) && name) {
            std::string text = name;
            XFree(name);
            return text;
        }
        if (depth == 0)
            return {};
        for (auto child : children_of(x, window)) {
            if (auto text = name_in(x, child, depth - 1); !text.empty())
                return text;
        }
        return {};
    }

}

std::vector<XWindow> stacking()
{
    std::vector<XWindow> found;
    Display* x = XOpenDisplay(nullptr);
    if (!x)
        return found;
    for (auto window : children_of(x, DefaultRootWindow(x))) {
        XWindowAttributes attributes {};
        if (XGetWindowAttributes(x, window, &attributes) && attributes.map_state == IsViewable)
            found.push_back(
                { name_in(x, window), attributes.width, attributes.height, attributes.x, attributes.y });
    }
    XCloseDisplay(x);
    return found;
}

std::string focused_window()
{
    Display* x = XOpenDisplay(nullptr);
    if (!x)
        return {};
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(x, &focus, &revert);
    std::string name;
    // Up to the child of the root that holds it.
    while (focus != None && focus != PointerRoot && focus != DefaultRootWindow(x)) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(x, focus, &root, &parent, &children, &count))
            break;
        if (children)
            XFree(children);
        if (parent == root) {
            name = name_in(x, focus);
            break;
        }
        focus = parent;
    }
    XCloseDisplay(x);
    return name;
}

std::optional<unsigned> screen_colour(int x_position, int y_position)
{
    Display* x = XOpenDisplay(nullptr);
    if (!x)
        return std::nullopt;
    std::optional<unsigned> colour;
    if (XImage* image
        = XGetImage(x, DefaultRootWindow(x), x_position, y_position, 1, 1, AllPlanes, ZPixmap)) {
        colour = static_cast<unsigned>(XGetPixel(image, 0, 0) & 0xffffff);
        XDestroyImage(image);
    }
    XCloseDisplay(x);
    return colour;
}

std::vector<XWindow> viewable_windows()
{
    std::vector<XWindow> found;
    Display* x = XOpenDisplay(nullptr);
    if (!x)
        return found;
    collect(x, DefaultRootWindow(x), found);
    XCloseDisplay(x);
    return found;
}

bool request_close(const std::string& name)
{
    Display* x = XOpenDisplay(nullptr);
    if (!x)
        return false;
    bool sent = false;
    std::vector<Window> stack { DefaultRootWindow(x) };
    Atom protocols = XInternAtom(x, "WM_PROTOCOLS", False);
    Atom delete_window = XInternAtom(x, "WM_DELETE_WINDOW", False);
    while (!stack.empty()) {
        Window window = stack.back();
        stack.pop_back();
        XWindowAttributes attributes {};
        char* title = nullptr;
        if (XGetWindowAttributes(x, window, &attributes) && attributes.map_state == IsViewable
            && XFetchName(x, window, &title) && title) {
            bool named = name == title;
            XFree(title);
            if (named) {
                XEvent event {};
                event.xclient.type = ClientMessage;
                event.xclient.window = window;
                event.xclient.message_type = protocols;
                event.xclient.format = 32;
                event.xclient.data.l[0] = static_cast<long>(delete_window);
                event.xclient.data.l[1] = CurrentTime;
                sent = XSendEvent(x, window, False, NoEventMask, &event) || sent;
            }
        }
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(x, window, &root, &parent, &children, &count)) {
            stack.insert(stack.end(), children, children + count);
            if (children)
                XFree(children);
        }
    }
    XSync(x, False);
    XCloseDisplay(x);
    return sent;
}

bool send_key(const char* keysym_name, bool down)
{
    Display* x = XOpenDisplay(nullptr);
    if (!x)
        return false;
    KeyCode code = XKeysymToKeycode(x, XStringToKeysym(keysym_name));
    bool sent = code != 0 && XTestFakeKeyEvent(x, code, down ? True : False, CurrentTime);
    XSync(x, False);
    XCloseDisplay(x);
    return sent;
}

}

namespace main_test {

namespace {

    // A device of the server other than its XTEST devices, standing for the user's keyboard or
    // mouse: the scanner's hooks ignore input the XTEST devices inject.
    XDevice* physical_device(Display* display, int use)
    {
        int count = 0;
        XDeviceInfo* devices = XListInputDevices(display, &count);
        XID id = 0;
        for (int i = 0; i < count; ++i) {
            if (devices[i].use == use && devices[i].name && !std::strstr(devices[i].name, "XTEST"))
                id = devices[i].id;
        }
        XFreeDeviceList(devices);
        return id ? XOpenDevice(display, id) : nullptr;
    }

}

bool move_pointer(int x, int y)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    bool sent = XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
    return sent;
}

bool device_key(const char* keysym_name, bool down)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    bool sent = false;
    KeyCode code = XKeysymToKeycode(display, XStringToKeysym(keysym_name));
    if (XDevice* keyboard = physical_device(display, IsXExtensionKeyboard)) {
        sent = code != 0
            && XTestFakeDeviceKeyEvent(display, keyboard, code, down ? True : False, nullptr, 0, CurrentTime);
        XCloseDevice(display, keyboard);
    }
    XSync(display, False);
    XCloseDisplay(display);
    return sent;
}

bool device_button(unsigned int button, bool down)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    bool sent = false;
    if (XDevice* mouse = physical_device(display, IsXExtensionPointer)) {
        sent = XTestFakeDeviceButtonEvent(
            display, mouse, button, down ? True : False, nullptr, 0, CurrentTime);
        XCloseDevice(display, mouse);
    }
    XSync(display, False);
    XCloseDisplay(display);
    return sent;
}

}
