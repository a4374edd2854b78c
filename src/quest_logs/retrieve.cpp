#include "base/result.h"
#include "quest_logs/quest_logs.h"

#include "base/app_data.h"
#include "base/embedded.h"
#include "base/encoding.h"
#include "base/error.h"
#include "client_control/policy.h"
#include "quest_logs/entries.h"
#include "quest_logs/listing.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <set>
#include <tuple>

TB_DECLARE_EMBEDDED(tb_quests_json);

namespace quest_logs {

namespace {

    constexpr std::array<std::string_view, 3> kModes { "regular", "pve", "pvp-season" };

    std::atomic<bool> g_busy { false };

    struct QuestState {
        std::string at;
        std::uint64_t status = 0;
        std::optional<std::string> reset_at;
    };

    struct ProfileRecord {
        std::string observed_at;
        std::map<std::string, QuestState> quests;
    };

    // Ordered by mode, account id and profile id, each compared byte by byte.
    using RecordKey = std::tuple<std::string, std::string, std::string>;
    using Records = std::map<RecordKey, ProfileRecord>;

    std::size_t kind_rank(const EntryKind& kind) { return kind.index(); }

    // Folds one folder's entries into the records; mode and profile do not carry over between folders.
    void aggregate(std::vector<LogEntry>& entries, Records& records)
    {
        std::stable_sort(entries.begin(), entries.end(), [](const LogEntry& a, const LogEntry& b) {
            if (a.stamp != b.stamp)
                return a.stamp < b.stamp;
            if (kind_rank(a.kind) != kind_rank(b.kind))
                return kind_rank(a.kind) < kind_rank(b.kind);
            return a.sequence < b.sequence;
        });
        std::optional<std::string> mode;
        std::optional<std::pair<std::string, std::string>> profile; // profile id, account id
        for (const auto& entry : entries) {
            if (auto* m = std::get_if<ModeEntry>(&entry.kind)) {
                mode = m->mode;
                profile.reset();
            } else if (auto* p = std::get_if<ProfileEntry>(&entry.kind)) {
                if (p->profile_id.empty()) {
                    profile.reset();
                    continue;
                }
                profile = std::pair(p->profile_id, p->account_id);
                if (!mode)
                    continue;
                auto& record = records[RecordKey(*mode, p->account_id, p->profile_id)];
                if (entry.stamp > record.observed_at)
                    record.observed_at = entry.stamp;
            } else if (auto* q = std::get_if<QuestEntry>(&entry.kind)) {
                if (!mode || !profile)
                    continue;
                auto found = records.find(RecordKey(*mode, profile->second, profile->first));
                if (found == records.end())
                    continue;
                auto& state = found->second.quests[q->quest_id];
                if (q->type == 11 && (!state.reset_at || *state.reset_at < entry.stamp))
                    state.reset_at = entry.stamp;
                if (state.at <= entry.stamp) {
                    state.at = entry.stamp;
                    state.status = q->type;
                }
            }
        }
    }

    using base::json::Kind;

    // The one task of "tasks" being read: the last "id" and "variants" given count, as in a parsed
    // tree.
    struct TaskFields {
        std::optional<std::string> id;
        std::optional<std::array<bool, kModes.size()>> variants;
    };

    Result<void> read_variants(base::json::Input& in, TaskFields& task)
    {
        auto opening = TRY(in.next());
        task.variants.reset();
        if (opening.kind != Kind::object)
            return base::json::skip_rest(in, opening);
        std::array<bool, kModes.size()> present {};
        TRY(base::json::for_each_key(in, [&](std::string_view mode) -> Result<void> {
            for (std::size_t i = 0; i < kModes.size(); ++i)
                present[i] = present[i] || mode == kModes[i];
            return in.skip();
        }));
        task.variants = present;
        return {};
    }

    Result<void> read_task(base::json::Input& in, KnownIds& known)
    {
        auto opening = TRY(in.next());
        if (opening.kind != Kind::object)
            return base::json::skip_rest(in, opening);
        TaskFields task;
        TRY(base::json::for_each_key(in, [&](std::string_view key) -> Result<void> {
            if (key == "variants")
                return read_variants(in, task);
            if (key != "id")
                return in.skip();
            auto value = TRY(in.next());
            task.id.reset();
            if (value.kind == Kind::string)
                task.id = std::string(value.string);
            return base::json::skip_rest(in, value);
        }));
        if (task.id && task.variants)
            for (std::size_t i = 0; i < kModes.size(); ++i)
                if ((*task.variants)[i])
                    known.modes[i].insert(*task.id);
        return {};
    }

