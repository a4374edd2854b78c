#include "scanner_worker/scanner_worker.h"

#include "base/file.h"
#include "base/sha256.h"
#include "support/peak_memory.h"
#include "support/temp_folder.h"

#include "error_text.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using scanner_worker::Host;
using test_support::TempFolder;

// Running and not a zombie waiting for its parent to reap it.
bool alive(int pid)
{
    auto stat = base::read_file("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!stat)
        return false;
    auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

// The largest footprint of the scanner's catalogue, which the scanner passes with every scan.
constexpr std::uint32_t kIconExtent = 8;

const std::filesystem::path kResources = std::filesystem::path(TB_BINARY_DIR) / "src" / "main";

TEST(CropBox, NumbersForTheUsualFrames)
{
    using Box = std::array<std::size_t, 4>;
    struct Case {
        const char* why;
        std::size_t width, height, x, y;
        const char* kind;
        std::uint32_t extent;
        Box box;
    };
    const Case cases[] = {
        { "1080p icon: radius 520", 1920, 1080, 960, 540, "icon", 8, { 440, 20, 1480, 1060 } },
        { "1080p icon cut at the frame's edges", 1920, 1080, 1800, 1000, "icon", 8,
            { 1280, 480, 1920, 1080 } },
        { "1080p icon of a catalogue up to 4 cells: radius 268", 1920, 1080, 960, 540, "icon", 4,
            { 692, 272, 1228, 808 } },
        { "1080p name: 650 × 50 from 25 up and left", 1920, 1080, 500, 300, "name", 8,
            { 475, 275, 1125, 325 } },
        { "name strips do not depend on the icon extent", 1920, 1080, 500, 300, "name", 2,
            { 475, 275, 1125, 325 } },
        { "1440p icon: radius 693", 2560, 1440, 1280, 720, "icon", 8, { 587, 27, 1973, 1413 } },
        { "1440p name: 866 × 66", 2560, 1440, 1000, 700, "name", 8, { 967, 667, 1833, 733 } },
        { "cursor at the origin", 1920, 1080, 0, 0, "icon", 8, { 0, 0, 1040, 1040 } },
        { "tiny frame: a 21 × 1 strip", 64, 64, 10, 10, "name", 8, { 10, 10, 31, 11 } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(scanner_worker::crop_bounds(c.width, c.height, { c.x, c.y }, c.kind, c.extent), c.box)
            << c.why;
}

TEST(EngineFolders, InstalledFirstThenTheDevelopmentFolderWhereAllowed)
{
    TempFolder folder;
    scanner_worker::Folders folders;
    folders.resources = kResources;
    folders.local_data = folder / "local";
    auto paths = scanner_worker::resolve(folders);
    ASSERT_TRUE(paths) << paths.error();
    EXPECT_EQ(paths->root, kResources / "scanner-engine");
    EXPECT_TRUE(std::filesystem::is_directory(folder / "local" / "scanner-engine-98f562f"));

    folders.resources = folder / "nowhere";
    folders.development_engine = kResources / "scanner-engine";
    EXPECT_EQ(scanner_test::error_of(scanner_worker::resolve(folders)), scanner_worker::kEngineMissing);
    folders.channel = "dev";
    EXPECT_EQ(scanner_worker::resolve(folders)->root, kResources / "scanner-engine");
    folders.channel = "production";
    folders.development_build = true;
    EXPECT_TRUE(scanner_worker::resolve(folders));
}

// A frame of a dark background with coloured items painted on it.
struct Frame {
    std::size_t width, height;
    std::vector<std::uint8_t> pixels;

    Frame(std::size_t w, std::size_t h)
        : width(w)
        , height(h)
        , pixels(w * h * 4)
    {
        for (std::size_t i = 0; i < pixels.size(); i += 4) {
            pixels[i] = static_cast<std::uint8_t>(i / 4 % 7 + 20);
            pixels[i + 1] = static_cast<std::uint8_t>(i / 4 / w % 5 + 20);
            pixels[i + 2] = 20;
            pixels[i + 3] = 255;
        }
    }
    void paint(std::size_t left, std::size_t top, std::size_t right, std::size_t bottom, std::uint32_t rgb)
    {
        for (std::size_t y = top; y < bottom; ++y) {
            for (std::size_t x = left; x < right; ++x) {
                auto at = (y * width + x) * 4;
                pixels[at] = rgb & 0xff;
                pixels[at + 1] = (rgb >> 8) & 0xff;
                pixels[at + 2] = (rgb >> 16) & 0xff;
            }
        }
    }
    std::string crop(std::array<std::size_t, 4> box) const
    {
        std::string bytes;
        for (std::size_t y = box[1]; y < box[3]; ++y)
            bytes.append(reinterpret_cast<const char*>(pixels.data()) + (y * width + box[0]) * 4,
                (box[2] - box[0]) * 4);
        return bytes;
    }
};

struct Engine {
    TempFolder folder;
    std::filesystem::path cache = folder / "cache";
    scanner_worker::Clock::time_point now = scanner_worker::Clock::now();
    std::unique_ptr<Host> host;

    explicit Engine(scanner_worker::Limits limits = { 5s, 5s, 120s })
    {
        host = std::make_unique<Host>(limits, [this] { return now; });
        scanner_worker::Folders folders;
        folders.resources = kResources;
        // A blank in the path: the cache folder must reach the engine as one argument.
        folders.local_data = folder / "local data";
        if (auto configured = host->configure(folders); !configured)
            ADD_FAILURE() << configured.error();
        cache = folder / "local data" / "scanner-engine-98f562f";
    }
    void control(std::string_view json) { test_support::write_file(cache / "control.json", json); }
    std::vector<std::string> log()
    {
        std::vector<std::string> lines;
        std::ifstream in(cache / "requests.log");
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    Result<scanner_worker::Reply> scan(
        const Frame& frame, std::size_t x, std::size_t y, const char* kind = "icon")
    {
        return host->scan(frame.pixels, frame.width, frame.height, { x, y }, kind, kIconExtent, true, false);
    }
};

TEST(ScanEngine, RequestHeaderAndPayloadFor1080pAnd1440p)
{
    struct Case {
        std::size_t width, height, x, y;
        const char* kind;
        const char* header;
    };
    const Case cases[] = {
        { 1920, 1080, 960, 540, "icon",
            R"({"cache":false,"cursorX":520,"cursorY":520,"height":1040,"kind":"icon","length":4326400,"rotate":true,"scale":1.0,"width":1040})" },
        { 2560, 1440, 1280, 720, "icon",
            R"({"cache":false,"cursorX":693,"cursorY":693,"height":1386,"kind":"icon","length":7683984,"rotate":true,"scale":1.3333333333333333,"width":1386})" },
        { 2560, 1440, 1000, 700, "name",
            R"({"cache":false,"cursorX":33,"cursorY":33,"height":66,"kind":"name","length":228624,"rotate":true,"scale":1.3333333333333333,"width":866})" },
        { 1920, 1080, 0, 0, "icon",
            R"({"cache":false,"cursorX":0,"cursorY":0,"height":1040,"kind":"icon","length":4326400,"rotate":true,"scale":1.0,"width":1040})" },
    };
    Engine engine;
    for (const auto& c : cases) {
        Frame frame(c.width, c.height);
        auto reply = engine.scan(frame, c.x, c.y, c.kind);
        ASSERT_TRUE(reply) << reply.error();
        auto box = scanner_worker::crop_bounds(c.width, c.height, { c.x, c.y }, c.kind, kIconExtent);
        ASSERT_FALSE(engine.log().empty());
        EXPECT_EQ(engine.log().back(), std::string(c.header) + " " + base::sha256_hex(frame.crop(box)));
    }
    EXPECT_EQ(engine.log().size(), 4u); // one child served them all
}

TEST(ScanEngine, RecognisedItemsComeBackInFramePixels)
{
    Engine engine;
    Frame frame(1920, 1080);
    frame.paint(900, 500, 1026, 563, 0xd03030); // a 2 × 1 item under the cursor
    frame.paint(300, 300, 400, 320, 0xe0e0a0); // an inspection title
    auto icon = engine.scan(frame, 960, 540);
    ASSERT_TRUE(icon) << icon.error();
    EXPECT_TRUE(icon->ok);
    EXPECT_TRUE(icon->matched);
    EXPECT_EQ(icon->id, "5447a9cd4bdc2dbd208b4567");
    EXPECT_EQ(icon->bounds, (std::array<std::int32_t, 4> { 900, 500, 1026, 563 }));

    auto name = engine.scan(frame, 310, 310, "name");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->title, "Colt M4A1 5.56x45 assault rifle");

    auto nothing = engine.scan(frame, 100, 900);
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->ok);
    EXPECT_FALSE(nothing->matched);
}

// What one scan got back: this request's own answer, a failure, or the answer of another request
// (a stray line or the previous request's), which the card would show as a confident match.
enum class Outcome { right, failed, wrong };

const char* outcome_name(Outcome outcome)
{
    return outcome == Outcome::right ? "right" : outcome == Outcome::failed ? "failed" : "wrong";
}

TEST(ScanEngine, ALineOutOfTurnEndsTheChildInsteadOfAnsweringTheNextScan)
{
    using enum Outcome;
    struct Case {
        const char* why;
        const char* control; // in force for the first scan of the case only
        std::vector<Outcome> first; // what the first scan may give
        std::vector<Outcome> second; // and the one sent right after it
        // A name strip of a small frame: the whole request fits in the pipe at once, so only the
        // child's own silence can show the stray line.
        bool small_request = false;
        // The second scan waits until the stand-in has written all it writes out of turn.
        bool after_stray = false;
    };
    // The protocol has no request id: a line that comes once the engine may have read the whole
    // request cannot be told from its answer. That costs one wrong answer at most, never the scan
    // after it.
    const Case cases[] = {
        { "an extra line with the ready line", R"({"ready":"extraLine"})", { failed }, { right } },
        { "an extra line written on its own 20 ms after the ready line",
            R"({"ready":"extraLineSoon","strayDelayMs":20})", { failed }, { right } },
        { "the same before a request small enough to go out whole",
            R"({"ready":"extraLineSoon","strayDelayMs":20})", { failed }, { right }, true },
        { "the same 50 ms after the ready line", R"({"ready":"extraLineSoon","strayDelayMs":50})", { failed },
            { right }, true },
        { "the same 5 ms after the ready line", R"({"ready":"extraLineSoon","strayDelayMs":5})", { failed },
            { right }, true },
        { "an extra line with a reply", R"({"reply":"extraLine"})", { failed }, { right } },
        { "an extra line 20 ms after a reply, the next scan sent at once",
            R"({"reply":"extraLineSoon","strayDelayMs":20})", { right }, { right, failed } },
        { "an extra line after a reply", R"({"reply":"extraLineLater"})", { right }, { right }, false, true },
        { "a stray line after the whole request was read, before its answer",
            R"({"reply":"strayBeforeReply","strayDelayMs":20})", { wrong, failed }, { right }, false, true },
        { "the previous answer again 20 ms later, the next scan sent at once",
            R"({"reply":"repeatSoon","strayDelayMs":20})", { right }, { right, failed } },
        { "the same before a request small enough to go out whole",
            R"({"reply":"repeatSoon","strayDelayMs":20})", { right }, { right, failed }, true },
    };
    Engine engine({ 5s, 5s, 120s });
    // Two items and a title, so that the answer of one request is never right for the next.
    Frame frame(1920, 1080);
    frame.paint(900, 500, 1026, 563, 0xd03030);
    frame.paint(300, 300, 363, 363, 0x30d030);
    Frame small(320, 240);
    small.paint(40, 40, 200, 60, 0xe0e0a0);
    auto scan = [&](int turn, bool small_request) {
        bool even = turn % 2 == 0;
        if (small_request) {
            auto reply = even ? engine.scan(small, 60, 50, "name") : engine.scan(small, 100, 150, "name");
            if (!reply)
                return failed;
            bool titled = reply->matched && reply->title == "Colt M4A1 5.56x45 assault rifle";
            bool blank = reply->ok && !reply->matched && !reply->title;
            return (even ? titled : blank) ? right : wrong;
        }
        auto reply = even ? engine.scan(frame, 960, 540) : engine.scan(frame, 330, 330);
        if (!reply)
            return failed;
        bool same = even ? reply->id == "5447a9cd4bdc2dbd208b4567"
                && reply->bounds == (std::array<std::int32_t, 4> { 900, 500, 1026, 563 })
                         : reply->id == "59f32bb586f774757e1e8442"
                && reply->bounds == (std::array<std::int32_t, 4> { 300, 300, 363, 363 });
        return same ? right : wrong;
    };
    // Waits for the stand-in to report that what it writes out of turn is out.
    auto stray_written = [&] {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!std::filesystem::exists(engine.cache / "stray-written")) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        std::filesystem::remove(engine.cache / "stray-written");
        return true;
    };
    auto allowed = [](const std::vector<Outcome>& outcomes, Outcome got) {
        return std::ranges::find(outcomes, got) != outcomes.end();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        engine.control(c.control);
        // A new child reads the ready line.
        engine.now += 121s;
        engine.host->release_idle();
        std::vector<Outcome> got { scan(0, c.small_request) };
        // The engine reads its control again only with the next request, which is sent next.
        engine.control("{}");
        if (c.after_stray) {
            ASSERT_TRUE(stray_written());
        }
        for (int turn = 1; turn < 3; ++turn)
            got.push_back(scan(turn, c.small_request));
        std::string seen;
        for (auto outcome : got)
            seen += std::string(seen.empty() ? "" : ", ") + outcome_name(outcome);
        SCOPED_TRACE("scans: " + seen);
        EXPECT_TRUE(allowed(c.first, got[0]));
        EXPECT_TRUE(allowed(c.second, got[1]));
        EXPECT_LE(std::ranges::count(got, wrong), 1);
        // Once the engine keeps to the protocol again, every scan gets its own answer.
        EXPECT_EQ(got[2], right);
    }
}

// A reply line is at most 64 KiB; what reading it costs is bounded by what a reply keeps, not by
// how many tiny values the engine packs into the line.
TEST(ScanEngine, AReplyLineCostsAtMostItsBudgetToRead)
{
    struct Case {
        const char* why;
        const char* control;
        bool accepted;
    };
    const Case cases[] = {
        { "a line of empty arrays is refused before it is built", R"({"reply":"arrayBomb"})", false },
        { "a line of distinct keys is refused before it is built", R"({"reply":"memberBomb"})", false },
        { "the longest line, one long text, is kept once", R"({"reply":"line65536"})", true },
    };
    Engine engine;
    Frame frame(1920, 1080);
    ASSERT_TRUE(engine.scan(frame, 960, 540)); // the child is running
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        engine.control(c.control);
        support::PeakMemory window;
        auto reply = engine.scan(frame, 960, 540);
        const std::size_t peak = window.peak();
        EXPECT_EQ(reply.has_value(), c.accepted) << (reply ? "accepted" : reply.error());
        const std::size_t line = scanner_worker::kMaxLine;
        EXPECT_LE(peak, 16 * line) << "peak " << peak;
        EXPECT_LE(peak, 100 * support::MiB);
        if (reply) {
            EXPECT_LE(peak, 16 * std::max<std::size_t>(window.held(), 1)) << "held " << window.held();
        }
    }
    engine.control("{}");
    EXPECT_TRUE(engine.scan(frame, 960, 540)) << "a refused line ends only that child";
}

TEST(ScanEngine, AScanReplacedWhileTheEngineWasBusyIsNotSent)
{
    Engine engine({ 5s, 20s, 120s });
    Frame frame(1920, 1080);
    ASSERT_TRUE(engine.scan(frame, 960, 540)); // the child is running
    engine.control(R"({"reply":"late","replyDelayMs":1500})");
    std::thread busy([&] { (void)engine.scan(frame, 960, 540); });
    // The slow request is with the engine before the next one asks.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (engine.log().size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(engine.log().size(), 2u);
    std::atomic<bool> current = true;
    std::atomic<int> asked = 0;
    auto waiting = std::async(std::launch::async, [&] {
        return engine.host->scan(
            frame.pixels, frame.width, frame.height, { 960, 540 }, "icon", kIconExtent, true, false, [&] {
                ++asked;
                return current.load();
            });
    });
    current = false; // a newer scan started meanwhile
    busy.join();
    auto dropped = waiting.get();
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error(), scanner_worker::kSuperseded);
    EXPECT_EQ(asked.load(), 1);
    EXPECT_EQ(engine.log().size(), 2u); // never sent
    EXPECT_TRUE(engine.host->child_pid()); // and the engine is kept
}

