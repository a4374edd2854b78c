// A stand-in for the game for tests. It opens one window, reports on standard output what it
// receives, one line per event, and, like the game, writes a screenshot whose name carries the
// player's position and rotation when its capture key is pressed.
//
// Options: --display NAME, --screenshots FOLDER (default: the working folder),
//          --capture HOTKEY (default "PrintScreen"), --geometry WxH+X+Y (default 800x600+100+50),
//          --position "x, y, z", --rotation "qx, qy, qz, qw", --title TEXT,
//          --paint "X,Y,W,H,RRGGBB" (repeatable: filled rectangles drawn in the window, in order),
//          --image FILE (the screenshots are copies of this picture, such as a rendered inventory).
// Output lines: "ready <window id>", "press <keysym> <keycode>", "release <keysym> <keycode>",
//               "screenshot <file name>", "ok <command>", "error <text>",
//               "painted" (once, after the first drawing of the --paint rectangles).
// Commands on standard input, one a line: "position x, y, z", "rotation qx, qy, qz, qw",
//               "minimize", "restore", "focus" (takes the input focus), "move X Y" (the window's
//               new top-left corner), "mute" and "unmute" (no screenshots while muted), "quit".

#include "platform/hotkey.h"
#include "platform/key_state.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <png.h>

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Options {
    std::string display;
    std::filesystem::path screenshots = ".";
    std::string capture = "PrintScreen";
    unsigned width = 800;
    unsigned height = 600;
    int x = 100;
    int y = 50;
    std::string position = "120.5, 3.25, -84.75";
    std::string rotation = "0.0, 0.7071068, 0.0, 0.7071068";
    std::string title = "EscapeFromTarkov";
    struct Fill {
        int x = 0, y = 0;
        unsigned width = 0, height = 0;
        unsigned long rgb = 0;
    };
    std::vector<Fill> paint;
    std::filesystem::path image;
};

void say(const std::string& line)
{
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

struct NamedKeysym {
    std::string_view name;
    KeySym keysym;
};

constexpr NamedKeysym kKeysyms[] = {
    { "PrintScreen", XK_Print },
    { "Enter", XK_Return },
    { "NumpadEnter", XK_KP_Enter },
    { "Space", XK_space },
    { "Tab", XK_Tab },
    { "Backspace", XK_BackSpace },
    { "Pause", XK_Pause },
    { "ScrollLock", XK_Scroll_Lock },
    { "Home", XK_Home },
    { "End", XK_End },
    { "PageUp", XK_Prior },
    { "PageDown", XK_Next },
    { "Insert", XK_Insert },
    { "Delete", XK_Delete },
    { "ArrowLeft", XK_Left },
    { "ArrowUp", XK_Up },
    { "ArrowRight", XK_Right },
    { "ArrowDown", XK_Down },
};

struct CaptureKey {
    int keycode = 0;
    unsigned modifiers = 0;
};

// The key at its physical position where the name has one, as the game binds it.
std::optional<CaptureKey> capture_key(Display* display, std::string_view hotkey)
{
    auto codes = platform::parse_hotkey(hotkey);
    if (!codes)
        return std::nullopt;
    CaptureKey key;
    for (auto code = codes->begin(); code + 1 != codes->end(); ++code)
        key.modifiers |= *code == platform::kVkShift ? ShiftMask
            : *code == platform::kVkControl          ? ControlMask
                                                     : Mod1Mask;
    auto name = platform::main_key_name(hotkey);
    if (auto scan_code = platform::key_scan_code(name)) {
        key.keycode = *scan_code + 8;
        return key;
    }
    KeySym keysym = NoSymbol;
    if (codes->back() >= 0x70 && codes->back() <= 0x87)
        keysym = XK_F1 + (codes->back() - 0x70);
    for (const auto& named : kKeysyms) {
        if (named.name == name)
            keysym = named.keysym;
    }
    key.keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(display, keysym);
    if (key.keycode == 0)
        return std::nullopt;
    return key;
}

// Read afresh each time so that a layout changed while running is reported as it is now.
std::string keysym_name(Display* display, int keycode, unsigned state)
{
    std::string name = "NoSymbol";
    XkbDescPtr keyboard = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (!keyboard)
        return name;
    if (keycode >= keyboard->min_key_code && keycode <= keyboard->max_key_code) {
        int groups = XkbKeyNumGroups(keyboard, keycode);
        if (groups > 0) {
            int group = XkbGroupForCoreState(state) % groups;
            if (XkbKeyGroupWidth(keyboard, keycode, group) > 0) {
                if (auto text = XKeysymToString(XkbKeySymEntry(keyboard, keycode, 0, group)))
                    name = text;
            }
        }
    }
    XkbFreeKeyboard(keyboard, 0, True);
    return name;
}

bool write_png(const std::filesystem::path& path, unsigned width, unsigned height)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool written = false;
    std::vector<png_byte> row(static_cast<std::size_t>(width) * 3);
    for (std::size_t i = 0; i < row.size(); i += 3) {
        row[i] = 40;
        row[i + 1] = 44;
        row[i + 2] = 52;
    }
    if (info && !setjmp(png_jmpbuf(png))) {
        png_init_io(png, file);
        png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
            PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (unsigned y = 0; y < height; ++y)
            png_write_row(png, row.data());
        png_write_end(png, nullptr);
        written = true;
    }
    png_destroy_write_struct(&png, &info);
    return std::fclose(file) == 0 && written;
}

