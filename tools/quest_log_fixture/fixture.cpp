#include "quest_log_fixture/fixture.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <stdexcept>

namespace quest_log_fixture {

namespace fs = std::filesystem;

namespace {

    constexpr const char* kVersion = "0.14.6.0.29862";

    std::string date_part(std::int64_t seconds, const char* format)
    {
        std::time_t t = static_cast<std::time_t>(seconds);
        std::tm parts {};
        gmtime_r(&t, &parts);
        char buffer[64];
        std::strftime(buffer, sizeof buffer, format, &parts);
        return buffer;
    }

    class LogWriter {
    public:
        LogWriter(const fs::path& path, std::int64_t start)
            : m_out(path, std::ios::binary)
            , m_seconds(start)
        {
            if (!m_out)
                throw std::runtime_error("cannot write " + path.string());
        }

        std::string next_stamp()
        {
            ++m_seconds;
            m_millis = (m_millis + 137) % 1000;
            return stamp(m_seconds, m_millis);
        }

        void line(const std::string& level, const std::string& channel, const std::string& text)
        {
            m_out << next_stamp() << '|' << kVersion << '|' << level << '|' << channel << '|' << text
                  << "\r\n";
        }

        void raw(const std::string& text) { m_out << text; }

        void filler(std::uint64_t bytes)
        {
            static const char* const kLines[] = {
                "Loading bundle assets/content/items/barter/item_barter_electr_gphonex.bundle",
                "Assert: UnityEngine.AudioClip is null in soundbank prefab",
                "NetworkGameSession: ping 42 ms, loss 0.0 %",
                "TRACE-NetworkGameCreate profileStatus: 'Busy' response: 'Ok'",
                "GC collect: 128 MB before, 96 MB after",
            };
            std::uint64_t written = 0;
            unsigned index = 0;
            while (written < bytes) {
                std::string text = kLines[index++ % 5];
                line("Info", "application", text);
                written += text.size() + 48;
            }
        }

        std::int64_t seconds() const { return m_seconds; }
        void skip_to(std::int64_t seconds) { m_seconds = std::max(m_seconds, seconds); }

    private:
        std::ofstream m_out;
        std::int64_t m_seconds;
        int m_millis = 0;
    };

    std::string notification(const QuestEvent& event, std::uint64_t serial)
    {
        const char* suffix = event.type == 12 ? "successMessageText"
            : event.type == 11                ? "failMessageText"
                                              : "description";
        return "{\n  \"type\": \"new_message\",\n  \"eventId\": \"" + hex_id(serial)
            + "\",\n  \"dialogId\": \"" + hex_id(serial + 1) + "\",\n  \"message\": {\n    \"_id\": \""
            + hex_id(serial + 2) + "\",\n    \"uid\": \"" + hex_id(serial + 3)
            + "\",\n    \"type\": " + std::to_string(event.type)
            + ",\n    \"dt\": 1715364000,\n    \"hasRewards\": true,\n    \"templateId\": \"" + event.quest_id
            + " " + suffix + "\",\n    \"text\": \"\"\n  }\n}\n";
    }

}

std::string stamp(std::int64_t seconds, int millis)
{
    char ms[8];
    std::snprintf(ms, sizeof ms, ".%03d", millis % 1000);
    return date_part(seconds, "%Y-%m-%d %H:%M:%S") + ms;
}

std::string folder_name(std::int64_t seconds)
{
    return "log_" + date_part(seconds, "%Y.%m.%d_%H-%M-%S") + "_" + kVersion;
}

std::string hex_id(std::uint64_t seed)
{
    // SplitMix64 twice gives 24 digits that look like the game's object ids.
    auto mix = [](std::uint64_t x) {
        x += 0x9E3779B97F4A7C15ull;
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
        return x ^ (x >> 31);
    };
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%016llx%08llx", static_cast<unsigned long long>(mix(seed)),
        static_cast<unsigned long long>(mix(seed ^ 0x5555) & 0xFFFFFFFFull));
    return buffer;
}

std::vector<fs::path> write_folder(
    const fs::path& folder, const std::vector<Session>& sessions, const FolderOptions& options)
{
    fs::create_directories(folder);
    std::vector<fs::path> files;
    auto prefix = date_part(options.start, "%Y.%m.%d_%H-%M-%S") + "_" + kVersion;
    auto application_path = folder / (prefix + " application.log");
    auto notifications_path = folder / (prefix + " notifications.log");
    files.push_back(application_path);

    // The application log says which mode and profile each session used; the notifications log,
    // written beside it with matching times, carries the quest messages.
    std::vector<std::int64_t> session_starts;
    {
        LogWriter app(application_path, options.start);
        if (options.faults) {
            app.raw("\xEF\xBB\xBFstarting up without a stamp\r\n");
        }
        app.line("Info", "application", "Application awaken, updateQueue:'Update'");
        for (const auto& session : sessions) {
            app.line("Info", "application", "Session mode: " + session.mode_word);
            app.line("Info", "application",
                "SelectProfile ProfileId:" + session.profile_id + " AccountId:" + session.account_id);
            session_starts.push_back(app.seconds());
            app.filler(options.filler_bytes / (sessions.empty() ? 1 : sessions.size()));
            app.skip_to(app.seconds() + 60 * static_cast<std::int64_t>(session.events.size() + 1));
        }
        if (options.faults) {
            app.line("Info", "application", "SelectProfile ProfileId:123 AccountId:abc");
        }
    }
    for (unsigned part = 0; part < options.rotated_parts; ++part) {
        char name[32];
        std::snprintf(name, sizeof name, " application_%03u.log", part);
        auto path = folder / (prefix + name);
        LogWriter app(path, options.start + 100'000 + part * 10'000);
        app.filler(options.filler_bytes);
        files.push_back(path);
    }

    LogWriter notes(notifications_path, options.start);
    std::uint64_t serial = static_cast<std::uint64_t>(options.start);
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        notes.skip_to(session_starts[i] + 1);
        for (const auto& event : sessions[i].events) {
            notes.raw(notes.next_stamp() + "|" + kVersion
                + "|Debug|notifications|Got notification | ChatMessageReceived\r\n");
            notes.raw(notification(event, serial += 4));
            if (options.faults && &event == &sessions[i].events.front())
                notes.raw(notes.next_stamp() + "|" + kVersion
                    + "|Debug|notifications|Got notification | ChatMessageReceived\r\n{\"message\": "
                      "{\"type\": 12,\r\n");
        }
    }
    if (options.oversized_line) {
        // An ordinary entry first, so the last quest message is finished before reading stops.
        notes.line("Debug", "notifications", "Got notification | Ping");
        notes.raw(notes.next_stamp() + "|" + kVersion + "|Debug|notifications|" + std::string(1'100'000, 'x')
            + "\r\n");
    }
    files.push_back(notifications_path);
    return files;
}

}
