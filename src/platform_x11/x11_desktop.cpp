#include "platform_x11/x11_desktop.h"

#include "platform_x11/keymap.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <string_view>
#include <unistd.h>

namespace platform_x11 {

using namespace platform;

namespace {

    constexpr int kIconicState = 3;
    // Bounds against broken window trees and runaway property values.
    constexpr int kMaxTreeDepth = 64;
    constexpr int kClientSearchDepth = 4;
    constexpr long kMaxPropertyItems = 65536;

    using XWindow = ::Window;

    XWindow to_x(WindowHandle window) { return static_cast<XWindow>(window.value); }
    WindowHandle from_x(XWindow window) { return WindowHandle { static_cast<std::uint64_t>(window) }; }

    bool is_wine_loader(std::string_view name)
    {
        return name == "wine" || name == "wine64" || name == "wine-preloader" || name == "wine64-preloader";
    }

    std::string_view after_last(std::string_view text, char separator)
    {
        auto at = text.rfind(separator);
        return at == std::string_view::npos ? text : text.substr(at + 1);
    }

    // X button numbers of the mouse-button virtual keys.
    int button_of(std::uint16_t virtual_key)
    {
        switch (virtual_key) {
        case kVkLeftButton:
            return 1;
        case kVkMiddleButton:
            return 2;
        case kVkRightButton:
            return 3;
        case kVkBackButton:
            return 8;
        case kVkForwardButton:
            return 9;
        default:
            return 0;
        }
    }

}

struct X11Desktop::Connection {
    std::atomic<bool> lost { false };
    Display* display = nullptr;
    XWindow root = 0;
    std::mutex mutex;
    std::unique_ptr<Keymap> keymap;
    bool has_xtest = false;
    bool has_xinput2 = false;
    Atom net_client_list_stacking = 0;
    Atom net_active_window = 0;
    Atom net_supporting_wm_check = 0;
    Atom net_wm_pid = 0;
    Atom net_wm_state = 0;
    Atom net_wm_state_hidden = 0;
    Atom wm_state = 0;
    Atom net_restack_window = 0;
    Atom net_wm_state_above = 0;
    Atom net_wm_window_type = 0;
    Atom net_wm_window_type_utility = 0;
    Atom net_wm_state_skip_taskbar = 0;

    ~Connection()
    {
        keymap.reset();
        if (display)
            close_display(display);
    }

    std::vector<unsigned long> property(XWindow window, Atom name, Atom type) const
    {
        Atom actual_type = 0;
        int format = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> values;
        if (XGetWindowProperty(display, window, name, 0, kMaxPropertyItems, False, type, &actual_type,
                &format, &count, &remaining, &data)
                != Success
            || !data)
            return values;
        if (format == 32) {
            auto items = reinterpret_cast<unsigned long*>(data);
            values.assign(items, items + count);
        }
        XFree(data);
        return values;
    }

    bool has_wm_state(XWindow window) const { return !property(window, wm_state, wm_state).empty(); }

    std::vector<XWindow> children(XWindow window) const
    {
        XWindow root_return = 0, parent = 0;
        XWindow* list = nullptr;
        unsigned int count = 0;
        std::vector<XWindow> result;
        if (!XQueryTree(display, window, &root_return, &parent, &list, &count))
            return result;
        if (list) {
            result.assign(list, list + count);
            XFree(list);
        }
        return result;
    }

