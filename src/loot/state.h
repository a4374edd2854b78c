#pragma once

// The loot state behind the loot key and the loot commands: the status of the current request, the
// draft waiting for review with its screenshot, and the committed history, kept in the folder
// "raid-loot-v1" as "history.json" and "pending-review.json". The runtime thread starts requests,
// the watcher thread serves them, the commands review the result.
//
// Locks: the state lock, then the request-slot lock, never the other way round; the Engine lock is
// never held together with either (the settings come as a copy through the host).

#include "base/guarded.h"
#include "base/json.h"
#include "base/kept_files.h"
#include "base/result.h"
#include "loot_recognition/analysis.h"
#include "loot_recognition/record.h"
#include "market/quote.h"
#include "model/settings.h"
#include "platform/desktop.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {
class AppHandle;
}

namespace loot {

inline constexpr std::string_view kFolderName = "raid-loot-v1";
inline constexpr std::string_view kHistoryName = base::kept::loot_history.name();
inline constexpr std::string_view kPendingName = base::kept::loot_pending.name();
// Read limits at start: a larger file is damage, not a record. The draft is bounded as a history
// entry is, so it shares the history's limit: the largest draft an analysis yields is far more than
// 200,000 bytes, and it must come back after a restart.
inline constexpr std::uint64_t kHistoryReadLimit = base::kept::loot_history.cap;
inline constexpr std::uint64_t kPendingReadLimit = base::kept::loot_pending.cap;
// The most list elements a draft and the whole history are read with: more than the largest files
// this program writes hold (the history's items and candidates are bounded when a draft is
// committed), and a bound on what a damaged file can cost.
inline constexpr std::size_t kPendingElementLimit = 16'384;
inline constexpr std::size_t kHistoryElementLimit = 327'680;
// The most entries the history is read with: far more than it keeps.
inline constexpr std::size_t kHistoryEntryLimit = 4'096;
inline constexpr std::uint64_t kScreenshotLimit = base::kept::screenshots.cap;
inline constexpr std::size_t kHistoryLimit = 300;
inline constexpr std::size_t kItemLimit = 160;

// The guarded state; its JSON form is the snapshot the front-end receives.
struct LootState {
    std::string status = "idle";
    std::vector<loot_recognition::RaidLoot> history;
    std::optional<std::string> error;
    std::optional<loot_recognition::RaidLoot> draft;
    std::optional<std::string> image;
    std::uint64_t phaseStartedAt = 0;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<LootState>("struct LootSnapshot", field("status", &LootState::status),
            field("phaseStartedAt", &LootState::phaseStartedAt), field("error", &LootState::error),
            field("draft", &LootState::draft), field("image", &LootState::image),
            field("history", &LootState::history));
    }
};
using LootSnapshot = LootState;

// What the loot key hands the watcher: the generation it was made under and the settings then.
struct LootRequest {
    std::uint64_t generation = 0;
    model::Settings settings;
};

// What loot tracking needs of the rest of the program. `Host::from_app` fills every member from
// the running application; tests fill them by hand.
struct Host {
    // An event to every window; its failure is ignored.
    std::function<void(std::string_view event, std::string payload)> emit;
    // A copy of the settings taken under the Engine lock; nothing when that lock is poisoned.
    std::function<std::optional<model::Settings>()> settings;
    // The feature switch of client control.
    std::function<bool(std::string_view feature)> feature_enabled;
    // The roaming application-data folder, when it can be resolved.
    std::function<Result<std::filesystem::path>()> app_data_folder;
    // The market's quotes of a game mode (an automatic request); its error text otherwise.
    std::function<Result<std::vector<market::Quote>>(std::string_view mode)> quotes;
    // The screenshot analysis, asked while the request is still current.
    std::function<Result<loot_recognition::LootAnalysis>(
        const std::filesystem::path& path, std::function<bool()> current)>
        analyze;
    // Readies the analysis ahead of the first screenshot, once the main page is ready
    // (`start_preparation`); an analysis that comes first builds what it needs itself.
    std::function<void()> prepare = [] {};
    // The hand-off of a fresh result to the stream overlay; does nothing until an overlay takes it.
    std::function<void(const loot_recognition::RaidLoot& result)> publish_result
        = [](const loot_recognition::RaidLoot&) {};
    // The desktop the screenshot key is pressed on.
    platform::Desktop* desktop = nullptr;
    // The watcher's monotonic clock and its sleep; tests move them.
    std::function<std::chrono::steady_clock::time_point()> steady_now
        = [] { return std::chrono::steady_clock::now(); };
    std::function<void(std::chrono::milliseconds)> sleep;
    // Removes a file; the error text when it is still there. Tests make it fail.
    std::function<Result<void>(const std::filesystem::path& path)> remove_file;

