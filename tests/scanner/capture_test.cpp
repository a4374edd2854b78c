#include "scanner/frame.h"
#include "scanner_capture/scanner_capture.h"

#include "error_text.h"
#include "platform/fake_desktop.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using platform::GameRect;
using platform::WindowHandle;
using platform::WindowImage;

const std::string kPrefix(scanner_capture::kPrefix);
const std::string kCode(scanner_capture::kFailureCode);

// An image of `width` × `height` whose pixel bytes count up, so any misplaced row shows.
WindowImage image(std::uint32_t width, std::uint32_t height, platform::Rect bounds)
{
    WindowImage made;
    made.width = width;
    made.height = height;
    made.bounds = bounds;
    made.pixels.resize(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 0; i < made.pixels.size(); ++i)
        made.pixels[i] = static_cast<std::uint8_t>(i * 7 / 4);
    return made;
}

TEST(ClientArea, IsCutAtTheClientOffsetInsideTheWindowImage)
{
    auto frame = image(120, 90, { 10, 20, 130, 110 });
    // A frame of 8 pixels left and 30 on top around a 100 × 50 client area.
    auto cut = scanner_capture::cut_client_area(frame, GameRect { 18, 50, 100, 50 });
    ASSERT_TRUE(cut);
    ASSERT_EQ(cut->size(), 100u * 50 * 4);
    for (std::size_t row : { 0u, 49u })
        EXPECT_EQ(
            std::memcmp(cut->data() + row * 400, frame.pixels.data() + ((30 + row) * 120 + 8) * 4, 400), 0);

    // Bounds right of or below the client origin give an offset of 0, not a negative one.
    auto left = scanner_capture::cut_client_area(frame, GameRect { 0, 0, 120, 90 });
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, frame.pixels);

    EXPECT_EQ(scanner_test::error_of(scanner_capture::cut_client_area(frame, GameRect { 18, 50, 113, 50 })),
        std::string(scanner_capture::kChangedSize) + kCode);
    EXPECT_EQ(scanner_test::error_of(scanner_capture::cut_client_area(frame, GameRect { 18, 50, 100, 61 })),
        std::string(scanner_capture::kChangedSize) + kCode);
}

TEST(ClientArea, SizeLimits)
{
    EXPECT_FALSE(scanner_capture::usable_size(640, 63));
    EXPECT_TRUE(scanner_capture::usable_size(64, 64));
    EXPECT_TRUE(scanner_capture::usable_size(8192, 8192));
    EXPECT_FALSE(scanner_capture::usable_size(8192, 8193));
}

// A capture back end fed by the test: each capture answers the next image, or waits until let go.
struct FedCapture {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Result<WindowImage>> answers;
    // The answer once `answers` ran out; else an error.
    std::optional<Result<WindowImage>> otherwise;
    bool stall = false;
    int captures = 0;
    // Run after an image is taken, before it is answered: what happens meanwhile on the desktop.
    std::function<void()> after_capture;

    platform::WindowCaptureFactory factory()
    {
        return [this]() -> Result<std::unique_ptr<platform::WindowCapture>> {
            struct Session final : platform::WindowCapture {
                FedCapture* feed;
                Result<WindowImage> capture(WindowHandle) override
                {
                    std::unique_lock lock(feed->mutex);
                    ++feed->captures;
                    feed->changed.wait(lock, [&] { return !feed->stall; });
                    auto answer = !feed->answers.empty() ? feed->answers.front()
                        : feed->otherwise                ? *feed->otherwise
                                          : Result<WindowImage>(std::unexpected(std::string("none")));
                    if (!feed->answers.empty())
                        feed->answers.erase(feed->answers.begin());
                    auto after = feed->after_capture;
                    lock.unlock();
                    if (after)
                        after();
                    return answer;
                }
            };
            auto session = std::make_unique<Session>();
            session->feed = this;
            return std::unique_ptr<platform::WindowCapture>(std::move(session));
        };
    }
    void release()
    {
        {
            std::lock_guard lock(mutex);
            stall = false;
        }
        changed.notify_all();
    }
};