    Result<KnownIds> read_known_ids(std::string_view text)
    {
        base::json::TextInput in(text);
        auto root = TRY(in.next());
        KnownIds known;
        if (root.kind != Kind::object) {
            TRY(base::json::skip_rest(in, root));
        } else {
            TRY(base::json::for_each_key(in, [&](std::string_view key) -> Result<void> {
                if (key != "tasks")
                    return in.skip();
                known = KnownIds {};
                auto opening = TRY(in.next());
                if (opening.kind != Kind::array)
                    return base::json::skip_rest(in, opening);
                known.tasks_listed = true;
                return base::json::for_each_element(in, [&] { return read_task(in, known); });
            }));
        }
        TRY(in.finish());
        return known;
    }

    class BusyFlag {
    public:
        bool acquire() { return !g_busy.exchange(true); }
        ~BusyFlag()
        {
            if (m_held)
                g_busy.store(false);
        }
        void hold() { m_held = true; }

    private:
        bool m_held = false;
    };

    Result<QuestLogReport> retrieve_held(
        const std::optional<std::string>& chosen, const RetrieveOptions& options)
    {
        ReadLimits limits;
        limits.started = std::chrono::steady_clock::now();
        limits.time_limit = options.time_limit;

        auto app_data = base::roaming_app_data_folder();
        if (!app_data)
            return base::error_message("quests.logsUnavailable");
        auto sources = options.sources;
        sources.deadline = limits.started + limits.time_limit;
        auto roots = TRY(candidate_folders(chosen, *app_data, sources));

        auto search = search_folders(roots);
        Records records;
        auto reading = read_folders(
            search.folders, limits, [&](std::vector<LogEntry>& entries) { aggregate(entries, records); });
        if (reading.files == 0)
            return base::error_message("quests.logsNotFound");

        QuestLogReport report;
        report.files = reading.files;
        report.limited = search.limited || reading.limited;

        const RecordKey* newest = nullptr;
        for (const auto& [key, record] : records)
            if (!newest || record.observed_at >= records.at(*newest).observed_at)
                newest = &key;

        auto catalogue = known_ids(options.catalogue);
        if (!catalogue)
            return base::error_message("quests.logsUnavailable");

        for (std::size_t m = 0; m < kModes.size(); ++m) {
            if (!newest)
                break;
            const auto mode = kModes[m];
            const auto& account = std::get<1>(*newest);
            const std::pair<const RecordKey, ProfileRecord>* current = nullptr;
            for (const auto& entry : records)
                if (std::get<0>(entry.first) == mode && std::get<1>(entry.first) == account
                    && (!current || entry.second.observed_at >= current->second.observed_at))
                    current = &entry;
            if (!current)
                continue;
            if (!catalogue->tasks_listed)
                return base::error_message("quests.logsUnavailable");
            const auto& ids = catalogue->modes[m];
            QuestLogMode element;
            element.mode = std::string(mode);
            element.profile = std::get<2>(current->first);
            element.observedAt = current->second.observed_at;
            for (const auto& [id, state] : current->second.quests) {
                if (!ids.contains(id)) {
                    ++report.unknown;
                    continue;
                }
                element.events.push_back(QuestLogEvent { id, state.at, state.status, state.reset_at });
                if (state.status == 10)
                    element.active.push_back(id);
                else if (state.status == 11)
                    element.failed.push_back(id);
                else if (state.status == 12)
                    element.completed.push_back(id);
            }
            report.modes.push_back(std::move(element));
        }

        if (chosen)
            if (!remember_folder(*app_data, roots.front()))
                return base::error_message("quests.logsUnavailable");
        return report;
    }

}

std::string_view built_in_catalogue() { return base::embedded_text(tb_quests_json, tb_quests_json_size); }

Result<KnownIds> known_ids(std::string_view catalogue)
{
    // The built-in catalogue never changes: it is read once for the life of the process.
    if (catalogue.data() == built_in_catalogue().data() && catalogue.size() == built_in_catalogue().size()) {
        static const Result<KnownIds> built_in = read_known_ids(catalogue);
        return built_in;
    }
    return read_known_ids(catalogue);
}

Result<QuestLogReport> retrieve(
    const std::optional<std::string>& chosen_folder, const RetrieveOptions& options)
{
    if (!client_control::enabled("questSync"))
        return base::error_message(client_control::kUnavailable);
    BusyFlag busy;
    if (!busy.acquire())
        return base::error_message("quests.logsBusy");
    busy.hold();
    try {
        return retrieve_held(chosen_folder, options);
    } catch (...) {
        return base::error_message("quests.logsUnavailable");
    }
}

Result<std::string> retrieve_quests(
    std::optional<bool> choose_folder, const FolderPicker& pick_folder, const RetrieveOptions& options)
{
    std::optional<std::string> chosen;
    if (choose_folder.value_or(false)) {
        auto picked = pick_folder ? pick_folder(kPickerTitle) : std::nullopt;
        if (!picked)
            return std::string("null");
        // The native name as the picker gave it: a lossy conversion would name another folder.
        chosen = picked->native();
    }
    auto report = TRY(retrieve(chosen, options));
    std::string text;
    base::json::write(text, report);
    return text;
}

}
