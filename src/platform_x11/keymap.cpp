#include "platform_x11/keymap.h"

#include "platform/key_state.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <atomic>
#include <mutex>
#include <set>
#include <utility>

namespace platform_x11 {

using namespace platform;

namespace {

    thread_local unsigned char t_error_code = 0;

    // Errors on displays of other parts of the program (a toolkit's) go to the handler they set.
    std::mutex g_displays_mutex;
    std::set<Display*> g_displays;
    XErrorHandler g_previous_handler = nullptr;

    int record_error(Display* display, XErrorEvent* event)
    {
        bool ours;
        {
            std::lock_guard lock(g_displays_mutex);
            ours = g_displays.contains(display);
        }
        if (ours || !g_previous_handler) {
            t_error_code = event->error_code;
            return 0;
        }
        return g_previous_handler(display, event);
    }

    XIOErrorHandler g_previous_io_handler = nullptr;

    // Xlib's own handler ends the process; for our displays the exit handler below takes over.
    int note_lost_connection(Display* display)
    {
        bool ours;
        {
            std::lock_guard lock(g_displays_mutex);
            ours = g_displays.contains(display);
        }
        if (!ours && g_previous_io_handler)
            return g_previous_io_handler(display);
        return 0;
    }

    void mark_lost(Display*, void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }

    struct ExtendedKey {
        std::uint16_t scan_code;
        int keycode;
    };

    // Keys sent with the 0xE0 prefix have keycodes of their own.
    constexpr std::array kExtendedKeys {
        ExtendedKey { 0x1C, 104 }, // keypad Enter
        ExtendedKey { 0x1D, 105 }, // right Ctrl
        ExtendedKey { 0x35, 106 }, // keypad divide
        ExtendedKey { 0x37, 107 }, // PrintScreen
        ExtendedKey { 0x38, 108 }, // right Alt
        ExtendedKey { 0x45, 77 }, // NumLock
        ExtendedKey { 0x47, 110 }, // Home
        ExtendedKey { 0x48, 111 }, // up
        ExtendedKey { 0x49, 112 }, // PageUp
        ExtendedKey { 0x4B, 113 }, // left
        ExtendedKey { 0x4D, 114 }, // right
        ExtendedKey { 0x4F, 115 }, // End
        ExtendedKey { 0x50, 116 }, // down
        ExtendedKey { 0x51, 117 }, // PageDown
        ExtendedKey { 0x52, 118 }, // Insert
        ExtendedKey { 0x53, 119 }, // Delete
        ExtendedKey { 0x5B, 133 }, // left Windows
        ExtendedKey { 0x5C, 134 }, // right Windows
        ExtendedKey { 0x5D, 135 }, // menu
    };

    struct NamedKeysym {
        KeySym keysym;
        std::uint16_t virtual_key;
    };

