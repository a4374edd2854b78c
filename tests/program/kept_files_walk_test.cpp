// Every file of the table in every hostile form, through the real program: one start per form
// with every walked file in that form at once, the commands that read and write each, and one
// oracle for all of them. A row the program does not yet meet in a form is listed once, in
// `open_pairs`, with its reason: it is run and reported, and fails the walk only with
// TOLLENBROOK_WALK_OPEN=1 (or when it has started to pass, so the list is kept true).

#include "base/kept_files.h"
#include "base/sha256.h"
#include "fake_client_control/test_ca.h"
#include "fake_feedback/server.h"
#include "fake_update_server/server.h"
#include "fake_wiki/wiki.h"
#include "loot_screen/loot_screen.h"
#include "program_fixture.h"
#include "quest_log_fixture/fixture.h"
#include "quest_media/quest_media.h"
#include "support/temp_folder.h"
#include "update_delta/update_delta.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace kept_walk {

namespace fs = std::filesystem;
using main_test::Child;
using main_test::Installation;
using nlohmann::json;
using namespace std::chrono_literals;

// The console must answer each command within this; a program that does not is killed, so the
// wait ends and the command is named.
constexpr auto kAnswerWithin = 10s;
// The most the peak resident size may pass an idle start's.
constexpr std::uint64_t kMostAboveIdle = 100ull * 1024 * 1024;

// Kills the program when an armed wait runs past its time.
class Watchdog {
public:
    explicit Watchdog(pid_t pid)
        : m_pid(pid)
        , m_thread([this] { run(); })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    void arm(const std::string& what)
    {
        std::lock_guard lock(m_mutex);
        m_what = what;
        m_deadline = std::chrono::steady_clock::now() + kAnswerWithin;
        m_armed = true;
        m_changed.notify_all();
    }
    void disarm()
    {
        std::lock_guard lock(m_mutex);
        m_armed = false;
    }
    std::string fired() const
    {
        std::lock_guard lock(m_mutex);
        return m_fired;
    }

private:
    void run()
    {
        std::unique_lock lock(m_mutex);
        while (!m_done) {
            if (!m_armed) {
                m_changed.wait(lock);
                continue;
            }
            if (m_changed.wait_until(lock, m_deadline) == std::cv_status::timeout && m_armed
                && std::chrono::steady_clock::now() >= m_deadline) {
                m_fired = m_what;
                m_armed = false;
                ::kill(m_pid, SIGKILL);
            }
        }
    }

    pid_t m_pid;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_done = false;
    bool m_armed = false;
    std::chrono::steady_clock::time_point m_deadline;
    std::string m_what;
    std::string m_fired;
    std::thread m_thread;
};

// The peak resident size of the process, from /proc.
std::uint64_t peak_resident(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:"))
            return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// A run of the program under the watchdog: every command answers in time or names itself.
struct ProgramRun {
    Child child;
    Watchdog watchdog;
    std::vector<std::string> late;
    // The command at which the program was found ended, with the end of what it printed.
    std::string ended;
    // What the update's install answered, and whether the program handed over to the installer
    // and ended (the install is the last command of a run).
    std::optional<json> installed;
    bool handed_over = false;

    explicit ProgramRun(const Installation& installation)
        : child(installation, {})
        , watchdog(child.pid())
    {
        auto state = ask("state", [&] { return child.state().dump(); });
        if (json::parse(state, nullptr, false).is_discarded() && late.empty()) {
            auto errors = child.errors();
            ended = "its start (" + errors.substr(errors.size() > 600 ? errors.size() - 600 : 0) + ")";
        }
    }
    std::string ask(const std::string& what, const std::function<std::string()>& command)
    {
        watchdog.arm(what);
        auto answer = command();
        watchdog.disarm();
        if (!watchdog.fired().empty() && late.empty())
            late.push_back(watchdog.fired());
        return answer;
    }
    json invoke(const std::string& command, const std::string& arguments)
    {
        if (!ended.empty() || !late.empty() || handed_over)
            return json();
        auto answer = json::parse(ask(command,
                                      [&] {
                                          child.send("invoke main " + command + " " + arguments);
                                          return child.read_line();
                                      }),
            nullptr, false);
        if (answer.is_discarded() && late.empty()) {
            auto errors = child.errors();
            ended = command + " (" + errors.substr(errors.size() > 600 ? errors.size() - 600 : 0) + ")";
        }
        return answer.is_discarded() ? json() : answer;
    }
    // The most resident bytes so far, with what was seen of a command that ended the program.
    std::uint64_t peak() const
    {
        return std::max(sampled_peak, child.pid() > 0 ? peak_resident(child.pid()) : 0);
    }
    // The peak taken while a command that ends the program runs: its process is gone once it has
    // answered, and what the test's own process held counts in the end status of a child forked
    // from it, so the peak is read from the running program every few milliseconds meanwhile.
    std::string sampling(const std::function<std::string()>& command)
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
        std::thread sampler([&] {
            std::unique_lock lock(mutex);
            while (!done) {
                sampled_peak = std::max(sampled_peak, peak_resident(child.pid()));
                changed.wait_for(lock, 20ms);
            }
        });
        auto answer = command();
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        changed.notify_all();
        sampler.join();
        return answer;
    }
    std::uint64_t sampled_peak = 0;
    void quit()
    {
        if (!late.empty() || !ended.empty() || handed_over)
            return;
        child.send("tray quit");
        (void)child.wait_at_most(main_test::kProgramWait);
    }
};

const std::string kTrader = "5a7c2eca46aef81a7ca2145d";

std::string uuid(int n)
{
    char text[40];
    std::snprintf(text, sizeof text, "0b3e6f59-1c44-4a1e-9b7a-6cde0a7d3f%02d", n);
    return text;
}

json price_rules()
{
    json rules = json::array();
    for (int n = 1; n <= 3; ++n)
        rules.push_back({ { "id", uuid(n) }, { "item", "5c0530ee86f774697952d95" + std::to_string(n) },
            { "name", "Item " + std::to_string(n) }, { "mode", "regular" }, { "target", 500 * n },
            { "direction", "below" }, { "enabled", true } });
    return rules;
}

json trader_rules()
{
    json rules = json::array();
    for (int n = 1; n <= 3; ++n)
        rules.push_back(
            { { "id", uuid(10 + n) }, { "trader", kTrader }, { "name", "Alarm " + std::to_string(n) },
                { "mode", "regular" }, { "leadSeconds", 300 }, { "repeat", 2 }, { "sound", false },
                { "enabled", false }, { "autoDisable", false }, { "cycle", 0 } });
    return rules;
}

// The screenshot the loot draft was read from, in the folder the program is pointed at.
const std::string kLootShot = "inventory.png";
const std::string kReviewerKey(64, 'c');
// Quests of the built-in catalogue: one the earlier start took, one the later start completed.
const std::string kEarlierQuest = "5936d90786f7742b1420ba5b";
const std::string kLaterQuest = "59674eb386f774539f14813a";

// A scan record of the review store, as its file holds it; the first has its image.
json review_record(int n)
{
    return { { "id", uuid(30 + n) }, { "number", n }, { "createdAt", 1'700'000'000'000 + n },
        { "version", "0.10.129" }, { "pipeline", 1 }, { "trigger", { { "source", "hotkey" } } },
        { "shortcut", "shift+click" }, { "mode", "regular" }, { "config", nullptr },
        { "imageState", n == 1 ? "ready" : "none" }, { "result", { { "state", "done" } } },
        { "annotation", { { "outcome", "unreviewed" } } } };
}