    std::optional<XWindow> parent_of(XWindow window) const
    {
        XWindow root_return = 0, parent = 0;
        XWindow* list = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, window, &root_return, &parent, &list, &count))
            return std::nullopt;
        if (list)
            XFree(list);
        return parent;
    }

    // Under a window manager the program's window, which carries WM_STATE, sits inside a frame.
    XWindow find_client(XWindow window, int depth) const
    {
        if (has_wm_state(window))
            return window;
        if (depth == 0)
            return 0;
        for (auto child : children(window)) {
            if (auto client = find_client(child, depth - 1))
                return client;
        }
        return 0;
    }

    XWindow client_of(XWindow window) const
    {
        auto client = find_client(window, kClientSearchDepth);
        return client ? client : window;
    }

    // The child of the root window that holds `window` (its frame under a window manager).
    XWindow top_of(XWindow window) const
    {
        for (int step = 0; step < kMaxTreeDepth && window && window != root; ++step) {
            auto parent = parent_of(window);
            if (!parent)
                return 0;
            if (*parent == root)
                return window;
            window = *parent;
        }
        return 0;
    }

    bool window_manager_running() const
    {
        auto check = property(root, net_supporting_wm_check, XA_WINDOW);
        if (check.empty() || check.front() == 0)
            return false;
        auto again = property(check.front(), net_supporting_wm_check, XA_WINDOW);
        return !again.empty() && again.front() == check.front();
    }

    bool minimized(XWindow window) const
    {
        auto state = property(window, wm_state, wm_state);
        if (!state.empty() && state.front() == kIconicState)
            return true;
        for (auto atom : property(window, net_wm_state, XA_ATOM)) {
            if (atom == net_wm_state_hidden)
                return true;
        }
        return false;
    }

    void send_to_window_manager(XWindow window, Atom message, std::initializer_list<long> data) const
    {
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = message;
        event.xclient.format = 32;
        int i = 0;
        for (auto value : data)
            event.xclient.data.l[i++] = value;
        XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    }

    std::optional<XWindowAttributes> attributes(XWindow window) const
    {
        XWindowAttributes attributes {};
        if (!window || !XGetWindowAttributes(display, window, &attributes))
            return std::nullopt;
        return attributes;
    }

    // The rectangles of the window's input shape; none lets every pointer event through.
    std::vector<XRectangle> input_shape(XWindow window) const
    {
        int ordering = 0, count = 0;
        std::vector<XRectangle> rectangles;
        if (XRectangle* input = XShapeGetRectangles(display, window, ShapeInput, &count, &ordering)) {
            rectangles.assign(input, input + count);
            XFree(input);
        }
        return rectangles;
    }

    // Whether the window takes the focus when clicked; written only when it differs.
    void set_input_hint(XWindow window, bool input) const
    {
        XWMHints* hints = XGetWMHints(display, window);
        if (!hints || !(hints->flags & InputHint) || static_cast<bool>(hints->input) != input) {
            XWMHints changed = hints ? *hints : XWMHints {};
            changed.flags |= InputHint;
            changed.input = input ? True : False;
            XSetWMHints(display, window, &changed);
        }
        if (hints)
            XFree(hints);
    }

    // A utility window stays out of the taskbar and the task switcher.
    void keep_utility_type(XWindow window) const
    {
        auto type = property(window, net_wm_window_type, XA_ATOM);
        if (type.size() != 1 || type.front() != net_wm_window_type_utility) {
            long utility = static_cast<long>(net_wm_window_type_utility);
            XChangeProperty(display, window, net_wm_window_type, XA_ATOM, 32, PropModeReplace,
                reinterpret_cast<unsigned char*>(&utility), 1);
        }
    }

    bool button_down(int button) const
    {
        if (has_xinput2) {
            int device = 0;
            if (XIGetClientPointer(display, None, &device)) {
                XWindow root_return = 0, child = 0;
                double root_x = 0, root_y = 0, x = 0, y = 0;
                XIButtonState buttons {};
                XIModifierState modifiers {};
                XIGroupState group {};
                if (XIQueryPointer(display, device, root, &root_return, &child, &root_x, &root_y, &x, &y,
                        &buttons, &modifiers, &group)) {
                    bool down = button < buttons.mask_len * 8 && XIMaskIsSet(buttons.mask, button);
                    std::free(buttons.mask);
                    return down;
                }
            }
        }
        if (button > 5)
            return false;
        XWindow root_return = 0, child = 0;
        int root_x = 0, root_y = 0, x = 0, y = 0;
        unsigned int mask = 0;
        if (!XQueryPointer(display, root, &root_return, &child, &root_x, &root_y, &x, &y, &mask))
            return false;
        return mask & (Button1Mask << (button - 1));
    }
};