    constexpr std::array kNamedKeysyms {
        NamedKeysym { XK_BackSpace, 0x08 }, NamedKeysym { XK_Tab, 0x09 }, NamedKeysym { XK_Return, 0x0D },
        NamedKeysym { XK_KP_Enter, 0x0D }, NamedKeysym { XK_Pause, 0x13 }, NamedKeysym { XK_Caps_Lock, 0x14 },
        NamedKeysym { XK_Escape, 0x1B }, NamedKeysym { XK_space, 0x20 }, NamedKeysym { XK_Prior, 0x21 },
        NamedKeysym { XK_Next, 0x22 }, NamedKeysym { XK_End, 0x23 }, NamedKeysym { XK_Home, 0x24 },
        NamedKeysym { XK_Left, 0x25 }, NamedKeysym { XK_Up, 0x26 }, NamedKeysym { XK_Right, 0x27 },
        NamedKeysym { XK_Down, 0x28 }, NamedKeysym { XK_Print, 0x2C }, NamedKeysym { XK_Insert, 0x2D },
        NamedKeysym { XK_Delete, 0x2E }, NamedKeysym { XK_Super_L, kVkLeftWindows },
        NamedKeysym { XK_Super_R, kVkRightWindows }, NamedKeysym { XK_Menu, 0x5D },
        NamedKeysym { XK_KP_Multiply, 0x6A }, NamedKeysym { XK_KP_Add, 0x6B },
        NamedKeysym { XK_KP_Subtract, 0x6D }, NamedKeysym { XK_KP_Divide, 0x6F },
        NamedKeysym { XK_Num_Lock, 0x90 }, NamedKeysym { XK_Scroll_Lock, 0x91 },
        NamedKeysym { XK_Shift_L, 0xA0 }, NamedKeysym { XK_Shift_R, 0xA1 },
        NamedKeysym { XK_Control_L, 0xA2 }, NamedKeysym { XK_Control_R, 0xA3 },
        NamedKeysym { XK_Alt_L, 0xA4 }, NamedKeysym { XK_Alt_R, 0xA5 },
        NamedKeysym { XK_ISO_Level3_Shift, 0xA5 }, // AltGr is the right Alt key
        NamedKeysym { XK_semicolon, 0xBA }, NamedKeysym { XK_equal, 0xBB }, NamedKeysym { XK_comma, 0xBC },
        NamedKeysym { XK_minus, 0xBD }, NamedKeysym { XK_period, 0xBE }, NamedKeysym { XK_slash, 0xBF },
        NamedKeysym { XK_grave, 0xC0 }, NamedKeysym { XK_bracketleft, 0xDB },
        NamedKeysym { XK_backslash, 0xDC }, NamedKeysym { XK_bracketright, 0xDD },
        NamedKeysym { XK_apostrophe, 0xDE },
        NamedKeysym { XK_less, 0xE2 }, // the key between left Shift and Z
    };

    // The virtual-key code a layout gives a key from its unshifted and shifted symbols: letters by
    // their letter, the digit row by its digit on either level (layouts such as the French one put the
    // digits on the shifted level), the keypad by its digits, everything else by the unshifted symbol.
    std::uint16_t virtual_key_of_keysyms(KeySym plain, KeySym shifted)
    {
        if (plain >= XK_a && plain <= XK_z)
            return static_cast<std::uint16_t>('A' + (plain - XK_a));
        if (plain >= XK_A && plain <= XK_Z)
            return static_cast<std::uint16_t>(plain);
        for (auto keysym : { plain, shifted }) {
            if (keysym >= XK_0 && keysym <= XK_9)
                return static_cast<std::uint16_t>(keysym);
        }
        for (auto keysym : { shifted, plain }) {
            if (keysym >= XK_KP_0 && keysym <= XK_KP_9)
                return static_cast<std::uint16_t>(0x60 + (keysym - XK_KP_0));
            if (keysym == XK_KP_Decimal)
                return 0x6E;
        }
        if (plain >= XK_F1 && plain <= XK_F24)
            return static_cast<std::uint16_t>(0x70 + (plain - XK_F1));
        for (auto const& named : kNamedKeysyms) {
            if (named.keysym == plain)
                return named.virtual_key;
        }
        return 0;
    }

    // Left and right codes of the generic modifiers.
    std::pair<std::uint16_t, std::uint16_t> sides_of(std::uint16_t virtual_key)
    {
        auto left = static_cast<std::uint16_t>(0xA0 + 2 * (virtual_key - kVkShift));
        return { left, static_cast<std::uint16_t>(left + 1) };
    }

