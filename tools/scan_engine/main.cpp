// A stand-in for the scan engine, for tests and development. It speaks the engine's protocol: a
// ready line, then for each request a compact JSON header line followed by "length" bytes of BGRA
// pixels, answered by one JSON line. Its recognition is a table: colours.json in its working
// folder names the item whose colour lies under the cursor (the item's bounds by a flood fill of
// that colour) and, for name scans, the title whose colour lies under the cursor.
//
// Arguments: the parent's process id and the cache folder. It ends when the parent ends.
// In the cache folder, control.json (read at start and before each reply) injects failures:
//   "ready": "late" | "missing" | "protocol1.0" | "refuse" | "extraLine" | "extraLineSoon"
//            (with "readyDelayMs", "error", "strayDelayMs")
//   "reply": "late" | "missing" | "exitMidPayload" | "line65536" | "line65537" | "invalidUtf8" |
//            "nonJson" | "badBounds" | "okFalse" | "unknownId" | "stopReading" | "fixedBounds" |
//            "extraLine" | "extraLineSoon" | "extraLineLater" | "lastLineUnended" | "arrayBomb" |
//            "memberBomb" | "closeOutput" | "strayBeforeReply" | "repeatSoon"
//            (with "replyDelayMs", "strayDelayMs"; "fixedBounds" answers the control's "bounds" and
//            "targetBounds")
// "extraLine" writes one more line (an answer naming an unknown item) right after the line,
// "extraLineSoon" writes it "strayDelayMs" (20) later in a write of its own, before reading on;
// "arrayBomb" answers diagnostics of empty arrays filling the longest line allowed, "memberBomb"
// diagnostics of as many distinct keys;
// "strayBeforeReply" writes the stray line once it has the whole request and its reply
// "strayDelayMs" (20) later, then the file stray-written; "repeatSoon" writes its reply again
// "strayDelayMs" (20) later, before reading on;
// "closeOutput" closes its standard output after the header line and stops reading, its input
// held open;
// "extraLineLater" writes it 100 ms later and then the file stray-written; "lastLineUnended" writes the reply
// without its line feed and ends. and requests.log receives one line per request: the header line, a blank,
// the SHA-256 of the payload.

#include "base/file.h"
#include "base/json.h"
#include "base/sha256.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Json = base::json::Value;

std::filesystem::path g_cache;

Json read_json(const std::filesystem::path& path)
{
    auto text = base::read_file(path, 1 << 20);
    if (!text)
        return Json::object();
    auto value = base::json::parse(*text);
    return value && value->is_object() ? *value : Json::object();
}

std::string control(const char* key)
{
    auto document = read_json(g_cache / "control.json");
    auto found = document.find(key);
    return found != document.end() && found->is_string() ? found->get<std::string>() : std::string();
}