struct Scene {
    platform::FakeDesktop desktop;
    FedCapture feed;
    static constexpr WindowHandle kGame { 0x42 };
    static constexpr GameRect kRect { 100, 50, 640, 480 };
    std::unique_ptr<scanner_capture::Worker> worker;
    engine::Shared engine = engine::share([] {
        engine::Engine state;
        state.settings.gameMode = "pvp-season";
        return state;
    }());

    explicit Scene(std::chrono::milliseconds answer = 3s)
    {
        desktop.add({ .handle = kGame, .image_name = "EscapeFromTarkov.exe", .client = kRect });
        desktop.foreground = kGame;
        desktop.cursor = platform::Point { 420, 290 };
        worker = std::make_unique<scanner_capture::Worker>(feed.factory(), desktop, answer);
    }
    ~Scene()
    {
        feed.release();
        worker.reset();
    }
    scanner::CaptureSources sources()
    {
        return { engine, &desktop, worker.get(), std::filesystem::path("trace/scanner-last.json") };
    }
    void answer(WindowImage made)
    {
        std::lock_guard lock(feed.mutex);
        feed.answers.push_back(std::move(made));
    }
};

TEST(GameCapture, AFrameCarriesItsScanContext)
{
    Scene scene;
    scene.answer(image(640, 480, { 100, 50, 740, 530 }));
    auto frame = scanner::capture(scene.sources(), "inspection", std::nullopt);
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->cursor, (std::array<std::size_t, 2> { 320, 240 }));
    EXPECT_EQ(frame->mode, "pvp-season");
    EXPECT_EQ(frame->method, "inspection");
    EXPECT_EQ(frame->trace_path, std::filesystem::path("trace/scanner-last.json"));
    EXPECT_EQ(frame->pixels.size(), 640u * 480 * 4);
    EXPECT_FALSE(frame->pointer);
    EXPECT_TRUE(frame->diagnostics->read_taking_over()->is_null());
}

TEST(GameCapture, RefusalsBeforeAnyCapture)
{
    struct Case {
        const char* why;
        std::function<void(Scene&)> change;
        std::string expected;
    };
    const Case cases[] = {
        { "no game in front", [](Scene& s) { s.desktop.foreground = WindowHandle { 7 }; },
            std::string(scanner::kOpenTarkov) },
        { "minimised game", [](Scene& s) { s.desktop.find(Scene::kGame)->minimized = true; },
            std::string(scanner::kOpenTarkov) },
        { "a client area 63 high",
            [](Scene& s) {
                s.desktop.find(Scene::kGame)->client = GameRect { 0, 0, 640, 63 };
            },
            std::string(scanner_capture::kDimensions) },
        { "no cursor", [](Scene& s) { s.desktop.cursor.reset(); },
            std::string(scanner_capture::kDimensions) },
        { "cursor at the client width",
            [](Scene& s) {
                s.desktop.cursor = platform::Point { 740, 60 };
            },
            std::string(scanner::kSelectInsideGame) },
        { "cursor left of the client",
            [](Scene& s) {
                s.desktop.cursor = platform::Point { 99, 60 };
            },
            std::string(scanner::kSelectInsideGame) },
        { "poisoned settings",
            [](Scene& s) {
                try {
                    auto guard = s.engine->lock();
                    throw 1;
                } catch (int) {
                }
            },
            std::string(scanner::kSettingsUnavailable) },
    };
    for (const auto& c : cases) {
        Scene scene;
        c.change(scene);
        EXPECT_EQ(scanner_test::error_of(scanner::capture(scene.sources(), "icon", std::nullopt)), c.expected)
            << c.why;
        EXPECT_EQ(scene.feed.captures, 0) << c.why;
    }
}