std::expected<std::unique_ptr<X11Desktop>, std::string> X11Desktop::open(const std::string& display_name)
{
    auto connection = std::make_unique<Connection>();
    connection->display = open_display(display_name, connection->lost);
    if (!connection->display)
        return std::unexpected("cannot open the X display");
    auto display = connection->display;
    connection->root = DefaultRootWindow(display);
    connection->keymap = std::make_unique<Keymap>(display);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    connection->has_xtest = XTestQueryExtension(display, &event_base, &error_base, &major, &minor);
    int opcode = 0;
    major = 2;
    minor = 0;
    connection->has_xinput2 = XQueryExtension(display, "XInputExtension", &opcode, &event_base, &error_base)
        && XIQueryVersion(display, &major, &minor) == Success;
    connection->net_client_list_stacking = XInternAtom(display, "_NET_CLIENT_LIST_STACKING", False);
    connection->net_active_window = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    connection->net_supporting_wm_check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    connection->net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
    connection->net_wm_state = XInternAtom(display, "_NET_WM_STATE", False);
    connection->net_wm_state_hidden = XInternAtom(display, "_NET_WM_STATE_HIDDEN", False);
    connection->wm_state = XInternAtom(display, "WM_STATE", False);
    connection->net_restack_window = XInternAtom(display, "_NET_RESTACK_WINDOW", False);
    connection->net_wm_state_above = XInternAtom(display, "_NET_WM_STATE_ABOVE", False);
    connection->net_wm_window_type = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
    connection->net_wm_window_type_utility = XInternAtom(display, "_NET_WM_WINDOW_TYPE_UTILITY", False);
    connection->net_wm_state_skip_taskbar = XInternAtom(display, "_NET_WM_STATE_SKIP_TASKBAR", False);
    return std::unique_ptr<X11Desktop>(new X11Desktop(std::move(connection)));
}

X11Desktop::X11Desktop(std::unique_ptr<Connection> connection)
    : m_connection(std::move(connection))
{
}

X11Desktop::~X11Desktop() = default;

// Every call owns the connection while it runs (Xlib is not to be used from two threads at once
// here) and catches X errors, since windows may vanish at any moment; a lost server answers
// `fallback`.
#define TB_X11_LOCK(fallback)                                                                                \
    auto& c = *m_connection;                                                                                 \
    std::lock_guard lock(c.mutex);                                                                           \
    if (c.lost)                                                                                              \
        return fallback;                                                                                     \
    ErrorTrap trap(c.display);

namespace {

    using KeyBits = std::array<char, 32>;

    bool any_down(const KeyBits& keys, const std::vector<int>& keycodes)
    {
        for (auto keycode : keycodes) {
            if (keys[static_cast<std::size_t>(keycode / 8)] & (1 << (keycode % 8)))
                return true;
        }
        return false;
    }

}

bool X11Desktop::key_down(std::uint16_t virtual_key) const
{
    TB_X11_LOCK(false)
    if (auto button = button_of(virtual_key))
        return c.button_down(button);
    c.keymap->refresh();
    KeyBits keys {};
    XQueryKeymap(c.display, keys.data());
    return any_down(keys, c.keymap->keycodes_of(virtual_key));
}

// The keys and the layout of one moment. Buttons are asked live: no pass of the hotkeys asks for
// one unless a hotkey is a mouse button.
class X11KeySnapshot final : public KeyState {
public:
    X11KeySnapshot(const X11Desktop& desktop, X11Desktop::Connection& connection, const KeyBits& keys)
        : m_desktop(desktop)
        , m_connection(connection)
        , m_keys(keys)
    {
    }

    bool key_down(std::uint16_t virtual_key) const override
    {
        if (button_of(virtual_key))
            return m_desktop.key_down(virtual_key);
        std::lock_guard lock(m_connection.mutex);
        return any_down(m_keys, m_connection.keymap->keycodes_of(virtual_key));
    }
    // X has one layout per keyboard (see X11Desktop::foreground_layout_key).
    std::uint16_t foreground_layout_key(std::uint8_t scan_code) const override
    {
        return own_layout_key(scan_code);
    }
    std::uint16_t own_layout_key(std::uint8_t scan_code) const override
    {
        std::lock_guard lock(m_connection.mutex);
        return m_connection.keymap->virtual_key_of(keycode_of_scan_code(scan_code, false));
    }
    std::uint16_t scan_code_of(std::uint16_t virtual_key) const override
    {
        return m_desktop.scan_code_of(virtual_key);
    }

private:
    const X11Desktop& m_desktop;
    X11Desktop::Connection& m_connection;
    KeyBits m_keys;
};

std::unique_ptr<KeyState> X11Desktop::snapshot() const
{
    KeyBits keys {};
    {
        TB_X11_LOCK(std::make_unique<X11KeySnapshot>(*this, c, keys))
        c.keymap->refresh();
        XQueryKeymap(c.display, keys.data());
    }
    return std::make_unique<X11KeySnapshot>(*this, *m_connection, keys);
}