TEST(ScanEngine, ALastReplyWithoutItsLineFeedIsRead)
{
    Engine engine;
    Frame frame(1920, 1080);
    frame.paint(900, 500, 1026, 563, 0xd03030);
    engine.control(R"({"reply":"lastLineUnended"})");
    auto reply = engine.scan(frame, 960, 540);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->id, "5447a9cd4bdc2dbd208b4567");
    // That child has ended; the next scan starts another.
    engine.control("{}");
    auto next = engine.scan(frame, 960, 540);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->id, "5447a9cd4bdc2dbd208b4567");
}

TEST(ScanEngine, BoxesAreTranslatedAndClampedToTheFrame)
{
    Engine engine;
    Frame frame(1920, 1080);
    engine.control(
        R"({"reply":"fixedBounds","bounds":[-5,10,2000,20],"targetBounds":[-9223372036854775808,18446744073709551615,1.5,"x"]})");
    auto reply = engine.scan(frame, 620, 720); // the crop starts at (100, 200)
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->bounds, (std::array<std::int32_t, 4> { 95, 210, 1920, 220 }));
    EXPECT_EQ(reply->target_bounds, (std::array<std::int32_t, 4> { 0, 1080, 100, 200 }));
}

// The engines this process started, by their parent and the start of their name.
std::vector<pid_t> engine_children()
{
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream status(entry.path() / "status");
        std::string name;
        pid_t parent = 0;
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("Name:"))
                name = line.substr(5);
            if (line.starts_with("PPid:"))
                parent = std::stoi(line.substr(5));
        }
        if (parent == ::getpid() && name.find("Tollenbrook.Sca") != std::string::npos)
            found.push_back(std::stoi(entry.path().filename().string()));
    }
    return found;
}

