#include "x_windows.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace main_test {

namespace {

    void collect(Display* x, Window window, std::vector<XWindow>& found)
    {
        XWindowAttributes attributes {};
        if (XGetWindowAttributes(x, window, &attributes) && attributes.map_state == IsViewable) {
            char* name = nullptr;
            if (XFetchName(x, window, &name) && name) {
                found.push_back({ name, attributes.width, attributes.height });
                XFree(name);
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