class Game {
public:
    Game(Display* display, Options options)
        : m_display(display)
        , m_options(std::move(options))
    {
    }

    bool open()
    {
        auto capture = capture_key(m_display, m_options.capture);
        if (!capture) {
            say("error capture key " + m_options.capture);
            return false;
        }
        m_capture = *capture;
        auto root = DefaultRootWindow(m_display);
        XSetWindowAttributes attributes {};
        attributes.background_pixel = BlackPixel(m_display, DefaultScreen(m_display));
        attributes.event_mask
            = KeyPressMask | KeyReleaseMask | StructureNotifyMask | FocusChangeMask | ExposureMask;
        m_window = XCreateWindow(m_display, root, m_options.x, m_options.y, m_options.width, m_options.height,
            0, CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);
        XStoreName(m_display, m_window, m_options.title.c_str());
        XClassHint hint { const_cast<char*>("EscapeFromTarkov"), const_cast<char*>("EscapeFromTarkov") };
        XSetClassHint(m_display, m_window, &hint);
        XSizeHints size {};
        size.flags = USPosition | USSize;
        XSetWMNormalHints(m_display, m_window, &size);
        long pid = getpid();
        XChangeProperty(m_display, m_window, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
            reinterpret_cast<unsigned char*>(&pid), 1);
        XMapWindow(m_display, m_window);
        wait_for(MapNotify);
        say("ready " + std::to_string(m_window));
        return true;
    }

    int run()
    {
        std::string input;
        for (;;) {
            while (XPending(m_display)) {
                XEvent event;
                XNextEvent(m_display, &event);
                handle(event);
            }
            pollfd fds[2] = { { ConnectionNumber(m_display), POLLIN, 0 }, { 0, POLLIN, 0 } };
            if (poll(fds, m_stdin_open ? 2 : 1, -1) < 0)
                continue;
            if (fds[0].revents & (POLLERR | POLLHUP))
                return 1;
            if (m_stdin_open && fds[1].revents) {
                char buffer[512];
                auto got = read(0, buffer, sizeof buffer);
                if (got <= 0) {
                    m_stdin_open = false;
                    continue;
                }
                input.append(buffer, static_cast<std::size_t>(got));
                // The lines are taken in place and cut off once, not one erase per line.
                std::size_t start = 0;
                for (auto end = input.find('\n'); end != std::string::npos; end = input.find('\n', start)) {
                    auto line = input.substr(start, end - start);
                    start = end + 1;
                    if (line == "quit")
                        return 0;
                    command(line);
                }
                input.erase(0, start);
            }
        }
    }

private:
    Atom atom(const char* name) { return XInternAtom(m_display, name, False); }

    void wait_for(int type)
    {
        XEvent event;
        do
            XNextEvent(m_display, &event);
        while (event.type != type);
    }

    // Colours as 24-bit TrueColor pixels, which is what Xvfb serves.
    void paint()
    {
        if (m_options.paint.empty())
            return;
        GC gc = XCreateGC(m_display, m_window, 0, nullptr);
        for (const auto& fill : m_options.paint) {
            XSetForeground(m_display, gc, fill.rgb);
            XFillRectangle(m_display, m_window, gc, fill.x, fill.y, fill.width, fill.height);
        }
        XFreeGC(m_display, gc);
        XSync(m_display, False);
        if (!m_painted) {
            m_painted = true;
            say("painted");
        }
    }

    void handle(XEvent& event)
    {
        if (event.type == Expose && event.xexpose.count == 0)
            paint();
        if (event.type != KeyPress && event.type != KeyRelease)
            return;
        auto keycode = static_cast<int>(event.xkey.keycode);
        bool press = event.type == KeyPress;
        say(std::string(press ? "press " : "release ") + keysym_name(m_display, keycode, event.xkey.state)
            + " " + std::to_string(keycode));
        constexpr unsigned kModifiers = ShiftMask | ControlMask | Mod1Mask;
        if (press && !m_muted && keycode == m_capture.keycode
            && (event.xkey.state & kModifiers) == m_capture.modifiers)
            screenshot();
    }