// X has one layout per keyboard, so the foreground window's layout is the calling thread's too.
std::uint16_t X11Desktop::foreground_layout_key(std::uint8_t scan_code) const
{
    return own_layout_key(scan_code);
}

std::uint16_t X11Desktop::own_layout_key(std::uint8_t scan_code) const
{
    TB_X11_LOCK(0)
    c.keymap->refresh();
    return c.keymap->virtual_key_of(keycode_of_scan_code(scan_code, false));
}

std::vector<WindowHandle> X11Desktop::top_level_windows() const
{
    TB_X11_LOCK({})
    std::vector<WindowHandle> windows;
    if (c.window_manager_running()) {
        auto stacking = c.property(c.root, c.net_client_list_stacking, XA_WINDOW);
        if (!stacking.empty()) {
            for (auto it = stacking.rbegin(); it != stacking.rend(); ++it)
                windows.push_back(from_x(*it));
            return windows;
        }
    }
    // Without a window manager's list the root's children are the top-level windows, bottom first.
    auto children = c.children(c.root);
    for (auto it = children.rbegin(); it != children.rend(); ++it)
        windows.push_back(from_x(c.client_of(*it)));
    return windows;
}

bool X11Desktop::window_exists(WindowHandle window) const
{
    TB_X11_LOCK(false)
    return c.attributes(to_x(window)).has_value();
}

bool X11Desktop::window_visible(WindowHandle window) const
{
    TB_X11_LOCK(false)
    auto attributes = c.attributes(to_x(window));
    return attributes && (attributes->map_state == IsViewable || c.minimized(to_x(window)));
}

bool X11Desktop::window_minimized(WindowHandle window) const
{
    TB_X11_LOCK(false)
    return window && c.minimized(to_x(window));
}

std::optional<std::string> X11Desktop::process_image_name(WindowHandle window) const
{
    std::vector<unsigned long> pid;
    {
        TB_X11_LOCK(std::nullopt)
        if (!window)
            return std::nullopt;
        pid = c.property(to_x(window), c.net_wm_pid, XA_CARDINAL);
    }
    if (pid.empty() || pid.front() == 0 || pid.front() > 0x7FFFFFFF)
        return std::nullopt;
    return platform_x11::process_image_name(static_cast<int>(pid.front()));
}

std::optional<GameRect> X11Desktop::client_rect(WindowHandle window) const
{
    TB_X11_LOCK(std::nullopt)
    auto attributes = c.attributes(to_x(window));
    if (!attributes)
        return std::nullopt;
    int x = 0, y = 0;
    XWindow child = 0;
    if (!XTranslateCoordinates(c.display, to_x(window), c.root, 0, 0, &x, &y, &child))
        return std::nullopt;
    return GameRect { x, y, attributes->width, attributes->height };
}

std::optional<Rect> X11Desktop::window_rect(WindowHandle window) const
{
    TB_X11_LOCK(std::nullopt)
    auto frame = c.top_of(to_x(window));
    auto attributes = c.attributes(frame);
    if (!attributes)
        return std::nullopt;
    auto border = attributes->border_width;
    return Rect { attributes->x, attributes->y, attributes->x + attributes->width + 2 * border,
        attributes->y + attributes->height + 2 * border };
}

WindowHandle X11Desktop::foreground_window() const
{
    TB_X11_LOCK({})
    if (c.window_manager_running()) {
        auto active = c.property(c.root, c.net_active_window, XA_WINDOW);
        return active.empty() || !c.attributes(active.front()) ? WindowHandle {} : from_x(active.front());
    }
    XWindow focus = 0;
    int revert = 0;
    XGetInputFocus(c.display, &focus, &revert);
    if (focus == None || focus == PointerRoot || focus == c.root)
        return {};
    auto top = c.top_of(focus);
    return top ? from_x(c.client_of(top)) : WindowHandle {};
}

bool X11Desktop::set_foreground_window(WindowHandle window)
{
    TB_X11_LOCK(false)
    if (!window)
        return false;
    if (c.window_manager_running()) {
        // Source 2: a request on the user's behalf.
        c.send_to_window_manager(to_x(window), c.net_active_window, { 2, CurrentTime, 0 });
    } else {
        if (auto top = c.top_of(to_x(window)))
            XRaiseWindow(c.display, top);
        XSetInputFocus(c.display, to_x(window), RevertToPointerRoot, CurrentTime);
    }
    return !trap.failed();
}