    static Host from_app(const shell::AppHandle& app);
};

class WakeUp;

// The managed state. Copies share everything.
class Loot {
public:
    // Reads the loot folder (the application-data folder's "raid-loot-v1", or the relative folder
    // of that name), builds the state and starts the watcher thread. Never fails but for a thread
    // that cannot be started, which the caller treats as fatal.
    static Result<std::shared_ptr<Loot>> load(Host host);

    // A copy of the state; a poisoned lock is taken over.
    LootSnapshot snapshot() const;

    const std::filesystem::path& history_path() const { return m_history_path; }
    std::filesystem::path pending_path() const;

    // Internals shared with the watcher and the commands.
    struct Shared {
        Host host;
        base::Guarded<LootState> state;
        base::Guarded<std::optional<LootRequest>> slot;
        std::atomic<std::uint64_t> generation { 0 };
        // Why "history.json" was refused at load, when it was: it is moved aside before it is
        // replaced.
        std::optional<std::string> history_rejected;
        // Set once the preparation has started: it runs at most once.
        std::atomic<bool> preparation_started { false };
    };
    const std::shared_ptr<Shared>& shared() const { return m_shared; }
    const std::shared_ptr<WakeUp>& wake_up() const { return m_wake_up; }

    ~Loot();

private:
    Loot() = default;
    std::shared_ptr<WakeUp> m_wake_up;
    std::filesystem::path m_history_path;
    std::shared_ptr<Shared> m_shared;
};

// The status is "waiting" or "analyzing", or the state lock is poisoned: the runtime thread then
// presses no automatic capture key.
bool busy(const Loot& loot);

// Ends a waiting or analysing request. A running re-analysis of a draft is dropped but keeps the
// draft and its file. "loot.failed" at a poisoned lock.
Result<LootSnapshot> cancel_pending(Loot& loot);

// Writes the history as one compact array to the sibling "history.next", flushes it and moves it
// over "history.json". A history file refused at load is renamed aside first. "loot.failed", and
// nothing written, when the array would reach the read limit: the next start would lose it all.
Result<void> write_history(Loot::Shared& shared, const std::filesystem::path& history_path,
    const std::vector<loot_recognition::RaidLoot>& history);

// A record as it is written, to the history or as the draft: at most 160 items, each item's texts
// cut to a bounded size as written in JSON, at most 32 candidates.
void bound_record(loot_recognition::RaidLoot& record);

// The history a commit writes: `newest`, bounded, before the stored records, at most 300 in all,
// and the oldest dropped until the file stays below the read limit. The stored records are kept as
// they are: only what the front-end sent is bounded. Empty when the newest record alone does not
// fit.
std::vector<loot_recognition::RaidLoot> history_with(
    loot_recognition::RaidLoot newest, const std::vector<loot_recognition::RaidLoot>& stored);

// One line on the standard error when a commit over `stored` records wrote `written` and so left
// out some of the oldest: how many, and why. The user's records are never dropped without a word.
void log_dropped(std::size_t stored, std::size_t written);

// Writes the draft to "pending-review.json" whole or not at all; "loot.failed" when it cannot be
// written or would be too large to be read back.
Result<void> write_pending(const std::filesystem::path& path, const loot_recognition::RaidLoot& draft);

// "loot-state" with the payload {"changed":true}.
void emit_state(const Host& host);

// Removes a file or an empty folder entry; the system's text when it is still there.
Result<void> remove_entry(const std::filesystem::path& path);

// Removes "pending-review.json"; when it cannot be removed it is emptied, so that a discarded draft
// does not come back at the next start. Failures are ignored.
void drop_pending_file(const Host& host, const std::filesystem::path& path);

// "data:image/png;base64," and the file's bytes, for a bare file name in the settings' screenshot
// folder; nothing when the folder, the name or the file is unusable.
std::optional<std::string> screenshot_image(std::string_view folder, std::string_view filename);
// The screenshot's path for a bare file name in the screenshot folder, when the folder passes its
// check and the file is a plain file of at most `limit` bytes: "error.folder" or "loot.failed".
Result<std::filesystem::path> screenshot_path(
    std::string_view folder, std::string_view filename, std::uint64_t limit);

}
