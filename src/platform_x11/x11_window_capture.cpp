#include "platform_x11/x11_window_capture.h"

#include "base/result.h"
#include "platform_x11/keymap.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>

#include <poll.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <unordered_set>

namespace platform_x11 {

namespace {

    using XWindow = ::Window;

    constexpr std::string_view kOffScreen = "The window is not on the screen.";

    class X11WindowCapture final : public platform::WindowCapture {
    public:
        Result<void> open(const std::string& display_name)
        {
            m_display = open_display(display_name, m_lost);
            if (!m_display)
                return std::unexpected(std::string("cannot open the X display"));
            // Shared memory works only with a server on this machine; a failed attach falls back.
            m_shared = XShmQueryExtension(m_display);
            // Naming a window's pixmap needs Composite 0.2.
            int event_base = 0, error_base = 0, major = 0, minor = 2;
            m_composite = XCompositeQueryExtension(m_display, &event_base, &error_base)
                && XCompositeQueryVersion(m_display, &major, &minor) && (major > 0 || minor >= 2);
            int damage_error = 0;
            m_damage = XDamageQueryExtension(m_display, &m_damage_event, &damage_error);
            return {};
        }

        ~X11WindowCapture() override
        {
            if (m_display)
                close_display(m_display);
        }

        Result<platform::WindowImage> capture(platform::WindowHandle handle) override
        {
            if (m_lost.load())
                return std::unexpected(std::string("The connection to the display was lost."));
            ErrorTrap trap(m_display);
            auto frame = top_of(static_cast<XWindow>(handle.value));
            XWindowAttributes attributes {};
            if (!frame || !XGetWindowAttributes(m_display, *frame, &attributes) || trap.failed())
                return std::unexpected(std::string("The window does not exist."));
            if (attributes.map_state != IsViewable)
                return std::unexpected(std::string("The window is not shown."));
            int x = 0, y = 0;
            XWindow child = 0;
            XTranslateCoordinates(m_display, *frame, DefaultRootWindow(m_display), 0, 0, &x, &y, &child);
            auto width = static_cast<unsigned>(attributes.width);
            auto height = static_cast<unsigned>(attributes.height);

            // The window's own surface where the server keeps one, so that whatever covers the window
            // (our own overlay included) is not read; else what the screen shows of it. A window may
            // reach past the screen, which a read of the window itself refuses: the root is read
            // where the two meet, and the rest of the image stays black.
            int screen = DefaultScreen(m_display);
            ::Drawable source = DefaultRootWindow(m_display);
            Visual* visual = DefaultVisual(m_display, screen);
            auto depth = static_cast<unsigned>(DefaultDepth(m_display, screen));
            // The part read, in window pixels.
            auto left = std::max(-x, 0), top = std::max(-y, 0);
            auto right = static_cast<int>(
                std::min<long>(width, static_cast<long>(DisplayWidth(m_display, screen)) - x));
            auto bottom = static_cast<int>(
                std::min<long>(height, static_cast<long>(DisplayHeight(m_display, screen)) - y));
            int source_x = x + left, source_y = y + top;
            Pixmap surface = m_composite ? own_surface(*frame) : 0;
            if (surface) {
                source = surface;
                visual = attributes.visual;
                depth = static_cast<unsigned>(attributes.depth);
                left = top = 0;
                right = static_cast<int>(width);
                bottom = static_cast<int>(height);
                source_x = source_y = attributes.border_width;
            } else if (right <= left || bottom <= top) {
                return std::unexpected(std::string(kOffScreen));
            }
            auto read_width = static_cast<unsigned>(right - left);
            auto read_height = static_cast<unsigned>(bottom - top);
            ErrorTrap reading(m_display);
            XImage* image = nullptr;
            XShmSegmentInfo segment {};
            bool shared = m_shared && attach(visual, depth, read_width, read_height, image, segment);
            if (shared && !XShmGetImage(m_display, source, image, source_x, source_y, AllPlanes)) {
                detach(image, segment);
                shared = false;
                image = nullptr;
            }
            if (!shared)
                image = XGetImage(
                    m_display, source, source_x, source_y, read_width, read_height, AllPlanes, ZPixmap);
            if (surface)
                XFreePixmap(m_display, surface);
            if (!image || reading.failed()) {
                if (shared)
                    detach(image, segment);
                else if (image)
                    XDestroyImage(image);
                return std::unexpected(std::string(platform::kImageUnreadable));
            }
            // An image of a pixmap has no visual, hence no colour masks: they are the window's.
            if (!image->red_mask && !image->green_mask && !image->blue_mask && visual) {
                image->red_mask = visual->red_mask;
                image->green_mask = visual->green_mask;
                image->blue_mask = visual->blue_mask;
            }
            platform::WindowImage result;
            result.width = width;
            result.height = height;
            result.bounds
                = { x, y, x + static_cast<std::int32_t>(width), y + static_cast<std::int32_t>(height) };
            result.pixels = to_bgra(image, read_width, read_height);
            if (read_width != width || read_height != height)
                result.pixels = placed(result.pixels, read_width, read_height, width, height, left, top);
            result.from_screen = !surface;
            if (shared)
                detach(image, segment);
            else
                XDestroyImage(image);
            return result;
        }