// A scan that must end within the host's limits. One that is still held well after them fails the
// test, and the engines are ended to let it go, instead of holding the whole run.
Result<scanner_worker::Reply> within_limits(Engine& engine, const Frame& frame)
{
    auto pending = std::async(std::launch::async, [&] { return engine.scan(frame, 960, 540); });
    if (pending.wait_for(20s) == std::future_status::timeout) {
        ADD_FAILURE() << "the scan was still held long after the reply limit";
        for (auto pid : engine_children())
            ::kill(pid, SIGKILL);
    }
    return pending.get();
}

TEST(ScanEngine, EveryFailureGivesItsTextAndTheNextRequestStartsAFreshChild)
{
    struct Case {
        const char* why;
        const char* control;
        std::string expected;
        bool child_ended;
    };
    const Case cases[] = {
        { "no reply in time", R"({"reply":"missing"})", std::string(scanner_worker::kEngineStopped), true },
        { "late reply", R"({"reply":"late","replyDelayMs":20000})",
            std::string(scanner_worker::kEngineStopped), true },
        { "exit in the middle of the payload", R"({"reply":"exitMidPayload"})",
            base::system_error_text(EPIPE), true },
        { "a child that stops reading", R"({"reply":"stopReading"})",
            std::string(scanner_worker::kEngineStopped), true },
        { "a child that closes its output and stops reading, its input held open",
            R"({"reply":"closeOutput"})", base::system_error_text(EPIPE), true },
        { "a line of 65,537 bytes", R"({"reply":"line65537"})", std::string(scanner_worker::kEngineStopped),
            true },
        { "invalid UTF-8", R"({"reply":"invalidUtf8"})", "stream did not contain valid UTF-8", true },
        { "not JSON", R"({"reply":"nonJson"})", "expected value at line 1 column 1", true },
        { "bounds of three elements", R"({"reply":"badBounds"})",
            "invalid length 3, expected an array of length 4", false },
        { "ready line of protocol 1.0", R"({"ready":"protocol1.0"})",
            std::string(scanner_worker::kCouldNotInitialize), true },
        { "ready false with an error", R"({"ready":"refuse"})", "Engine data is damaged.", true },
        { "late ready line", R"({"ready":"late","readyDelayMs":20000})",
            std::string(scanner_worker::kEngineStopped), true },
        { "missing ready line", R"({"ready":"missing"})", std::string(scanner_worker::kEngineStopped), true },
    };
    // Limits that a loaded machine still meets for a sound child; the late ones come far later.
    Engine engine({ 3s, 3s, 120s });
    Frame frame(1920, 1080);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        engine.control("{}");
        ASSERT_TRUE(engine.scan(frame, 960, 540));
        auto before = engine.host->child_pid();
        ASSERT_TRUE(before);
        bool restart = std::string_view(c.control).find("ready") != std::string_view::npos;
        if (restart) {
            // The ready line is read only by a new child: end the running one first.
            engine.now += 121s;
            engine.host->release_idle();
        }
        engine.control(c.control);
        auto failed = within_limits(engine, frame);
        ASSERT_FALSE(failed);
        EXPECT_NE(failed.error().find(c.expected), std::string::npos) << failed.error();
        EXPECT_EQ(!engine.host->child_pid(), c.child_ended);
        if (c.child_ended && !restart) {
            EXPECT_FALSE(alive(*before)); // the old child is gone, not merely forgotten
        }
        engine.control("{}");
        ASSERT_TRUE(engine.scan(frame, 960, 540));
        if (c.child_ended) {
            EXPECT_NE(engine.host->child_pid(), before);
        }
    }
}