TEST(GameCapture, ChangesWhileCapturingGiveTheirTexts)
{
    {
        // Resized between the session's checks and the cut.
        Scene scene;
        scene.answer(image(600, 480, { 100, 50, 700, 530 }));
        EXPECT_EQ(scanner_test::error_of(scanner::capture(scene.sources(), "icon", std::nullopt)),
            kPrefix + std::string(scanner_capture::kChangedSize) + kCode);
    }
    {
        // Lost the foreground while the image was read.
        Scene scene;
        scene.answer(image(640, 480, { 100, 50, 740, 530 }));
        scene.feed.after_capture = [&] { scene.desktop.foreground = WindowHandle { 9 }; };
        EXPECT_EQ(scanner_test::error_of(scanner::capture(scene.sources(), "icon", std::nullopt)),
            kPrefix + std::string(scanner_capture::kKeepForeground) + kCode);
    }
    {
        // Moved before the thread took the request: its first check, before any session.
        Scene scene;
        scene.desktop.find(Scene::kGame)->client = GameRect { 101, 50, 640, 480 };
        EXPECT_EQ(scanner_test::error_of(scene.worker->capture(Scene::kGame, Scene::kRect)),
            kPrefix + std::string(scanner_capture::kKeepForeground));
        EXPECT_EQ(scene.feed.captures, 0);
    }
    {
        // A back-end failure carries the session's code.
        Scene scene;
        {
            std::lock_guard lock(scene.feed.mutex);
            scene.feed.answers.push_back(std::unexpected(std::string("The window is not shown.")));
        }
        EXPECT_EQ(scanner_test::error_of(scanner::capture(scene.sources(), "icon", std::nullopt)),
            kPrefix + "The window is not shown." + kCode);
    }
}

TEST(GameCapture, AFrameThatIsAllBlackOrUnreadableIsNoFrame)
{
    auto black = image(640, 480, { 100, 50, 740, 530 });
    std::fill(black.pixels.begin(), black.pixels.end(), std::uint8_t { 0 });
    // Only the alpha bytes set: still black.
    for (std::size_t at = 3; at < black.pixels.size(); at += 4)
        black.pixels[at] = 0xff;
    const Result<WindowImage> unreadable = std::unexpected(std::string(platform::kImageUnreadable));
    const std::string no_frame = kPrefix + std::string(scanner_capture::kNoFrameArrived) + kCode;
    {
        // A drawn frame after a black one and an unreadable one is the frame.
        Scene scene;
        auto drawn = image(640, 480, { 100, 50, 740, 530 });
        {
            std::lock_guard lock(scene.feed.mutex);
            scene.feed.answers = { black, unreadable, drawn };
        }
        auto frame = scanner::capture(scene.sources(), "icon", std::nullopt);
        ASSERT_TRUE(frame) << frame.error();
        EXPECT_EQ(frame->pixels, drawn.pixels);
    }
    for (const auto& kept : { Result<WindowImage>(black), unreadable }) {
        // Never anything else until the wait for a frame is over.
        Scene scene;
        {
            std::lock_guard lock(scene.feed.mutex);
            scene.feed.otherwise = kept;
        }
        EXPECT_EQ(scanner_test::error_of(scanner::capture(scene.sources(), "icon", std::nullopt)), no_frame);
    }
}

TEST(GameCapture, AStalledThreadNeverHoldsAScanLongerThanTheAnswerLimit)
{
    Scene scene(300ms);
    scene.feed.stall = true;
    // The first request is taken and stalls, the next two fill the queue, the fourth finds no place.
    std::vector<std::future<Result<std::vector<std::uint8_t>>>> scans;
    for (int i = 0; i < 4; ++i)
        scans.push_back(std::async(
            std::launch::async, [&] { return scene.worker->capture(Scene::kGame, Scene::kRect); }));
    for (auto& scan : scans)
        EXPECT_EQ(scanner_test::error_of(scan.get()), scanner_capture::kNoFreshFrame);
    // The thread serves the requests that timed out later and drops their results; then it is free.
    // Enough images for the stale requests and for every later attempt, however slowly they are served.
    for (int i = 0; i < 30; ++i)
        scene.answer(image(640, 480, { 100, 50, 740, 530 }));
    scene.feed.release();
    Result<std::vector<std::uint8_t>> later = std::unexpected(std::string());
    for (int attempt = 0; attempt < 20 && !later; ++attempt)
        later = scene.worker->capture(Scene::kGame, Scene::kRect);
    EXPECT_TRUE(later);
}

}