    private:
        // The off-screen pixmap the server draws `frame` into, redirected on first use and left so
        // for the life of this connection; 0 when the server would not.
        Pixmap own_surface(XWindow frame)
        {
            ErrorTrap trap(m_display);
            if (!m_redirected.contains(frame)) {
                XCompositeRedirectWindow(m_display, frame, CompositeRedirectAutomatic);
                // The new pixmap holds only what was visible, the rest is background until the game
                // answers the exposure the redirection causes: wait for that drawing. Made after the
                // redirection, the damage object does not see the server's own background fill.
                ::Damage damage = m_damage ? XDamageCreate(m_display, frame, XDamageReportNonEmpty) : 0;
                if (trap.failed())
                    return 0;
                m_redirected.insert(frame);
                if (damage) {
                    await_drawing(damage);
                    XDamageDestroy(m_display, damage);
                }
            }
            Pixmap pixmap = XCompositeNameWindowPixmap(m_display, frame);
            if (trap.failed()) {
                // Perhaps a new window under a reused id: redirected again next time.
                m_redirected.erase(frame);
                return 0;
            }
            return pixmap;
        }

        // Until the window has been drawn into and the drawing paused briefly, or a deadline passed.
        void await_drawing(::Damage damage)
        {
            using Clock = std::chrono::steady_clock;
            auto start = Clock::now();
            auto deadline = start + std::chrono::milliseconds(1000);
            std::optional<Clock::time_point> first, last;
            for (;;) {
                XFlush(m_display);
                while (XPending(m_display)) {
                    XEvent event;
                    XNextEvent(m_display, &event);
                    if (event.type == m_damage_event + XDamageNotify) {
                        XDamageSubtract(m_display, damage, None, None);
                        last = Clock::now();
                        if (!first)
                            first = last;
                    }
                }
                auto now = Clock::now();
                if (now >= deadline || (last && now - *last >= std::chrono::milliseconds(15))
                    || (first && now - *first >= std::chrono::milliseconds(100)))
                    return;
                pollfd connection { ConnectionNumber(m_display), POLLIN, 0 };
                poll(&connection, 1, 5);
            }
        }

        // The child of the root window that holds `window`: the frame a window manager put around it.
        std::optional<XWindow> top_of(XWindow window)
        {
            XWindow root = DefaultRootWindow(m_display);
            for (int depth = 0; depth < 64; ++depth) {
                XWindow root_return = 0, parent = 0;
                XWindow* children = nullptr;
                unsigned count = 0;
                if (!XQueryTree(m_display, window, &root_return, &parent, &children, &count))
                    return std::nullopt;
                if (children)
                    XFree(children);
                if (parent == root || parent == 0)
                    return window;
                window = parent;
            }
            return std::nullopt;
        }