TEST(ScanEngine, ALineOfExactly65536BytesIsAccepted)
{
    Engine engine;
    engine.control(R"({"reply":"line65536"})");
    auto reply = engine.scan(Frame(1920, 1080), 960, 540);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(reply->ok);
}

TEST(ScanEngine, RepliesTheCallersHandlePassThrough)
{
    Engine engine;
    Frame frame(1920, 1080);
    engine.control(R"({"reply":"okFalse"})");
    auto refused = engine.scan(frame, 960, 540);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(refused->error, "Recognition failed.");
    engine.control(R"({"reply":"unknownId"})");
    auto unknown = engine.scan(frame, 960, 540);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->id, "ffffffffffffffffffffffff");
}

TEST(ScanEngine, ASmallCropOrShortBufferIsRefusedWithoutStartingAChild)
{
    Engine engine;
    Frame tiny(64, 64);
    EXPECT_EQ(scanner_test::error_of(engine.scan(tiny, 10, 10, "name")), scanner_worker::kInvalidCrop);
    Frame frame(1920, 1080);
    frame.pixels.resize(frame.pixels.size() - 4);
    EXPECT_EQ(scanner_test::error_of(engine.scan(frame, 960, 540)), scanner_worker::kInvalidCrop);
    EXPECT_FALSE(engine.host->child_pid());
    EXPECT_FALSE(std::filesystem::exists(engine.cache / "requests.log"));
}