int control_number(const char* key, int fallback)
{
    auto document = read_json(g_cache / "control.json");
    auto found = document.find(key);
    return found != document.end() && found->is_number_integer() ? found->get<int>() : fallback;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

[[noreturn]] void wait_forever()
{
    for (;;)
        pause();
}

void say(std::string line)
{
    line += '\n';
    (void)base::write_all(1, line);
}

// Ends this process when the parent ends, whoever else may inherit the parent's id later.
void watch_parent(pid_t parent)
{
    std::thread([parent] {
        int handle = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
        if (handle >= 0) {
            pollfd ended { handle, POLLIN, 0 };
            while (::poll(&ended, 1, -1) < 0) { }
            _exit(0);
        }
        while (::kill(parent, 0) == 0)
            sleep_ms(100);
        _exit(0);
    }).detach();
}

bool read_exact(std::string& into, std::size_t count)
{
    into.resize(count);
    std::size_t got = 0;
    while (got < count) {
        auto n = ::read(0, into.data() + got, count - got);
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> read_line()
{
    std::string line;
    char c;
    for (;;) {
        auto n = ::read(0, &c, 1);
        if (n <= 0)
            return std::nullopt;
        if (c == '\n')
            return line;
        line += c;
    }
}

std::string colour_at(const std::string& pixels, std::size_t width, std::size_t x, std::size_t y)
{
    auto at = (y * width + x) * 4;
    char text[7];
    std::snprintf(text, sizeof text, "%02x%02x%02x", static_cast<unsigned char>(pixels[at + 2]),
        static_cast<unsigned char>(pixels[at + 1]), static_cast<unsigned char>(pixels[at]));
    return text;
}

// [left, top, right, bottom) of the 4-connected area of the cursor's colour, in crop pixels.
std::array<std::size_t, 4> flood(
    const std::string& pixels, std::size_t width, std::size_t height, std::size_t x, std::size_t y)
{
    auto colour = colour_at(pixels, width, x, y);
    std::vector<bool> seen(width * height);
    std::vector<std::pair<std::size_t, std::size_t>> stack { { x, y } };
    std::array<std::size_t, 4> box { x, y, x + 1, y + 1 };
    seen[y * width + x] = true;
    while (!stack.empty()) {
        auto [cx, cy] = stack.back();
        stack.pop_back();
        box = { std::min(box[0], cx), std::min(box[1], cy), std::max(box[2], cx + 1),
            std::max(box[3], cy + 1) };
        auto visit = [&](std::size_t nx, std::size_t ny) {
            if (nx >= width || ny >= height || seen[ny * width + nx]
                || colour_at(pixels, width, nx, ny) != colour)
                return;
            seen[ny * width + nx] = true;
            stack.emplace_back(nx, ny);
        };
        visit(cx + 1, cy);
        visit(cx - 1, cy);
        visit(cx, cy + 1);
        visit(cx, cy - 1);
    }
    return box;
}

std::string recognise(const Json& header, const std::string& pixels)
{
    auto width = header.value("width", std::size_t(0));
    auto height = header.value("height", std::size_t(0));
    auto x = header.value("cursorX", std::size_t(0));
    auto y = header.value("cursorY", std::size_t(0));
    if (x >= width || y >= height)
        return R"({"ok":false,"error":"cursor outside the crop"})";
    auto table = read_json("colours.json");
    auto colour = colour_at(pixels, width, x, y);
    Json reply = Json::object();
    reply["ok"] = true;
    reply["matched"] = false;
    if (header.value("kind", std::string()) == "name") {
        auto titles = table.value("titles", Json::object());
        if (titles.contains(colour)) {
            reply["matched"] = true;
            reply["title"] = titles[colour];
            reply["stage"] = "title";
            reply["confidence"] = 0.95;
        }
        return base::json::to_text(reply);
    }
    auto items = table.value("items", Json::object());
    if (items.contains(colour)) {
        auto box = flood(pixels, width, height, x, y);
        reply["matched"] = true;
        reply["id"] = items[colour];
        reply["confidence"] = 0.97;
        reply["stage"] = "icon";
        reply["bounds"] = Json::array({ box[0], box[1], box[2], box[3] });
    }
    return base::json::to_text(reply);
}

std::string padded(std::size_t total)
{
    // {"ok":true,"matched":false,"diagnostics":"…"} plus the line feed makes `total` bytes.
    std::string head = R"({"ok":true,"matched":false,"diagnostics":")";
    std::string tail = R"("})";
    return head + std::string(total - 1 - head.size() - tail.size(), 'x') + tail;
}

constexpr std::string_view kStrayLine
    = R"({"ok":true,"matched":true,"id":"ffffffffffffffffffffffff","confidence":0.99,"bounds":[0,0,8,8]})";

// Writes `line` and, for the modes that do, the stray line after it.
void say_with_stray(std::string line, const std::string& mode)
{
    if (mode == "extraLine")
        return say(line + "\n" + std::string(kStrayLine));
    say(line);
    if (mode == "extraLineSoon") {
        sleep_ms(control_number("strayDelayMs", 20));
        say(std::string(kStrayLine));
    }
    if (mode == "repeatSoon") {
        sleep_ms(control_number("strayDelayMs", 20));
        say(line);
    }
    if (mode == "extraLineLater") {
        sleep_ms(100);
        say(std::string(kStrayLine));
        std::ofstream(g_cache / "stray-written") << "1";
    }
}