WindowHandle X11Desktop::root_window(WindowHandle window) const
{
    TB_X11_LOCK({})
    auto top = c.top_of(to_x(window));
    return top ? from_x(c.client_of(top)) : WindowHandle {};
}

std::optional<Point> X11Desktop::cursor_position() const
{
    TB_X11_LOCK(std::nullopt)
    XWindow root_return = 0, child = 0;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(c.display, c.root, &root_return, &child, &root_x, &root_y, &x, &y, &mask))
        return std::nullopt;
    return Point { root_x, root_y };
}

WindowHandle X11Desktop::window_at(Point point) const
{
    TB_X11_LOCK({})
    int x = 0, y = 0;
    XWindow child = 0;
    if (!XTranslateCoordinates(c.display, c.root, c.root, point.x, point.y, &x, &y, &child) || !child)
        return {};
    return from_x(c.client_of(child));
}

std::uint16_t X11Desktop::scan_code_of(std::uint16_t virtual_key) const
{
    TB_X11_LOCK(0)
    c.keymap->refresh();
    auto keycode = c.keymap->keycode_of(virtual_key, false);
    if (keycode == 0)
        return 0;
    for (std::uint16_t scan_code = 1; scan_code < 0x80; ++scan_code) {
        if (keycode_of_scan_code(scan_code, true) == keycode)
            return scan_code;
    }
    auto scan_code = keycode - kScanCodeOffset;
    return scan_code > 0 && scan_code < 0x80 ? static_cast<std::uint16_t>(scan_code) : 0;
}

std::size_t X11Desktop::send_input(std::span<const KeyInput> inputs)
{
    TB_X11_LOCK(0)
    if (!c.has_xtest)
        return 0;
    c.keymap->refresh();
    std::size_t sent = 0;
    for (const auto& input : inputs) {
        bool extended = input.flags & KeyInput::kExtendedKey;
        int keycode = input.flags & KeyInput::kScanCode ? keycode_of_scan_code(input.scan_code, extended)
                                                        : c.keymap->keycode_of(input.virtual_key, extended);
        if (keycode == 0
            || !XTestFakeKeyEvent(
                c.display, static_cast<unsigned>(keycode), !(input.flags & KeyInput::kKeyUp), CurrentTime))
            break;
        ++sent;
    }
    return trap.failed() ? 0 : sent;
}

bool X11Desktop::place_below(WindowHandle window, WindowHandle sibling)
{
    TB_X11_LOCK(false)
    auto frame = c.top_of(to_x(window));
    auto sibling_frame = c.top_of(to_x(sibling));
    if (!frame || !sibling_frame || frame == sibling_frame)
        return false;
    if (c.window_manager_running()) {
        c.send_to_window_manager(
            to_x(window), c.net_restack_window, { 2, static_cast<long>(to_x(sibling)), Below });
    } else {
        XWindowChanges changes {};
        changes.sibling = sibling_frame;
        changes.stack_mode = Below;
        XConfigureWindow(c.display, frame, CWSibling | CWStackMode, &changes);
    }
    return !trap.failed();
}

void X11Desktop::make_activatable(WindowHandle window)
{
    TB_X11_LOCK()
    auto x_window = to_x(window);
    auto attributes = c.attributes(x_window);
    if (!attributes)
        return;
    // Takes the focus on click: the input hint.
    c.set_input_hint(x_window, true);
    // Takes the pointer: the default input shape, the whole window.
    auto input = c.input_shape(x_window);
    bool whole = input.size() == 1 && input[0].x <= 0 && input[0].y <= 0
        && input[0].x + input[0].width >= attributes->width
        && input[0].y + input[0].height >= attributes->height;
    if (!whole)
        XShapeCombineMask(c.display, x_window, ShapeInput, 0, 0, None, ShapeSet);
    // Stays a tool window, out of the taskbar.
    c.keep_utility_type(x_window);
    trap.failed();
}

void X11Desktop::place_topmost(WindowHandle window)
{
    TB_X11_LOCK()
    auto frame = c.top_of(to_x(window));
    if (!frame)
        return;
    if (c.window_manager_running()) {
        constexpr long kAdd = 1;
        c.send_to_window_manager(
            to_x(window), c.net_wm_state, { kAdd, static_cast<long>(c.net_wm_state_above), 0 });
    } else {
        XRaiseWindow(c.display, frame);
    }
    trap.failed();
}