// The last 64 KiB of a regular file, however large it is; nothing for anything else.
std::string log_tail(const fs::path& path)
{
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(path, error)))
        return {};
    std::ifstream file(path, std::ios::binary);
    file.seekg(0, std::ios::end);
    auto size = static_cast<std::streamoff>(file.tellg());
    file.seekg(std::max<std::streamoff>(0, size - 65'536));
    std::string tail(
        static_cast<std::size_t>(std::min<std::streamoff>(std::max<std::streamoff>(size, 0), 65'536)), '\0');
    file.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    return file ? tail : std::string();
}

json loot_records()
{
    json records = json::array();
    for (int n = 1; n <= 3; ++n)
        records.push_back({ { "analysisVersion", 1 }, { "id", uuid(20 + n) }, { "at", 1'700'000'000'000 + n },
            { "mode", "regular" }, { "filename", "shot.png" }, { "items", json::array() }, { "expenses", 0 },
            { "cropRight", 0.55 } });
    return records;
}

// The ids of the entries a list answer holds.
std::set<std::string> ids_of(const json& list)
{
    std::set<std::string> ids;
    if (list.is_array()) {
        for (const auto& entry : list)
            if (entry.contains("id") && entry["id"].is_string())
                ids.insert(entry["id"].get<std::string>());
    }
    return ids;
}

// One walked file: where it is, the good content a run starts from, its content with one entry of
// a wrong type among good ones, and the commands that read and write it (none: the start does).
struct Walked {
    const base::kept::File* row;
    fs::path path;
    std::string good;
    std::string wrong_type;
    // The good entries the read answers (their ids); empty when entries are not counted.
    std::set<std::string> good_ids;
    std::function<json(ProgramRun&)> read;
    std::function<json(ProgramRun&)> write;
    // The ids a read must still answer when one entry among them is bad.
    std::set<std::string> surviving_ids;
    // Good files that go beside it in every form: the other entries of a folder of entries.
    std::map<fs::path, std::string> beside = {};
    // The write must answer in every form, damaged ones too: a file read only, one among others.
    bool answers_always = false;
    // The form arrives while the program runs, as a new file of a folder it watches: it is put in
    // place between the read and the write, not before the start.
    bool arrives = false;
    // A form of it ends the start, as the program checks it before anything else: it is walked in
    // a start of its own per form, which must refuse it within the bounds.
    bool own_start = false;
    // The forms it is placed in; empty: every one.
    std::set<std::string> forms = {};
};

struct Form {
    const char* name;
    // The file's content is damaged: the program cannot understand it.
    bool damaged;
    // Puts the file (or its temporary) in this form.
    std::function<void(const Walked&)> place;
    // Then, once the program has started (past the start's tidy), what stands at its temporary.
    std::function<void(const Walked&)> place_running = {};
};

// The pairs of row and form the program does not yet meet, with the reason. Each is still run;
// its failures are reported, not counted.
const std::map<std::pair<std::string, std::string>, std::string>& open_pairs()
{
    static const std::map<std::pair<std::string, std::string>, std::string> pairs = {};
    return pairs;
}

// The rows of the table the walk does not place, each with why and the tests that hold it
// instead. Every other row is walked; the walk fails on a row that is neither, or both.
const std::map<std::string_view, std::string_view>& not_walked()
{
    static const std::map<std::string_view, std::string_view> rows = {
        { base::kept::group_trust.path,
            "read only when a group peer connects, which needs a second program in a group "
            "(GroupTransport, ProtectedFile tests)" },
        { base::kept::scan_traces.path,
            "written by a scan, which needs the game's window on a display (ScannerProgram, Capture)" },
        { base::kept::scan_feedback_key.path,
            "read only by the scanner window's commands (a scan's feedback, its quota), and that window "
            "opens only for a scan, which needs the game's window on a display (ScannerFeedback client "
            "tests)" },
        { base::kept::update_downloads.path,
            "a folder: the files in it are walked in every form in the same start, and a form in its "
            "place would stand where they go" },
        { base::kept::ocr_runtime.path,
            "the text recognition's built-in files, unpacked by the first recognition of a run in a folder "
            "named by their digest: placed there (a cut library, one two bytes longer) and reached by a raid "
            "screenshot's reading in the same start, the recognition ran and the damaged library was still "
            "in place afterwards, with none of the runtime's other files beside it; until what loads it "
            "there is known, a walk of it would not say what it checks (GpuOcr runtime tests)" },
        { base::kept::scan_engine_cache.path,
            "the scan engine's own folder, never read by the program (ScannerProgram)" },
        { base::kept::web_view_data.path, "the desktop shell's web view cache, never read by the program" },
        { base::kept::single_instance.path,
            "a lock, never read; a form in its place is the single-instance test's (Program)" },
        { base::kept::tray_icon.path,
            "written by the desktop shell's tray, never read (Program on a display)" },
        { base::kept::group_self_test.path,
            "made new by each self-test in a folder of its own that goes with the process "
            "(SmokeTest.EveryPartPassesAndTheReportSaysSo, GroupWorker.SelfTestRoundTrip)" },
    };
    return rows;
}

std::string row_name(const Walked& walked) { return std::string(walked.row->path); }

void write_bytes(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string cap_of(const Walked& walked)
{
    auto cap = walked.row->cap;
    return std::to_string(cap == 0 || cap > 16 * base::kept::kMiB ? 16 * base::kept::kMiB : cap);
}

std::uint64_t filled_size(const Walked& walked)
{
    auto cap = walked.row->cap;
    return cap == 0 || cap > 16 * base::kept::kMiB ? 16 * base::kept::kMiB : cap;
}

// The first temporary of a row when its name is fixed.
std::optional<fs::path> fixed_temporary(const Walked& walked)
{
    auto first = walked.row->temporaries.substr(0, walked.row->temporaries.find(' '));
    if (first.empty() || first.find('<') != std::string_view::npos
        || first.find('*') != std::string_view::npos)
        return std::nullopt;
    auto name = first.substr(first.rfind('/') == std::string_view::npos ? 0 : first.rfind('/') + 1);
    return walked.path.parent_path() / std::string(name);
}

// Names of the temporaries of a row as a kill leaves them.
std::vector<fs::path> stale_temporaries(const Walked& walked)
{
    std::vector<fs::path> found;
    std::string_view list = walked.row->temporaries;
    while (!list.empty()) {
        auto space = list.find(' ');
        auto pattern = list.substr(0, space);
        list = space == std::string_view::npos ? std::string_view() : list.substr(space + 1);
        auto name = pattern.substr(pattern.rfind('/') == std::string_view::npos ? 0 : pattern.rfind('/') + 1);
        std::string example;
        for (std::size_t i = 0; i < name.size(); ++i) {
            if (name[i] == '<') {
                i = name.find('>', i);
                example += "4f7e2a10-9b3c-4d5e";
            } else if (name[i] == '*') {
                example += "-icon";
            } else {
                example.push_back(name[i]);
            }
        }
        found.push_back(walked.path.parent_path() / example);
    }
    return found;
}

// What of the row's temporaries is in its folder.
std::vector<fs::path> temporaries_left(const Walked& walked)
{
    std::vector<fs::path> left;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(walked.path.parent_path(), error)) {
        std::string_view list = walked.row->temporaries;
        auto name = entry.path().filename().string();
        while (!list.empty()) {
            auto space = list.find(' ');
            auto pattern = list.substr(0, space);
            list = space == std::string_view::npos ? std::string_view() : list.substr(space + 1);
            auto last
                = pattern.substr(pattern.rfind('/') == std::string_view::npos ? 0 : pattern.rfind('/') + 1);
            if (base::kept::matches(last, name))
                left.push_back(entry.path());
        }
    }
    return left;
}

// Whether the bytes are still in the file's folder: as the file, or as a copy kept aside.
bool bytes_kept(const Walked& walked, const std::string& bytes)
{
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(walked.path.parent_path(), error)) {
        if (!fs::is_regular_file(entry.symlink_status(error)) || entry.file_size(error) != bytes.size())
            continue;
        if (test_support::read_file(entry.path()).value_or("") == bytes)
            return true;
    }
    return false;
}

// Puts a file into a watched folder whole, as the game's own writes appear: made beside the folder
// by `place`, then moved in.
void arrive_at(const fs::path& path, const std::function<void(const fs::path&)>& place)
{
    auto staged = path.parent_path().parent_path() / "arriving" / path.filename();
    fs::create_directories(staged.parent_path());
    place(staged);
    fs::rename(staged, path);
}

// The raid reader's log line of the screenshot whose name holds `x`, once it is there; empty when
// it does not come.
std::string logged_reading(ProgramRun& run, const fs::path& log, int x)
{
    const auto mark = "_" + std::to_string(x) + ".5, 3.25";
    std::string line;
    (void)run.ask("the raid reader's log", [&] {
        (void)main_test::wait_for_files(
            { log.parent_path() },
            [&] {
                auto tail = log_tail(log);
                auto at = tail.find(mark);
                if (at == std::string::npos)
                    return false;
                auto begin = tail.rfind('\n', at);
                begin = begin == std::string::npos ? 0 : begin + 1;
                line = tail.substr(begin, tail.find('\n', at) - begin);
                return true;
            },
            kAnswerWithin - 2s);
        return line;
    });
    return line;
}

// The quest whose reference pictures are asked for, its page on the wiki and its one picture.
const std::string kQuestPage = "Debut";
const std::string kQuestPicture = "https://" + quest_media::WikiEndpoint().image_host
    + std::string(quest_media::kImagePathPrefix) + "a/ab/Debut_stash.png";

// The update the walk installs: the running version's installer kept for a delta, and a patch the
// offer lists for it that is not one, so that the install falls back to the whole installer and
// writes why.
const std::string kOffered = "0.10.130";
const std::string kBaseInstaller(4096, 'b');
const std::string kPatch = "not a patch of the installer";
const std::string kEarlierCopy = "Tollenbrook-0.10.100-setup";

// Installs the offered update, once a run. {"ok": the installer's record} when the program handed
// over to the installer and ended, so it is the last command of a run. {"refused": the line saying
// so} when the protected-file key is refused: the key is left as it is (what was protected under it
// is not given up on a guess), so no resume record can be written and the install stops before the
// hand-over with its error, the program running on. An error otherwise.
json install_update(ProgramRun& run, const fs::path& record, const fs::path& key)
{
    if (run.installed || !run.ended.empty() || !run.late.empty())
        return run.installed.value_or(json());
    std::string answer;
    std::optional<int> code;
    (void)run.ask("updater_install", [&] {
        run.child.send("invoke main updater_install {}");
        // The install's error, or, once the program has handed over and ends, whatever it answers.
        answer = run.sampling([&] { return run.child.read_line(); });
        auto parsed = json::parse(answer, nullptr, false);
        if (!parsed.is_object() || parsed.value("error", "") != "update.failed")
            code = run.child.wait_for(kAnswerWithin - 1s);
        return answer;
    });
    if (!run.late.empty())
        return *(run.installed = json());
    auto errors = run.child.errors();
    auto said = [&](std::string_view part) {
        auto at = errors.find(part);
        return at == std::string::npos
            ? std::string()
            : errors.substr(errors.rfind('\n', at) + 1, errors.find('\n', at) - errors.rfind('\n', at) - 1);
    };
    if (!code) {
        auto refusal = said(key.string() + " is refused");
        if (!refusal.empty())
            return *(run.installed = json { { "refused", refusal } });
        return *(run.installed
            = json { { "error", "the install failed: " + answer + " (" + said("updates:") + ")" } });
    }
    run.handed_over = true;
    if (*code != 0)
        return *(run.installed = json { { "error", "the program ended with " + std::to_string(*code) } });
    // The installer runs on by itself: its record is the sign that it was started.
    auto line = [&] { return test_support::read_file(record).value_or(""); };
    (void)main_test::wait_for_files(
        { record.parent_path() }, [&] { return line().ends_with("\n"); }, 5s);
    auto started = json::parse(line(), nullptr, false);
    if (!started.is_object())
        return *(run.installed = json { { "error", "the installer was not started" } });
    return *(run.installed = json { { "ok", started } });
}

std::vector<Form> forms()
{
    auto content = [](std::function<std::string(const Walked&)> make) {
        return [make](const Walked& walked) { write_bytes(walked.path, make(walked)); };
    };
    return {
        { "pipe", false,
            [](const Walked& w) {
                fs::create_directories(w.path.parent_path());
                ::mkfifo(w.path.c_str(), 0600);
            } },
        { "folder", false, [](const Walked& w) { fs::create_directories(w.path / "inside"); } },
        { "link to /dev/zero", false,
            [](const Walked& w) {
                fs::create_directories(w.path.parent_path());
                fs::create_symlink("/dev/zero", w.path);
            } },
        { "sparse 2 GiB", false,
            [](const Walked& w) {
                write_bytes(w.path, "");
                (void)::truncate(w.path.c_str(), 2ll * 1024 * 1024 * 1024);
            } },
        { "cap of tiny values", true, content([](const Walked& w) {
             std::string text = "[";
             auto size = filled_size(w);
             while (text.size() + 4 < size)
                 text += "{},";
             return text + "{}]";
         }) },
        { "deep nesting", true, content([](const Walked& w) {
             return std::string(std::min<std::uint64_t>(filled_size(w), 1'000'000), '[');
         }) },
        { "one string of the cap", true,
            content([](const Walked& w) { return "\"" + std::string(filled_size(w) - 2, 'a') + "\""; }) },
        { "invalid UTF-8", true, content([](const Walked& w) {
             auto text = w.good;
             auto quote = text.find('"');
             return quote == std::string::npos ? "\"\xff\xfe\"" : text.insert(quote + 1, "\xff\xfe");
         }) },
        { "lone surrogate", true, content([](const Walked& w) {
             auto text = w.good;
             auto quote = text.find('"');
             return quote == std::string::npos ? "\"\\ud800\"" : text.insert(quote + 1, "\\ud800");
         }) },
        { "one entry of a wrong type", true,
            content([](const Walked& w) { return w.wrong_type.empty() ? w.good : w.wrong_type; }) },
        { "cut in half", true, content([](const Walked& w) { return w.good.substr(0, w.good.size() / 2); }) },
        { "pipe at the temporary", false, [](const Walked& w) { write_bytes(w.path, w.good); },
            [](const Walked& w) {
                if (auto temporary = fixed_temporary(w))
                    ::mkfifo(temporary->c_str(), 0600);
            } },
        { "folder at the temporary", false, [](const Walked& w) { write_bytes(w.path, w.good); },
            [](const Walked& w) {
                if (auto temporary = fixed_temporary(w))
                    fs::create_directories(*temporary / "inside");
            } },
        { "stale temporaries", false,
            [](const Walked& w) {
                write_bytes(w.path, w.good);
                for (const auto& temporary : stale_temporaries(w))
                    write_bytes(temporary, "left by a kill");
            } },
    };
}

class KeptFilesWalk : public ::testing::Test {
protected:
    // The walked files of `installation`, with good content from a run of the program itself.
    std::vector<Walked> walked(const Installation& at)
    {
        auto roaming = at.roaming();
        auto local = at.local();
        auto entry = [&](const base::kept::File& row) {
            switch (row.root) {
            case base::kept::Root::config:
                return row.in(roaming);
            case base::kept::Root::data:
                return row.in(local);
            default:
                return row.in(at.temp / "data");
            }
        };
        // The good files are kept by their place in the home folder.
        auto text = [&](const fs::path& path) {
            auto place = path.lexically_relative(at.temp.path());
            return good.count(place) ? good[place] : "";
        };
        std::vector<Walked> files;
        auto add = [&](const base::kept::File& row, std::string wrong, std::function<json(ProgramRun&)> read,
                       std::function<json(ProgramRun&)> write, std::set<std::string> ids = {}) {
            auto path = entry(row);
            files.push_back(
                { &row, path, text(path), std::move(wrong), ids, std::move(read), std::move(write), ids });
        };

        auto prices = json::parse(text(entry(base::kept::price_alerts)), nullptr, false);
        auto wrong_prices = prices;
        // The good file holds the rules the good run's write kept; a rule whose target is a string
        // goes between them.
        if (wrong_prices.is_array() && !wrong_prices.empty() && wrong_prices[0].contains("rule")) {
            auto bad = wrong_prices[0];
            bad["rule"]["id"] = uuid(2);
            bad["rule"]["target"] = "500";
            wrong_prices.insert(wrong_prices.begin() + 1, bad);
        }
        add(
            base::kept::price_alerts, wrong_prices.dump(),
            [](ProgramRun& run) { return run.invoke("price_alerts_list", "{}"); },
            [](ProgramRun& run) {
                auto rules = price_rules();
                rules.erase(rules.begin() + 1);
                return run.invoke("price_alerts_save", json { { "rules", rules } }.dump());
            },
            { uuid(1), uuid(3) });

        auto alarms = trader_rules();
        auto wrong_alarms = alarms;
        wrong_alarms[1]["sent"] = 300;
        add(
            base::kept::trader_alarms, wrong_alarms.dump(),
            [](ProgramRun& run) { return run.invoke("trader_alerts_list", "{}"); },
            [](ProgramRun& run) {
                auto rules = trader_rules();
                rules.erase(rules.begin() + 1);
                return run.invoke("trader_alerts_save", json { { "rules", rules } }.dump());
            },
            { uuid(11), uuid(13) });

        auto records = loot_records();
        auto wrong_records = records;
        wrong_records[1]["at"] = "1";
        good[entry(base::kept::loot_history).lexically_relative(at.temp.path())] = records.dump();
        files.push_back({ &base::kept::loot_history, entry(base::kept::loot_history), records.dump(),
            wrong_records.dump(), {},
            [](ProgramRun& run) {
                auto snapshot = run.invoke("loot_snapshot", "{}");
                return snapshot.contains("ok") ? json { { "ok", snapshot["ok"]["history"] } } : snapshot;
            },
            [](ProgramRun& run) {
                return run.invoke("loot_delete", json { { "id", uuid(22) } }.dump());
            },
            { uuid(21), uuid(23) } });

        add(
            base::kept::settings, "", [](ProgramRun& run) { return run.invoke("get_snapshot", "{}"); },
            [](ProgramRun& run) {
                auto snapshot = run.invoke("get_snapshot", "{}");
                if (!snapshot.contains("ok"))
                    return snapshot;
                auto settings = snapshot["ok"]["settings"];
                settings["cleanup"] = !settings.value("cleanup", false);
                return run.invoke("save_settings",
                    json { { "settings", settings }, { "fields", json::array({ "cleanup" }) } }.dump());
            });
        add(base::kept::settings_backup, "", {}, {});
        for (const auto* row :
            { &base::kept::scanner_config, &base::kept::client_control, &base::kept::screenshot_arrivals,
                &base::kept::quest_log_folder, &base::kept::notification_log, &base::kept::installation_id,
                &base::kept::market_manual_refresh, &base::kept::obs_channel, &base::kept::group_session,
                &base::kept::update_resume, &base::kept::protected_key, &base::kept::notification_icon,
                &base::kept::desktop_entry })
            add(*row, "", {}, {});

        // The loot draft: one of an older analysis of the screenshot beside it, which a refresh
        // reads again and writes back.
        const auto shots = at.temp / "shots";
        auto point_at_shots = [shots](ProgramRun& run) {
            auto snapshot = run.invoke("get_snapshot", "{}");
            if (!snapshot.contains("ok") || snapshot["ok"]["settings"]["folder"] == shots.string())
                return snapshot;
            auto settings = snapshot["ok"]["settings"];
            settings["folder"] = shots.string();
            auto saved = run.invoke("save_settings",
                json { { "settings", settings }, { "fields", json::array({ "folder" }) } }.dump());
            if (!saved.contains("ok"))
                return saved;
            // The runtime thread takes the folder up in a pass of its own.
            auto followed = run.ask("followed", [&] { return run.child.wait_until_followed() ? "ok" : ""; });
            return followed == "ok" ? saved : json { { "error", "the folder was not taken up" } };
        };
        auto draft = loot_records()[0];
        draft["id"] = uuid(24);
        draft["filename"] = kLootShot;
        auto wrong_draft = draft;
        wrong_draft["at"] = "1";
        files.push_back({ &base::kept::loot_pending, entry(base::kept::loot_pending), draft.dump(),
            wrong_draft.dump(), {}, [](ProgramRun& run) { return run.invoke("loot_snapshot", "{}"); },
            [point_at_shots](ProgramRun& run) {
                auto pointed = point_at_shots(run);
                return pointed.contains("ok") ? run.invoke("loot_refresh_review", "{}") : pointed;
            } });

        // The raid reader's log: a screenshot that arrives is read, and the reading logged.
        auto log = entry(base::kept::raid_reader_log);
        add(base::kept::raid_reader_log, "", {},
            [point_at_shots, shots, log, next = 700](ProgramRun& run) mutable {
                auto pointed = point_at_shots(run);
                if (!pointed.contains("ok"))
                    return pointed;
                const auto x = "_" + std::to_string(++next) + ".5, 3.25";
                write_bytes(shots / main_test::screenshot_name(next), "png");
                auto logged = run.ask("the raid reader's log", [&] {
                    return main_test::wait_for_files(
                               { log.parent_path() },
                               [&] { return log_tail(log).find(x) != std::string::npos; }, kAnswerWithin - 2s)
                        ? "ok"
                        : "";
                });
                return logged == "ok"
                    ? pointed
                    : json { { "error", "the reading was not logged: " + log_tail(log).substr(0, 200) } };
            });
        add(base::kept::raid_reader_previous_log, "", {}, {});

        // Screenshots that arrive while the program tracks, one of them in the form: the reader
        // takes it, a later raid screenshot is still read, the arrivals are pruned past it, and
        // nothing of the user's goes, neither their own screenshots nor what is not one.
        const auto shot = main_test::screenshot_name;
        const std::map<fs::path, std::string> own
            = { { shots / shot(900), "mine" }, { shots / kLootShot, loot_shot } };
        auto track = [point_at_shots](ProgramRun& run) {
            auto pointed = point_at_shots(run);
            if (!pointed.contains("ok"))
                return pointed;
            auto started = run.invoke("set_running", R"({"running":true})");
            if (!started.contains("ok"))
                return started;
            auto followed = run.ask("followed", [&] { return run.child.wait_until_followed() ? "ok" : ""; });
            return followed == "ok" ? started : json { { "error", "the tracking was not taken up" } };
        };
        // A good screenshot that arrives, and its reading.
        auto raid_reading = [this, shots, log, shot](ProgramRun& run, int x) {
            arrive_at(shots / shot(x), [&](const fs::path& path) { write_bytes(path, loot_shot); });
            auto line = logged_reading(run, log, x);
            return line.find("\"reading\":{") != std::string::npos
                ? json { { "ok", true } }
                : json { { "error",
                    "the raid screenshot was not read: "
                        + (line.empty() ? log_tail(log).substr(0, 600) : line.substr(0, 300)) } };
        };
        auto arrival = shots / shot(800);
        files.push_back({ &base::kept::screenshots, arrival, loot_shot, "", {}, track,
            [shots, log, shot, own, arrival, raid_reading, arrivals = entry(base::kept::screenshot_arrivals)](
                ProgramRun& run) {
                std::error_code error;
                auto status = fs::symlink_status(arrival, error);
                if (fs::is_regular_file(status) && logged_reading(run, log, 800).empty())
                    return json { { "error", "the raid reader did not take the arrival" } };
                // What the reader cannot take is looked at in a pass of its own, before anything
                // newer arrives: passes come every 100 ms, and one that took it for a screenshot
                // writes it down as arrived.
                if (!fs::is_regular_file(status))
                    (void)main_test::wait_for_files(
                        { arrivals.parent_path() },
                        [&] {
                            return test_support::read_file(arrivals).value_or("").find("_800.5")
                                != std::string::npos;
                        },
                        300ms);
                for (int x = 801; x <= 810; ++x)
                    write_bytes(shots / shot(x), "png");
                if (auto read = raid_reading(run, 811); !read.contains("ok"))
                    return read;
                auto pruned = run.ask("pruning", [&] {
                    return main_test::wait_for_files(
                               { shots }, [&] { return !fs::exists(shots / shot(801)); }, kAnswerWithin - 2s)
                        ? "ok"
                        : "";
                });
                if (pruned != "ok")
                    return json { { "error", "the oldest arrivals were not pruned" } };
                for (const auto& [path, bytes] : own)
                    if (test_support::read_file(path).value_or("") != bytes)
                        return json { { "error", "the user's " + path.filename().string() + " is gone" } };
                if (!fs::is_regular_file(status) && !fs::exists(fs::symlink_status(arrival, error)))
                    return json { { "error", "what is not a screenshot was removed" } };
                // Stopped, and the watch taken up again, so that what arrives next is new.
                auto stopped = run.invoke("set_running", R"({"running":false})");
                auto followed
                    = run.ask("followed", [&] { return run.child.wait_until_followed() ? "ok" : ""; });
                return followed == "ok" ? stopped : json { { "error", "the stop was not taken up" } };
            },
            {}, own, true, true, false,
            { "pipe", "folder", "link to /dev/zero", "sparse 2 GiB", "cut in half", "invalid UTF-8" } });
        // The review store: three records, one image, its settings and the history of what was
        // imported from a legacy folder, where a record not yet imported waits.
        auto reviewer = [](ProgramRun& run) {
            return run.invoke("scanner_reviewer_connect", json { { "token", kReviewerKey } }.dump());
        };
        auto review_page = [reviewer](ProgramRun& run) {
            auto connected = reviewer(run);
            if (!connected.contains("ok"))
                return connected;
            auto page = run.invoke("scanner_review_list", R"({"outcome":"all","query":"","offset":0})");
            return page.contains("ok") ? json { { "ok", page["ok"]["records"] } } : page;
        };
        auto records_folder = entry(base::kept::review_records).parent_path();
        auto review_file = [&](int n) { return records_folder / (uuid(30 + n) + ".json"); };
        auto wrong_record = review_record(2);
        wrong_record["createdAt"] = "1";
        files.push_back({ &base::kept::review_records, review_file(2), review_record(2).dump(2),
            wrong_record.dump(2), {}, review_page,
            [reviewer](ProgramRun& run) {
                auto connected = reviewer(run);
                if (!connected.contains("ok"))
                    return connected;
                return run.invoke("scanner_review_label",
                    json { { "id", uuid(31) }, { "annotation", { { "outcome", "correct" } } } }.dump());
            },
            { uuid(31), uuid(33) },
            { { review_file(1), review_record(1).dump(2) }, { review_file(3), review_record(3).dump(2) } } });
        auto image = entry(base::kept::review_images).parent_path() / (uuid(31) + ".png");
        files.push_back({ &base::kept::review_images, image, fake_feedback::Server::png_like(256), "", {},
            [reviewer](ProgramRun& run) {
                auto connected = reviewer(run);
                return connected.contains("ok")
                    ? run.invoke("scanner_review_image", json { { "id", uuid(31) } }.dump())
                    : connected;
            },
            {}, {}, { { review_file(1), review_record(1).dump(2) } } });
        add(base::kept::review_settings, "", review_page, [reviewer](ProgramRun& run) {
            auto connected = reviewer(run);
            return connected.contains("ok") ? run.invoke("scanner_review_recording", R"({"enabled":false})")
                                            : connected;
        });
        // The history names a record imported before; the legacy record beside it is new, so the
        // opening of the store imports it and writes the history.
        auto legacy_folder = entry(base::kept::legacy_review_records).parent_path();
        auto legacy = review_record(5);
        files.push_back({ &base::kept::review_history, entry(base::kept::review_history),
            json::array({ uuid(34) }).dump(), "", {}, review_page, review_page, {},
            { { legacy_folder / (uuid(35) + ".json"), legacy.dump(2) } } });
        files.push_back({ &base::kept::legacy_review_records, legacy_folder / (uuid(36) + ".json"),
            review_record(6).dump(2), "", {}, review_page, {} });

        // A market table the program fetched a moment ago, read when its mode is asked for.
        auto now = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch())
                       .count();
        auto table = base::kept::market_prices.in(roaming).parent_path() / "pve.json";
        files.push_back({ &base::kept::market_prices, table,
            json { { "version", 1 }, { "fetchedAt", now - 10 }, { "expiresAt", now + 3'000 },
                { "directRetry", now + 3'000 }, { "quotes", json::array() } }
                .dump(),
            "", {}, [](ProgramRun& run) { return run.invoke("market_snapshot", R"({"mode":"pve"})"); }, {} });

        // A game's log among the logs of its last two starts, found in the default Wine prefix, and
        // Steam's library list beside it: the quests are retrieved in every form of either, and the
        // quest the later start completed is still reported.
        auto quests = [](ProgramRun& run) {
            auto report = run.invoke("retrieve_quests", "{}");
            if (!report.contains("ok"))
                return report;
            for (const auto& mode : report["ok"].value("modes", json::array()))
                if (mode.value("completed", json::array()).dump().find(kLaterQuest) != std::string::npos)
                    return report;
            return json { { "error",
                "the later start's quest is not reported: " + report.dump().substr(0, 200) } };
        };
        files.push_back(
            { &base::kept::game_logs, game_log_path(at), game_log, "", {}, {}, quests, {}, {}, true });
        files.push_back(
            { &base::kept::steam_libraries, at.temp / "home/.steam/steam/steamapps/libraryfolders.vdf",
                "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + (at.temp / "library").string()
                    + "\"\n\t}\n}\n",
                "", {}, {}, quests, {}, {}, true });

        // The update downloads the start tidies: the offer the checkpoints were made for, a
        // checkpoint of it and an installer kept for a delta, all of a version newer than this one.
        auto downloads = entry(base::kept::update_downloads);
        const std::string digest(64, 'a');
        for (auto [row, path, bytes] :
            { std::tuple { &base::kept::update_checkpoint_offer, entry(base::kept::update_checkpoint_offer),
                  std::string("0.10.130") },
                std::tuple {
                    &base::kept::update_chunks, downloads / digest / "0000.part", std::string(4096, 'c') },
                std::tuple { &base::kept::update_installers, downloads / "bases" / "0.10.130.msi",
                    std::string(4096, 'm') } })
            files.push_back({ row, path, bytes, "", {}, {}, {} });

        // The reference pictures of a quest, kept from the wiki: read when they are asked for again,
        // fetched again and rewritten when what is kept is not understood.
        auto pictures = local / "quest-reference" / quest_media::cache_file_name(kEarlierQuest);
        auto gallery = [](ProgramRun& run) {
            auto media = run.invoke("quest_reference_media", json { { "id", kEarlierQuest } }.dump());
            return media.contains("ok") && media["ok"].dump().find(kQuestPicture) != std::string::npos
                ? media
                : json { { "error",
                    "the quest's pictures are not answered: " + media.dump().substr(0, 200) } };
        };
        files.push_back(
            { &base::kept::quest_reference, pictures, text(pictures), "", {}, {}, gallery, {}, {}, true });

        // The update's install, the last command of a run: it falls back from the patch to the whole
        // installer and says why, logs the transfer, and hands its copy to the installer; the copy
        // of an older version an earlier install left is pruned by the start.
        const auto record = at.temp / "installer.jsonl";
        const auto key = base::kept::protected_key.in(local);
        auto installs = [record, key](std::function<json(const json&)> check) {
            return [record, key, check](ProgramRun& run) {
                auto installed = install_update(run, record, key);
                return installed.contains("error") || installed.is_null() ? installed : check(installed);
            };
        };
        auto holds = [](const fs::path& path, const std::string& part) {
            return [path, part](const json&) {
                auto tail = log_tail(path);
                return tail.find(part) != std::string::npos
                    ? json { { "ok", true } }
                    : json { { "error",
                        path.filename().string() + " does not hold " + part + ": " + tail.substr(0, 200) } };
            };
        };
        auto fallback = local / "diagnostics" / "update-delta-fallback.json";
        files.push_back({ &base::kept::update_diagnostics, fallback, text(fallback), "", {}, {},
            installs(holds(fallback, "\"fullFallback\":true")) });
        auto transfers = entry(base::kept::update_transfer_log);
        files.push_back({ &base::kept::update_transfer_log, transfers, text(transfers), "", {}, {},
            installs(holds(transfers, "\"phase\":\"verified\"")) });
        files.push_back(
            { &base::kept::installer_copy, at.temp / "tmp" / "tollenbrook-update-earlier" / kEarlierCopy,
                "an earlier version's installer", "", {}, {}, installs([this](const json& installed) {
                    if (installed.contains("refused"))
                        return json { { "ok", installed["refused"] } };
                    auto started = installed["ok"];
                    auto program = started.value("program", std::string());
                    return fs::path(program).filename() == update_delta::installer_copy_name(kOffered)
                            && test_support::read_file(program) == installer
                        ? json { { "ok", true } }
                        : json { { "error", "the installer ran from another file: " + started.dump() } };
                }) });

        // The program's own UI pack, checked before anything else is read: what is not a file, a
        // file of the wrong size; every content form is a file that differs from the signed one.
        auto pack = at.program.parent_path() / "interface.tbpak";
        files.push_back({ &base::kept::ui_packs, pack, test_support::read_file(pack).value_or(""), "", {}, {},
            {}, {}, {}, false, false, true,
            { "pipe", "folder", "link to /dev/zero", "sparse 2 GiB", "cut in half" } });
        return files;
    }

    std::map<fs::path, std::string> good;

    using Faults = std::map<std::string, std::vector<std::string>>;

    // One start with the files named by `rows` in `form`, and a restart: what each file's oracle
    // found. A fault of the whole run (a late answer, an end, the peak) is each file's.
    Faults run_group(const Form& form, const std::set<std::string>& rows)
    {
        Installation installation;
        prepare(installation);
        auto files = walked(installation);
        std::erase_if(files, [&](const Walked& walked) {
            return !rows.count(row_name(walked)) || walked.own_start
                || (!walked.forms.empty() && !walked.forms.count(form.name));
        });
        std::map<std::string, std::string> placed;
        for (const auto& walked : files) {
            for (const auto& [path, bytes] : walked.beside)
                write_bytes(path, bytes);
            if (walked.arrives)
                continue;
            form.place(walked);
            std::error_code error;
            if (fs::is_regular_file(fs::symlink_status(walked.path, error))
                && fs::file_size(walked.path, error) <= 64 * base::kept::kMiB)
                placed[row_name(walked)] = test_support::read_file(walked.path).value_or("");
        }
        std::map<std::string, std::vector<std::string>> faults;
        {
            ProgramRun run(installation);
            if (form.place_running)
                for (const auto& walked : files)
                    form.place_running(walked);
            for (auto& walked : files) {
                auto& fault = faults[row_name(walked)];
                json read = walked.read ? walked.read(run) : json();
                if (walked.arrives)
                    arrive_at(walked.path, [&](const fs::path& path) {
                        auto staged = walked;
                        staged.path = path;
                        form.place(staged);
                    });
                if (!walked.surviving_ids.empty() && std::string(form.name) == "one entry of a wrong type") {
                    auto ids = ids_of(read.value("ok", json()));
                    for (const auto& id : walked.surviving_ids)
                        if (!ids.count(id))
                            fault.push_back(
                                "the good entry " + id + " is not listed: " + read.dump().substr(0, 200));
                }
                if (walked.write) {
                    auto written = walked.write(run);
                    // A log is written to whatever its old lines hold.
                    bool must_write = !form.damaged || walked.row->bad == base::kept::BadEntry::not_read
                        || walked.answers_always;
                    if (must_write && !written.contains("ok"))
                        fault.push_back("the write failed: " + written.dump().substr(0, 200));
                }
            }
            auto peak = run.peak();
            if (run.late.empty() && peak > idle_peak + kMostAboveIdle)
                for (auto& [name, fault] : faults)
                    fault.push_back("peak " + std::to_string(peak >> 20) + " MiB against an idle start's "
                        + std::to_string(idle_peak >> 20) + " MiB");
            run.quit();
            auto errors = run.child.errors();
            for (const auto& walked : files) {
                auto& fault = faults[row_name(walked)];
                if (!run.late.empty())
                    fault.push_back("no answer within 10 s to " + run.late.front());
                if (!run.ended.empty())
                    fault.push_back("the program ended at " + run.ended);
                bool user_data = walked.row->bad == base::kept::BadEntry::entry_dropped
                    || walked.row->bad == base::kept::BadEntry::file_set_aside;
                if (form.damaged && user_data && walked.write && !walked.arrives
                    && placed[row_name(walked)] != walked.good) {
                    if (!bytes_kept(walked, placed[row_name(walked)]))
                        fault.push_back("the file it did not understand was not kept aside");
                    if (errors.find(walked.path.filename().string()) == std::string::npos)
                        fault.push_back("no line names it");
                }
            }
        }
        {
            // A restart: the start's tidy leaves no temporary of any file.
            ProgramRun again(installation);
            again.quit();
            for (const auto& walked : files) {
                auto left = temporaries_left(walked);
                if (!left.empty())
                    faults[row_name(walked)].push_back(
                        "after a restart " + left.front().filename().string() + " is left");
                if (!again.late.empty())
                    faults[row_name(walked)].push_back("no answer within 10 s after a restart");
                if (!again.ended.empty())
                    faults[row_name(walked)].push_back("after a restart the program ended at " + again.ended);
            }
        }
        return faults;
    }

    // Whether a fault is one of the whole run, which a run of one file names the file of.
    static bool whole_run(const std::string& fault)
    {
        return fault.starts_with("no answer") || fault.starts_with("the program ended")
            || fault.starts_with("peak ") || fault.starts_with("after a restart the program");
    }

    // The group's faults, with those of the whole run taken to runs of one file each, so that each
    // names its own file.
    Faults run_form(const Form& form, const std::set<std::string>& rows)
    {
        if (rows.empty())
            return {};
        auto faults = run_group(form, rows);
        bool shared = false;
        for (const auto& [name, fault] : faults)
            shared = shared || std::any_of(fault.begin(), fault.end(), whole_run);
        if (!shared || rows.size() == 1)
            return faults;
        for (const auto& name : rows)
            faults[name] = run_group(form, { name })[name];
        return faults;
    }

    // A start with a file the program checks before anything else in `form`: it must refuse it
    // with its message and its failure status within the time and memory bounds, having read or
    // written no state file. A form that leaves the file good is not started.
    std::vector<std::string> run_alone(const Form& form, const base::kept::File& row)
    {
        Installation installation;
        installation.write_packs();
        auto files = walked(installation);
        auto file = std::find_if(files.begin(), files.end(), [&](const Walked& w) { return w.row == &row; });
        std::error_code error;
        fs::remove(file->path, error);
        form.place(*file);
        if (fs::is_regular_file(fs::symlink_status(file->path, error))
            && test_support::read_file(file->path).value_or("") == file->good)
            return {};
        std::vector<std::string> faults;
        Child child(installation, {});
        std::uint64_t peak = 0;
        std::optional<int> status;
        const auto deadline = std::chrono::steady_clock::now() + kAnswerWithin;
        while (!status && std::chrono::steady_clock::now() < deadline) {
            peak = std::max(peak, peak_resident(child.pid()));
            status = child.wait_for(20ms);
        }
        auto errors = child.errors();
        if (!status)
            faults.push_back("no answer within 10 s to its start");
        else if (*status != 2
            || errors.find("Application UI package could not be verified: ") == std::string::npos
            || errors.find("Please reinstall the latest Tollenbrook version.") == std::string::npos)
            faults.push_back("the start ended with " + std::to_string(*status)
                + " without refusing it: " + errors.substr(errors.size() > 300 ? errors.size() - 300 : 0));
        if (peak > idle_peak + kMostAboveIdle)
            faults.push_back("peak " + std::to_string(peak >> 20) + " MiB against an idle start's "
                + std::to_string(idle_peak >> 20) + " MiB");
        if (fs::exists(installation.roaming()) || fs::exists(installation.local()))
            faults.push_back("a state folder was made before the packs were checked");
        return faults;
    }

    std::uint64_t idle_peak = 0;

    // The reviewers' service the review store's commands need, on this machine, and the
    // screenshot the loot draft was read from.
    test_support::TempFolder peers;
    std::unique_ptr<fake_feedback::Server> feedback;
    std::unique_ptr<fake_update_server::Server> updates;
    std::unique_ptr<fake_wiki::Wiki> wiki;
    std::vector<std::string> peer_environment;
    std::string loot_shot;
    std::string installer;

    void start_peers()
    {
        auto certificates = fake_client_control::make_test_ca(peers.path() / "feedback-ca.pem");
        ASSERT_TRUE(certificates) << certificates.error();
        auto server = fake_feedback::Server::start(*certificates, {});
        ASSERT_TRUE(server) << server.error();
        feedback = std::move(*server);
        feedback->add_reviewer_key(kReviewerKey);
        auto update_server = fake_update_server::Server::start(*certificates);
        ASSERT_TRUE(update_server) << update_server.error();
        updates = std::move(*update_server);
        installer = test_support::read_file(TB_TEST_INSTALLER).value();
        const auto patch = "/" + kOffered + ".patch";
        json delta = { { "algorithm", update_delta::kDeltaAlgorithm }, { "fromVersion", "0.10.129" },
            { "toVersion", kOffered }, { "baseSha256", base::sha256_hex(kBaseInstaller) },
            { "targetSha256", base::sha256_hex(installer) }, { "targetSize", installer.size() },
            { "url", updates->origin() + patch }, { "sha256", base::sha256_hex(kPatch) },
            { "size", kPatch.size() } };
        json manifest = { { "version", kOffered }, { "url", updates->origin() + "/Tollenbrook.msi" },
            { "signature", main_test::signed_release(installer, kOffered) },
            { "integrity", { { "size", installer.size() } } }, { "deltas", json::array({ delta }) } };
        updates->set_file("/latest.json", manifest.dump());
        updates->set_file(patch, kPatch);
        updates->set_file("/Tollenbrook.msi", installer, "\"v130\"");
        peer_environment = { "TOLLENBROOK_TEST_FEEDBACK_SERVICE=" + feedback->base(),
            "TOLLENBROOK_TEST_FEEDBACK_CA=" + certificates->ca_file.string(),
            "TOLLENBROOK_TEST_UPDATE_ENDPOINT=" + updates->origin() + "/latest.json",
            "TOLLENBROOK_TEST_UPDATE_CA=" + certificates->ca_file.string() };
        // The wiki under its real names, reached on this machine.
        const quest_media::WikiEndpoint real;
        auto wiki_server = fake_wiki::Wiki::start(peers.path(), { real.wiki_host, real.image_host });
        ASSERT_TRUE(wiki_server) << wiki_server.error();
        wiki = std::move(*wiki_server);
        wiki->set_page(kQuestPage,
            R"(<ul class="gallery"><li class="gallerybox"><div class="thumb"><img src=")" + kQuestPicture
                + R"(" alt="x"></div><div class="gallerytext"><p>The stash</p></div></li></ul>)");
        std::string connect_to;
        for (const auto& entry : wiki->connect_to())
            connect_to += (connect_to.empty() ? "" : ",") + entry;
        const std::string direct = "127.0.0.1," + real.wiki_host + "," + real.image_host;
        for (const auto& variable :
            { "TOLLENBROOK_TEST_WIKI_CA=" + wiki->ca_file(), "TOLLENBROOK_TEST_WIKI_CONNECT_TO=" + connect_to,
                "no_proxy=" + direct, "NO_PROXY=" + direct })
            peer_environment.push_back(variable);
        // The analysis is only the road to the draft here: the smallest screen it reads.
        auto fixtures = loot_screen::fixtures(1280, 720);
        ASSERT_FALSE(fixtures.empty());
        auto png = peers.path() / kLootShot;
        ASSERT_TRUE(raid_screen::write_png(png, loot_screen::render(fixtures.front().screen)));
        loot_shot = test_support::read_file(png).value_or("");
    }

    // The game's logs folder, in the default Wine prefix's drive, where the program looks without
    // being pointed at it.
    static fs::path game_logs_folder(const Installation& at)
    {
        return at.temp / "home/.wine/dosdevices/c:/EFT/Logs";
    }
    // The walked log: the notifications of the earlier start.
    static fs::path game_log_path(const Installation& at)
    {
        auto folder = quest_log_fixture::folder_name(quest_log_fixture::FolderOptions().start);
        return game_logs_folder(at) / folder / (folder.substr(4) + " notifications.log");
    }
    std::string game_log;

    void prepare(Installation& installation)
    {
        installation.extra = peer_environment;
        // The temporary folder, where the installer's copy goes, and the installer's record.
        fs::create_directories(installation.temp / "tmp");
        installation.extra.push_back("TMPDIR=" + (installation.temp / "tmp").string());
        installation.extra.push_back(
            "TOLLENBROOK_TEST_INSTALLER_RECORD=" + (installation.temp / "installer.jsonl").string());
        write_bytes(
            base::kept::update_downloads.in(installation.local()) / "bases" / "0.10.129.msi", kBaseInstaller);
        installation.write_packs();
        write_bytes(installation.temp / "shots" / kLootShot, loot_shot);
        // The logs of two starts of one profile, without the walked log: the walk puts it in place.
        namespace fixture = quest_log_fixture;
        const auto profile = fixture::hex_id(1);
        fixture::FolderOptions earlier, later;
        later.start = earlier.start + 86'400;
        fixture::write_folder(game_logs_folder(installation) / fixture::folder_name(earlier.start),
            { { "Regular", profile, "1234567", { { kEarlierQuest, 10 } } } }, earlier);
        fixture::write_folder(game_logs_folder(installation) / fixture::folder_name(later.start),
            { { "Regular", profile, "1234567", { { kLaterQuest, 12 } } } }, later);
        game_log = test_support::read_file(game_log_path(installation)).value_or("");
        fs::remove(game_log_path(installation));
    }
};

TEST_F(KeptFilesWalk, EveryFileInEveryHostileForm)
{
    // The idle start: the good files, made by the program itself, and its peak while it reads and
    // writes them as the walk will.
    {
        Installation names;
        std::set<std::string> walked_rows;
        for (const auto& walked : walked(names))
            walked_rows.insert(row_name(walked));
        for (const auto* row : base::kept::all()) {
            bool walks = walked_rows.count(std::string(row->path)) != 0;
            bool listed = not_walked().count(row->path) != 0;
            EXPECT_NE(walks, listed) << row->path
                                     << (walks ? " is walked and listed as not walked"
                                               : " is neither walked nor listed as not walked");
        }
    }
    start_peers();
    ASSERT_FALSE(HasFatalFailure());
    {
        Installation installation;
        prepare(installation);
        // The files the walk writes itself, so that the idle start does the same work.
        for (const auto& walked : walked(installation)) {
            if (walked.good.empty() || fs::exists(fs::symlink_status(walked.path)))
                continue;
            for (const auto& [path, bytes] : walked.beside)
                write_bytes(path, bytes);
            if (!walked.arrives)
                write_bytes(walked.path, walked.good);
        }
        ProgramRun run(installation);
        auto rules = run.invoke("price_alerts_save", json { { "rules", price_rules() } }.dump());
        ASSERT_TRUE(rules.contains("ok")) << rules.dump() << run.child.errors();
        auto alarms = run.invoke("trader_alerts_save", json { { "rules", trader_rules() } }.dump());
        ASSERT_TRUE(alarms.contains("ok")) << alarms.dump() << run.child.errors();
        for (auto& walked : walked(installation)) {
            if (walked.read)
                (void)walked.read(run);
            if (walked.arrives)
                arrive_at(walked.path, [&](const fs::path& path) { write_bytes(path, walked.good); });
            if (walked.write) {
                auto written = walked.write(run);
                // The quests are found from the logs alone, and the update is installed.
                if (walked.row == &base::kept::game_logs || walked.row == &base::kept::quest_reference
                    || walked.row == &base::kept::update_diagnostics
                    || walked.row == &base::kept::update_transfer_log
                    || walked.row == &base::kept::installer_copy || walked.row == &base::kept::screenshots) {
                    EXPECT_TRUE(written.contains("ok")) << written.dump() << run.child.errors();
                }
            }
        }
        idle_peak = run.peak();
        run.quit();
        // The good start reached every write the walk drives: the draft read again, the reading
        // logged, the label, and the legacy record imported.
        auto file = [&](const fs::path& path) {
            return json::parse(test_support::read_file(path).value_or(""), nullptr, false);
        };
        auto review = installation.temp / "data" / "tollenbrook" / "scanner-review" / "v1";
        EXPECT_NE(file(base::kept::loot_pending.in(installation.roaming())).value("analysisVersion", 1), 1)
            << run.child.errors();
        EXPECT_NE(log_tail(base::kept::raid_reader_log.in(installation.local())), "") << run.child.errors();
        EXPECT_EQ(file(review / "records" / (uuid(31) + ".json"))["annotation"]["outcome"], "correct");
        auto imported = file(review / "legacy-imported.json");
        EXPECT_TRUE(
            imported.is_array() && std::find(imported.begin(), imported.end(), uuid(35)) != imported.end())
            << imported.dump();
        for (const auto* row : base::kept::all()) {
            auto path = row->root == base::kept::Root::config ? row->in(installation.roaming())
                : row->root == base::kept::Root::data         ? row->in(installation.local())
                                                              : row->in(installation.temp / "data");
            if (fs::is_regular_file(path))
                good[path.lexically_relative(installation.temp.path())]
                    = test_support::read_file(path).value_or("");
        }
        // The resume record the install left is not placed: a start that resumes tracking from it
        // is the update test's.
        good.erase(base::kept::update_resume.in(installation.roaming())
                       .lexically_relative(installation.temp.path()));
        // The diagnostic the install wrote and the quest's pictures, whose names the program chooses.
        std::error_code no_folder;
        for (const auto& entry : fs::directory_iterator(installation.local() / "diagnostics", no_folder))
            good[entry.path().lexically_relative(installation.temp.path())]
                = test_support::read_file(entry.path()).value_or("");
        for (const auto& entry : fs::directory_iterator(installation.local() / "quest-reference", no_folder))
            good[entry.path().lexically_relative(installation.temp.path())]
                = test_support::read_file(entry.path()).value_or("");
        ASSERT_TRUE(good.count(
            base::kept::price_alerts.in(installation.roaming()).lexically_relative(installation.temp.path())))
            << run.child.errors();
        ASSERT_TRUE(good.count(
            base::kept::settings.in(installation.roaming()).lexically_relative(installation.temp.path())))
            << run.child.errors();
    }
    ASSERT_GT(idle_peak, 0u);
    const bool all = std::getenv("TOLLENBROOK_WALK_OPEN") != nullptr;

    std::vector<std::string> failures, open_failures, now_passing;
    // TOLLENBROOK_WALK_FORMS="pipe,folder" walks only the forms it names.
    const char* only = std::getenv("TOLLENBROOK_WALK_FORMS");
    for (const auto& form : forms()) {
        if (only
            && ("," + std::string(only) + ",").find("," + std::string(form.name) + ",") == std::string::npos)
            continue;
        std::fprintf(stderr, "walk: %s\n", form.name);
        std::set<std::string> known, open;
        {
            Installation names;
            for (const auto& walked : walked(names))
                if (!walked.own_start)
                    (open_pairs().count({ row_name(walked), form.name }) ? open : known)
                        .insert(row_name(walked));
        }
        auto faults = run_form(form, known);
        // The pairs still open run together; with TOLLENBROOK_WALK_OPEN each names its file.
        auto open_faults = all ? run_form(form, open) : open.empty() ? Faults() : run_group(form, open);
        bool open_group_clean = true;
        for (const auto& [name, fault] : open_faults)
            open_group_clean = open_group_clean && fault.empty();
        if (!all && !open.empty() && open_group_clean)
            now_passing.push_back(std::string("every open file as ") + form.name);
        faults.insert(open_faults.begin(), open_faults.end());
        {
            Installation names;
            for (const auto& walked : walked(names))
                if (walked.own_start && walked.forms.count(form.name))
                    faults[row_name(walked)] = run_alone(form, *walked.row);
        }
        for (const auto& [name, fault] : faults) {
            auto key = std::make_pair(name, std::string(form.name));
            bool open = open_pairs().count(key) != 0;
            std::string line = name + " as " + form.name + ": ";
            for (const auto& what : fault)
                line += what + "; ";
            if (fault.empty()) {
                if (open && all)
                    now_passing.push_back(name + " as " + form.name);
            } else if (open && !all) {
                open_failures.push_back(line + "(open: " + open_pairs().at(key) + ")");
            } else {
                failures.push_back(line);
            }
        }
    }
    for (const auto& line : open_failures)
        std::fprintf(stderr, "open: %s\n", line.c_str());
    std::string report;
    for (const auto& line : failures)
        report += line + "\n";
    EXPECT_TRUE(failures.empty()) << report;
    EXPECT_TRUE(now_passing.empty()) << "passes now, take it off the open list: " << now_passing.front();
}

}