void answer(const std::string& mode, const Json& header, const std::string& pixels)
{
    if (mode == "late")
        sleep_ms(control_number("replyDelayMs", 1000));
    if (mode == "missing")
        wait_forever();
    if (mode == "line65536" || mode == "line65537")
        return say(padded(mode == "line65536" ? 65'536 : 65'537));
    if (mode == "invalidUtf8")
        return say("{\"ok\":true,\"title\":\"\xff\xfe\"}");
    if (mode == "nonJson")
        return say("engine says hello");
    if (mode == "badBounds")
        return say(R"({"ok":true,"matched":true,"id":"5447a9cd4bdc2dbd208b4567","bounds":[1,2,3]})");
    if (mode == "okFalse")
        return say(R"({"ok":false,"error":"Recognition failed."})");
    if (mode == "fixedBounds") {
        auto document = read_json(g_cache / "control.json");
        Json reply = { { "ok", true }, { "matched", true }, { "id", "5447a9cd4bdc2dbd208b4567" } };
        reply["bounds"] = document.value("bounds", Json());
        reply["targetBounds"] = document.value("targetBounds", Json());
        return say(base::json::to_text(reply));
    }
    if (mode == "arrayBomb") {
        std::string head = R"({"ok":true,"matched":false,"diagnostics":[)";
        std::string line = head + "[]";
        while (line.size() + 3 + 2 < 65'536)
            line += ",[]";
        return say(line + "]}");
    }
    if (mode == "memberBomb") {
        std::string line = R"({"ok":true,"matched":false,"diagnostics":{"0":0)";
        for (int key = 1; line.size() + 16 < 65'536; ++key)
            line += ",\"" + std::to_string(key) + "\":0";
        return say(line + "}}");
    }
    if (mode == "unknownId")
        return say(std::string(kStrayLine));
    if (mode == "strayBeforeReply") {
        say(std::string(kStrayLine));
        sleep_ms(control_number("strayDelayMs", 20));
        say(recognise(header, pixels));
        std::ofstream(g_cache / "stray-written") << "1";
        return;
    }
    if (mode == "lastLineUnended") {
        (void)base::write_all(1, recognise(header, pixels));
        _exit(0);
    }
    say_with_stray(recognise(header, pixels), mode);
}

}

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    char* end = nullptr;
    auto parent = static_cast<pid_t>(std::strtol(argv[1], &end, 10));
    if (!end || *end || parent <= 0)
        return 2;
    g_cache = argv[2];
    watch_parent(parent);

    auto ready = control("ready");
    if (ready == "late")
        sleep_ms(control_number("readyDelayMs", 1000));
    if (ready == "missing")
        wait_forever();
    if (ready == "protocol1.0")
        say(R"({"ready":true,"protocol":1.0})");
    else if (ready == "refuse")
        say(R"({"ready":false,"error":"Engine data is damaged."})");
    else
        say_with_stray(R"({"ready":true,"protocol":1})", ready);

    while (auto line = read_line()) {
        auto header = base::json::parse(*line);
        if (!header || !header->is_object())
            return 3;
        auto length = header->value("length", std::size_t(0));
        auto mode = control("reply");
        if (mode == "stopReading")
            wait_forever();
        if (mode == "closeOutput") {
            ::close(1);
            wait_forever();
        }
        std::string pixels;
        if (mode == "exitMidPayload") {
            read_exact(pixels, length / 2);
            _exit(4);
        }
        if (!read_exact(pixels, length))
            return 3;
        {
            std::ofstream log(g_cache / "requests.log", std::ios::app);
            log << *line << ' ' << base::sha256_hex(std::string_view(pixels)) << '\n';
        }
        answer(mode, *header, pixels);
    }
    return 0;
}