    void screenshot()
    {
        char stamp[32];
        std::time_t now = std::time(nullptr);
        std::tm local {};
        localtime_r(&now, &local);
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d[%H-%M]", &local);
        auto name = std::string(stamp) + "_" + m_options.position + "_" + m_options.rotation + "_0.00 ("
            + std::to_string(m_captures++) + ").png";
        auto path = m_options.screenshots / name;
        auto partial = m_options.screenshots / (name + ".partial");
        // Written aside and renamed, so a folder watcher never reads half a file.
        std::error_code error;
        bool written = m_options.image.empty() ? write_png(partial, m_options.width, m_options.height)
                                               : std::filesystem::copy_file(m_options.image, partial,
                                                   std::filesystem::copy_options::overwrite_existing, error);
        if (!written || (std::filesystem::rename(partial, path, error), error)) {
            say("error screenshot " + name);
            return;
        }
        say("screenshot " + name);
    }

    void set_state(bool minimized)
    {
        long state[2] = { minimized ? 3 : 1, 0 };
        auto wm_state = atom("WM_STATE");
        XChangeProperty(m_display, m_window, wm_state, wm_state, 32, PropModeReplace,
            reinterpret_cast<unsigned char*>(state), 2);
        long hidden = static_cast<long>(atom("_NET_WM_STATE_HIDDEN"));
        XChangeProperty(m_display, m_window, atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
            reinterpret_cast<unsigned char*>(&hidden), minimized ? 1 : 0);
    }

    // What a window manager does on minimise and restore: unmap and mark iconic, or the reverse.
    void command(const std::string& line)
    {
        if (line.starts_with("position ")) {
            m_options.position = line.substr(9);
        } else if (line.starts_with("rotation ")) {
            m_options.rotation = line.substr(9);
        } else if (line == "minimize") {
            set_state(true);
            XUnmapWindow(m_display, m_window);
            wait_for(UnmapNotify);
        } else if (line == "restore") {
            set_state(false);
            XMapWindow(m_display, m_window);
            wait_for(MapNotify);
        } else if (line == "focus") {
            XRaiseWindow(m_display, m_window);
            XSetInputFocus(m_display, m_window, RevertToPointerRoot, CurrentTime);
        } else if (line.starts_with("move ")) {
            int x = 0, y = 0;
            if (std::sscanf(line.c_str() + 5, "%d %d", &x, &y) != 2) {
                say("error bad move " + line);
                return;
            }
            XMoveWindow(m_display, m_window, x, y);
        } else if (line == "mute" || line == "unmute") {
            m_muted = line == "mute";
        } else {
            say("error unknown command " + line);
            return;
        }
        XSync(m_display, False);
        say("ok " + line);
    }

    Display* m_display;
    Options m_options;
    CaptureKey m_capture;
    ::Window m_window = 0;
    bool m_stdin_open = true;
    bool m_painted = false;
    bool m_muted = false;
    unsigned m_captures = 0;
};

std::optional<Options> parse_options(int argc, char** argv)
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view name = argv[i];
        std::string value = argv[i + 1];
        if (name == "--display")
            options.display = value;
        else if (name == "--screenshots")
            options.screenshots = value;
        else if (name == "--capture")
            options.capture = value;
        else if (name == "--position")
            options.position = value;
        else if (name == "--rotation")
            options.rotation = value;
        else if (name == "--title")
            options.title = value;
        else if (name == "--image")
            options.image = value;
        else if (name == "--paint") {
            Options::Fill fill;
            if (std::sscanf(
                    value.c_str(), "%d,%d,%u,%u,%lx", &fill.x, &fill.y, &fill.width, &fill.height, &fill.rgb)
                != 5)
                return std::nullopt;
            options.paint.push_back(fill);
        } else if (name == "--geometry") {
            unsigned width = 0, height = 0;
            int x = 0, y = 0;
            if (std::sscanf(value.c_str(), "%ux%u+%d+%d", &width, &height, &x, &y) != 4 || width == 0
                || height == 0 || width > 8192 || height > 8192)
                return std::nullopt;
            options.width = width;
            options.height = height;
            options.x = x;
            options.y = y;
        } else
            return std::nullopt;
    }
    if (argc % 2 == 0)
        return std::nullopt;
    return options;
}

}

int main(int argc, char** argv)
{
    auto options = parse_options(argc, argv);
    if (!options) {
        say("error usage");
        return 2;
    }
    Display* display = XOpenDisplay(options->display.empty() ? nullptr : options->display.c_str());
    if (!display) {
        say("error cannot open display");
        return 1;
    }
    Game game(display, *options);
    int status = game.open() ? game.run() : 1;
    XCloseDisplay(display);
    return status;
}