    bool is_generic_modifier(std::uint16_t virtual_key)
    {
        return virtual_key >= kVkShift && virtual_key <= kVkAlt;
    }

}

int keycode_of_scan_code(std::uint16_t scan_code, bool extended)
{
    if (extended) {
        for (auto const& key : kExtendedKeys) {
            if (key.scan_code == scan_code)
                return key.keycode;
        }
        return 0;
    }
    return scan_code > 0 && scan_code < 0x80 ? scan_code + kScanCodeOffset : 0;
}

Keymap::Keymap(Display* display)
    : display_(display)
{
    int opcode = 0, error_base = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (XkbQueryExtension(display_, &opcode, &event_base_, &error_base, &major, &minor)) {
        XkbSelectEvents(display_, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
            XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
    } else {
        event_base_ = -1;
    }
}

Keymap::~Keymap() = default;

void Keymap::refresh()
{
    int group = 0;
    XkbStateRec state {};
    if (event_base_ >= 0 && XkbGetState(display_, XkbUseCoreKbd, &state) == Success)
        group = state.group;
    // The state request was a round trip, so every keymap change made before it is queued now.
    while (XEventsQueued(display_, QueuedAlready) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == event_base_)
            stale_ = true;
        else if (event.type == MappingNotify)
            XRefreshKeyboardMapping(&event.xmapping);
    }
    if (stale_ || group != group_) {
        group_ = group;
        rebuild();
        stale_ = false;
    }
}

void Keymap::rebuild()
{
    virtual_keys_.fill(0);
    XkbDescPtr keyboard = XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (!keyboard)
        return;
    for (int keycode = keyboard->min_key_code; keycode <= keyboard->max_key_code && keycode < 256;
         ++keycode) {
        int groups = XkbKeyNumGroups(keyboard, keycode);
        if (groups == 0)
            continue;
        int group = group_ % groups;
        int width = XkbKeyGroupWidth(keyboard, keycode, group);
        KeySym plain = width > 0 ? XkbKeySymEntry(keyboard, keycode, 0, group) : NoSymbol;
        KeySym shifted = width > 1 ? XkbKeySymEntry(keyboard, keycode, 1, group) : NoSymbol;
        virtual_keys_[static_cast<std::size_t>(keycode)] = virtual_key_of_keysyms(plain, shifted);
    }
    XkbFreeKeyboard(keyboard, 0, True);
}

std::uint16_t Keymap::virtual_key_of(int keycode) const
{
    return keycode >= 0 && keycode < 256 ? virtual_keys_[static_cast<std::size_t>(keycode)] : 0;
}

std::vector<int> Keymap::keycodes_of(std::uint16_t virtual_key) const
{
    std::vector<int> keycodes;
    if (virtual_key == 0)
        return keycodes;
    auto [left, right]
        = is_generic_modifier(virtual_key) ? sides_of(virtual_key) : std::pair { virtual_key, virtual_key };
    for (int keycode = 0; keycode < 256; ++keycode) {
        auto code = virtual_keys_[static_cast<std::size_t>(keycode)];
        if (code == left || code == right)
            keycodes.push_back(keycode);
    }
    return keycodes;
}

int Keymap::keycode_of(std::uint16_t virtual_key, bool extended) const
{
    if (virtual_key == 0x0D)
        return XKeysymToKeycode(display_, extended ? XK_KP_Enter : XK_Return);
    auto keycodes = keycodes_of(virtual_key);
    return keycodes.empty() ? 0 : keycodes.front();
}

ErrorTrap::ErrorTrap(Display* display)
    : display_(display)
{
    t_error_code = 0;
}

ErrorTrap::~ErrorTrap() = default;

bool ErrorTrap::failed()
{
    XSync(display_, False);
    return t_error_code != 0;
}

unsigned char ErrorTrap::error_code() const { return t_error_code; }

Display* open_display(std::string const& name, std::atomic<bool>& lost)
{
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        g_previous_handler = XSetErrorHandler(record_error);
        g_previous_io_handler = XSetIOErrorHandler(note_lost_connection);
    });
    Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!display)
        return nullptr;
    {
        std::lock_guard lock(g_displays_mutex);
        g_displays.insert(display);
    }
    // A lost connection leaves the display unusable instead of ending the process.
    XSetIOErrorExitHandler(display, mark_lost, &lost);
    return display;
}

void close_display(Display* display)
{
    {
        std::lock_guard lock(g_displays_mutex);
        g_displays.erase(display);
    }
    XCloseDisplay(display);
}

}