void X11Desktop::make_click_through(WindowHandle window)
{
    TB_X11_LOCK()
    auto x_window = to_x(window);
    if (!c.attributes(x_window))
        return;
    // Never takes the focus: the input hint off. Written here, since a toolkit writes its hints only
    // when the window is first shown, and a hidden layer must already be one.
    c.set_input_hint(x_window, false);
    // Lets the pointer through: an empty input shape.
    if (!c.input_shape(x_window).empty())
        XShapeCombineRectangles(c.display, x_window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    // Out of the taskbar, as make_activatable keeps it.
    c.keep_utility_type(x_window);
    trap.failed();
}

std::uint32_t X11Desktop::extended_style(WindowHandle window) const
{
    TB_X11_LOCK(0)
    auto x_window = to_x(window);
    auto attributes = c.attributes(x_window);
    if (!attributes) {
        trap.failed();
        return 0;
    }
    std::uint32_t style = 0;
    if (attributes->depth == 32)
        style |= kExLayered;
    if (c.input_shape(x_window).empty())
        style |= kExTransparent;
    if (XWMHints* hints = XGetWMHints(c.display, x_window)) {
        if ((hints->flags & InputHint) && !hints->input)
            style |= kExNoActivate;
        XFree(hints);
    }
    auto type = c.property(x_window, c.net_wm_window_type, XA_ATOM);
    auto state = c.property(x_window, c.net_wm_state, XA_ATOM);
    if (std::ranges::find(type, c.net_wm_window_type_utility) != type.end()
        || std::ranges::find(state, c.net_wm_state_skip_taskbar) != state.end())
        style |= kExToolWindow;
    if (trap.failed())
        return 0;
    return style;
}

void X11Desktop::show_only(WindowHandle window, std::span<const Rect> parts)
{
    TB_X11_LOCK()
    auto x_window = to_x(window);
    if (!c.attributes(x_window))
        return;
    // A compositing manager owns the screen's _NET_WM_CM_S<n> selection.
    auto name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(c.display));
    if (XGetSelectionOwner(c.display, XInternAtom(c.display, name.c_str(), False)) != None) {
        XShapeCombineMask(c.display, x_window, ShapeBounding, 0, 0, None, ShapeSet);
    } else {
        // The input region is the bounding one cut by the input shape, so a click-through layer stays one.
        std::vector<XRectangle> rectangles;
        for (const auto& part : parts) {
            if (part.right <= part.left || part.bottom <= part.top)
                continue;
            auto clamp = [](std::int64_t value, std::int64_t low, std::int64_t high) {
                return std::min(std::max(value, low), high);
            };
            auto left = clamp(part.left, -32768, 32767), top = clamp(part.top, -32768, 32767);
            rectangles.push_back({ static_cast<short>(left), static_cast<short>(top),
                static_cast<unsigned short>(clamp(std::int64_t { part.right } - left, 0, 65535)),
                static_cast<unsigned short>(clamp(std::int64_t { part.bottom } - top, 0, 65535)) });
        }
        XShapeCombineRectangles(c.display, x_window, ShapeBounding, 0, 0, rectangles.data(),
            static_cast<int>(rectangles.size()), ShapeSet, Unsorted);
    }
    trap.failed();
}

#undef TB_X11_LOCK

std::unique_ptr<platform::Desktop> open_session_desktop()
{
    auto display = std::getenv("DISPLAY");
    if (display == nullptr || *display == 0)
        return nullptr;
    auto desktop = X11Desktop::open();
    if (!desktop)
        return nullptr;
    return std::move(*desktop);
}

std::optional<std::string> process_image_name(int pid)
{
    auto proc = "/proc/" + std::to_string(pid);
    std::array<char, 4096> path {};
    auto length = readlink((proc + "/exe").c_str(), path.data(), path.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size())
        return std::nullopt;
    auto name = after_last(std::string_view(path.data(), static_cast<std::size_t>(length)), '/');
    if (!is_wine_loader(name))
        return std::string(name);

    // Wine names the program's own Windows path as the first word of the command line.
    std::ifstream cmdline(proc + "/cmdline", std::ios::binary);
    std::string first;
    if (!cmdline || !std::getline(cmdline, first, '\0') || first.empty() || first.size() >= path.size())
        return std::nullopt;
    auto windows_name
        = first.find('\\') != std::string::npos ? after_last(first, '\\') : after_last(first, '/');
    return std::string(windows_name);
}

}