        bool attach(Visual* visual, unsigned depth, unsigned width, unsigned height, XImage*& image,
            XShmSegmentInfo& segment)
        {
            image = XShmCreateImage(m_display, visual, depth, ZPixmap, nullptr, &segment, width, height);
            if (!image)
                return false;
            segment.shmid = shmget(
                IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * height, IPC_CREAT | 0600);
            if (segment.shmid < 0) {
                XDestroyImage(image);
                image = nullptr;
                return false;
            }
            segment.shmaddr = image->data = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
            segment.readOnly = False;
            ErrorTrap trap(m_display);
            bool attached = segment.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(m_display, &segment);
            XSync(m_display, False);
            // Marked for removal at once, so nothing is left behind whatever happens next.
            shmctl(segment.shmid, IPC_RMID, nullptr);
            if (!attached || trap.failed()) {
                if (segment.shmaddr != reinterpret_cast<char*>(-1))
                    shmdt(segment.shmaddr);
                image->data = nullptr;
                XDestroyImage(image);
                image = nullptr;
                m_shared = false;
                return false;
            }
            return true;
        }

        void detach(XImage* image, XShmSegmentInfo& segment)
        {
            XShmDetach(m_display, &segment);
            XSync(m_display, False);
            shmdt(segment.shmaddr);
            if (image) {
                image->data = nullptr;
                XDestroyImage(image);
            }
        }

        static std::vector<std::uint8_t> to_bgra(XImage* image, unsigned width, unsigned height)
        {
            std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
            bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst
                && image->red_mask == 0xff0000 && image->green_mask == 0xff00 && image->blue_mask == 0xff;
            for (unsigned row = 0; row < height; ++row) {
                auto* out = pixels.data() + static_cast<std::size_t>(row) * width * 4;
                if (direct) {
                    std::memcpy(out, image->data + static_cast<std::size_t>(row) * image->bytes_per_line,
                        static_cast<std::size_t>(width) * 4);
                    for (unsigned column = 0; column < width; ++column)
                        out[column * 4 + 3] = 255;
                    continue;
                }
                for (unsigned column = 0; column < width; ++column) {
                    auto pixel = XGetPixel(image, static_cast<int>(column), static_cast<int>(row));
                    auto channel = [&](unsigned long mask) -> std::uint8_t {
                        if (!mask)
                            return 0;
                        auto shift = __builtin_ctzl(mask);
                        auto value = (pixel & mask) >> shift;
                        auto top = mask >> shift;
                        return static_cast<std::uint8_t>(value * 255 / top);
                    };
                    out[column * 4] = channel(image->blue_mask);
                    out[column * 4 + 1] = channel(image->green_mask);
                    out[column * 4 + 2] = channel(image->red_mask);
                    out[column * 4 + 3] = 255;
                }
            }
            return pixels;
        }

        // `part` (width × height) at (left, top) of an opaque black image of the whole window.
        static std::vector<std::uint8_t> placed(const std::vector<std::uint8_t>& part, unsigned width,
            unsigned height, unsigned whole_width, unsigned whole_height, int left, int top)
        {
            std::vector<std::uint8_t> pixels(static_cast<std::size_t>(whole_width) * whole_height * 4);
            for (std::size_t at = 3; at < pixels.size(); at += 4)
                pixels[at] = 255;
            for (unsigned row = 0; row < height; ++row)
                std::memcpy(pixels.data()
                        + ((static_cast<std::size_t>(top) + row) * whole_width
                              + static_cast<std::size_t>(left))
                            * 4,
                    part.data() + static_cast<std::size_t>(row) * width * 4,
                    static_cast<std::size_t>(width) * 4);
            return pixels;
        }

        std::atomic<bool> m_lost { false };
        Display* m_display = nullptr;
        bool m_shared = false;
        bool m_composite = false;
        bool m_damage = false;
        int m_damage_event = 0;
        std::unordered_set<XWindow> m_redirected;
    };

}

Result<std::unique_ptr<platform::WindowCapture>> open_window_capture(const std::string& display_name)
{
    auto capture = std::make_unique<X11WindowCapture>();
    TRY(capture->open(display_name));
    return std::unique_ptr<platform::WindowCapture>(std::move(capture));
}

}
