#include "x_facts.h"

#include <algorithm>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <gdk/gdk.h>

namespace shell_gtk_test {

XWindowFacts read_facts(std::uint64_t id)
{
    // GTK's own connection may still hold requests; have the server process them first.
    gdk_display_sync(gdk_display_get_default());
    XWindowFacts facts;
    Display* x = XOpenDisplay(nullptr);
    if (!x)
        return facts;
    auto window = static_cast<Window>(id);
    XWindowAttributes attributes {};
    if (XGetWindowAttributes(x, window, &attributes))
        facts.depth = attributes.depth;
    int count = 0, ordering = 0;
    if (XRectangle* rectangles = XShapeGetRectangles(x, window, ShapeInput, &count, &ordering)) {
        XFree(rectangles);
    }
    facts.input_rectangles = count;
    if (XWMHints* hints = XGetWMHints(x, window)) {
        if (hints->flags & InputHint)
            facts.accepts_input = hints->input;
        facts.urgent = (hints->flags & XUrgencyHint) != 0;
        XFree(hints);
    }
    XSizeHints size {};
    long supplied = 0;
    if (XGetWMNormalHints(x, window, &size, &supplied) && (size.flags & PMinSize)) {
        facts.min_width = size.min_width;
        facts.min_height = size.min_height;
    }
    auto property = [&](const char* name, Atom type, auto each, long length = 64) {
        Atom actual = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(x, window, XInternAtom(x, name, False), 0, length, False, type, &actual,
                &format, &items, &after, &data)
                == Success
            && data) {
            each(reinterpret_cast<long*>(data), items);
            XFree(data);
        }
    };
    property("_NET_WM_STATE", XA_ATOM, [&](long* atoms, unsigned long items) {
        for (unsigned long i = 0; i < items; ++i) {
            char* name = XGetAtomName(x, static_cast<Atom>(atoms[i]));
            facts.states.emplace_back(name ? name : "");
            XFree(name);
        }
    });
    property("_MOTIF_WM_HINTS", AnyPropertyType, [&](long* fields, unsigned long items) {
        // flags, functions, decorations: decorations named (bit 2) and none of them on.
        facts.undecorated = items >= 3 && (fields[0] & 2) && fields[2] == 0;
    });
    property(
        "_NET_WM_ICON", XA_CARDINAL,
        [&](long* values, unsigned long items) {
            if (items < 2)
                return;
            facts.icon_width = static_cast<int>(values[0]);
            facts.icon_height = static_cast<int>(values[1]);
            unsigned long pixels = std::min<unsigned long>(
                items - 2, static_cast<unsigned long>(facts.icon_width) * facts.icon_height);
            for (unsigned long i = 0; i < pixels; ++i)
                facts.icon.push_back(static_cast<std::uint32_t>(values[2 + i]));
        },
        1 << 20);
    XCloseDisplay(x);
    return facts;
}

void send_delete_request(std::uint64_t id)
{
    Display* x = XOpenDisplay(nullptr);
    if (!x)
        return;
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = static_cast<Window>(id);
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, static_cast<Window>(id), False, NoEventMask, &event);
    XFlush(x);
    XCloseDisplay(x);
}

}