TEST(ScanEngine, AnUnconfiguredHostSaysSo)
{
    Host host;
    Frame frame(1920, 1080);
    EXPECT_EQ(scanner_test::error_of(
                  host.scan(frame.pixels, 1920, 1080, { 960, 540 }, "icon", kIconExtent, true, true)),
        scanner_worker::kNotConfigured);
}

TEST(ScanEngine, AnIdleChildIsReleasedOnlyAfterMoreThan120Seconds)
{
    Engine engine;
    Frame frame(1920, 1080);
    ASSERT_TRUE(engine.scan(frame, 960, 540));
    auto pid = engine.host->child_pid();
    ASSERT_TRUE(pid);
    engine.now += 120s;
    engine.host->release_idle();
    EXPECT_EQ(engine.host->child_pid(), pid);
    engine.now += 1ms;
    engine.host->release_idle();
    EXPECT_FALSE(engine.host->child_pid());
    EXPECT_FALSE(alive(*pid));
}

TEST(ScanEngine, TheChildEndsWhenItsParentEnds)
{
    TempFolder folder;
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        // The parent to be: starts an engine, reports its pid, and ends without cleaning up.
        Host* host = new Host();
        host->configure(scanner_worker::Paths { kResources / "scanner-engine", folder.path() });
        Frame frame(1920, 1080);
        (void)host->scan(frame.pixels, 1920, 1080, { 960, 540 }, "icon", kIconExtent, true, true);
        int pid = host->child_pid().value_or(-1);
        (void)::write(report[1], &pid, sizeof pid);
        ::_exit(0);
    }
    ::close(report[1]);
    int engine_pid = -1;
    ASSERT_EQ(::read(report[0], &engine_pid, sizeof engine_pid), static_cast<ssize_t>(sizeof engine_pid));
    ::close(report[0]);
    int status = 0;
    ::waitpid(parent, &status, 0);
    ASSERT_GT(engine_pid, 0);
    // The engine was the parent's child; once orphaned it must end by itself.
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
        ended = !alive(engine_pid);
        if (!ended)
            std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(ended);
}

}
