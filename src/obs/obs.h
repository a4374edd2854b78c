#pragma once

// The OBS overlay link: the pairing with the maker's overlay service ("obs-channel.bin"), the
// overlay options, the requests to the service, the worker that publishes in the background and
// the bodies of the OBS commands.

#include "base/guarded.h"
#include "base/json.h"
#include "base/kept_files.h"
#include "base/result.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace shell {
class Window;
}

namespace loot {
class Loot;
}

namespace loot_recognition {
struct LootItem;
struct RaidLoot;
}

namespace obs {

using Value = base::json::Value;
using MonotonicClock = std::chrono::steady_clock;

inline constexpr std::string_view kFileName = base::kept::obs_channel.name();

inline constexpr std::string_view kNetwork = "obs.network";
inline constexpr std::string_view kUnavailable = "obs.unavailable";
inline constexpr std::string_view kRateLimit = "obs.rateLimit";
inline constexpr std::string_view kOptions = "obs.options";
inline constexpr std::string_view kSave = "obs.save";
inline constexpr std::string_view kUnpaired = "obs.unpaired";
inline constexpr std::string_view kResult = "obs.result";

// The built-in base address of the maker's overlay service: no path, no trailing slash.
inline constexpr std::string_view kSite = "https://tollenbrook.invalid";

// Where the overlay service is and the trust anchors that check it (empty: the system's store).
struct Service {
    std::string site;
    std::string ca_file;
};

// `kSite` with the system's trust store. Builds with the test hooks honour TOLLENBROOK_TEST_OBS_SITE
// and TOLLENBROOK_TEST_OBS_CA (a PEM file).
Service service();

// The pairing record, as "obs-channel.bin" holds it; paired exactly when `channel` is not empty.
struct Stored {
    std::string channel;
    std::string readToken;
    std::string writeToken;
    Value options;

    bool paired() const { return !channel.empty(); }

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<Stored>("struct Stored", field("channel", &Stored::channel),
            field("readToken", &Stored::readToken), field("writeToken", &Stored::writeToken),
            field("options", &Stored::options))
            .positional();
    }
};

// The view the OBS commands answer.
struct ObsStatus {
    bool paired = false;
    std::string url;
    Value options;
    std::string status;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<ObsStatus>("struct ObsStatus", field("paired", &ObsStatus::paired),
            field("url", &ObsStatus::url), field("options", &ObsStatus::options),
            field("status", &ObsStatus::status));
    }
};

// The 13 overlay options at their defaults.
Value default_options();
// A normalised options object from any JSON value, or "obs.options".
Result<Value> normalize_options(const Value& input);
// 43 characters of A-Z, a-z, 0-9, "-" and "_".
bool is_token(std::string_view text);
// Any standard text form of a UUID.
bool is_channel_id(std::string_view text);
// 12 characters of A-Z, a-z, 0-9, "-" and "_".
bool is_share_code(std::string_view text);

// The outcome a preview waits for: the service's reply or an error text.
using ReplyOutcome = Result<Value>;
using ReplySender = std::shared_ptr<std::promise<ReplyOutcome>>;

struct ObsMessage {
    std::string kind; // "result", "update", "settings" or "preview"
    Value payload;
    MonotonicClock::time_point sentAt;
    // Only for "preview". Dropping the last copy unanswered closes the channel without an answer.
    ReplySender reply;
};

// The OBS queue: bounded, any number of producers, one worker. Producers never wait.
class Queue;

class QueueSender {
public:
    // False when the queue is full or its worker has ended; the message is then dropped.
    bool try_send(ObsMessage message) const;

private:
    friend std::pair<QueueSender, class QueueReceiver> make_queue(std::size_t capacity);
    struct Core;
    std::shared_ptr<Core> m_core;
};

class QueueReceiver {
public:
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&&) noexcept = default;
    ~QueueReceiver();
    // Waits for the next message; nothing once every sender is gone and the queue is empty.
    std::optional<ObsMessage> receive();

private:
    friend std::pair<QueueSender, QueueReceiver> make_queue(std::size_t capacity);
    explicit QueueReceiver(std::shared_ptr<Queue> queue);
    std::shared_ptr<Queue> m_queue;
};

inline constexpr std::size_t kQueueCapacity = 16;
std::pair<QueueSender, QueueReceiver> make_queue(std::size_t capacity = kQueueCapacity);

using SharedRecord = std::shared_ptr<base::Guarded<Stored>>;
using SharedStatus = std::shared_ptr<base::Guarded<std::string>>;
// Whether a remote feature is switched on; client control's answer in the program.
using FeatureCheck = std::function<bool(std::string_view feature)>;

// The managed OBS state.
struct Obs {
    QueueSender sender;
    std::filesystem::path path;
    SharedRecord record;
    SharedStatus status;
    // Serialises pairing, option changes and the pairing step of sharing.
    base::Guarded<std::monostate> pairing;
    Service service;
    FeatureCheck enabled;
    // How long a preview waits for the worker's answer.
    std::chrono::milliseconds preview_wait { 15'000 };
};

// What start-up restores: the pairing file's path and the record for `Obs`. Never fails.
struct Loaded {
    std::filesystem::path path;
    Stored record;
};
Loaded load(const std::optional<std::filesystem::path>& app_data_folder);

// Writes the record to the pairing file, then replaces the shared record; "obs.save" on failure.
Result<void> save_channel(Obs& obs, const Stored& record);

ObsStatus status(Obs& obs);

// The worker's surroundings that tests replace; the defaults are the program's own.
struct WorkerOptions {
    Service service;
    FeatureCheck enabled;
    std::function<MonotonicClock::time_point()> now = [] { return MonotonicClock::now(); };
};

// A web client for the service, or "obs.network".
class Client;
Result<std::shared_ptr<Client>> client(const Service& service);

// POSTs one message to the record's channel; the reply's JSON value or "obs.network".
Result<Value> publish(Client& client, const Stored& record, std::string_view kind, const Value& payload);

Result<ObsStatus> pair(Obs& obs, bool renew, bool enable);

// The public link of a loot result; pairs first when not paired.
Result<std::string> share(Obs& obs, const Value& result);

// The body of the OBS worker thread; runs until every sender of the queue is gone.
void worker_thread(QueueReceiver receiver, SharedRecord record, SharedStatus status, WorkerOptions options);

// Queues a "result" or "update" without waiting; a queue that cannot take it marks "offline".
void queue_result(Obs& obs, Value payload, std::string_view kind);

// Everything the setup sequence needs: `Obs` built from the restored pairing and the worker thread
// started on the other end of its queue, for the service at `where` (the built-in one by default).
// Fails only when the thread cannot be started.
Result<std::shared_ptr<Obs>> start(const std::optional<std::filesystem::path>& app_data_folder);
Result<std::shared_ptr<Obs>> start(
    const std::optional<std::filesystem::path>& app_data_folder, Service where);

// The blocking parts of the commands.
Result<ObsStatus> configure(Obs& obs, const Value& options);
Result<Value> preview(Obs& obs);

// What the loot state holds that a result from the front-end must match.
struct LootIds {
    std::optional<std::string> pending; // the id of the pending review draft
    std::vector<std::string> history; // the ids of the stored loot results
};

// The command bodies after the window check and, where there is one, the feature check.
Result<ObsStatus> pair_command(const std::shared_ptr<Obs>& obs, std::optional<bool> renew);
Result<ObsStatus> configure_command(const std::shared_ptr<Obs>& obs, const Value& options);
Result<Value> preview_command(const std::shared_ptr<Obs>& obs);
Result<ObsStatus> snapshot_command(const std::shared_ptr<Obs>& obs);
Result<void> update_command(Obs& obs, const LootIds& loot, const Value& result);
Result<std::string> share_command(Obs& obs, const LootIds& loot, const Value& result);

// The rows of the command table; the dispatcher has checked the window and the feature switch.
Result<ObsStatus> obs_pair(
    const shell::Window& caller, const std::shared_ptr<Obs>& obs, std::optional<bool> renew);
Result<ObsStatus> obs_configure(const shell::Window& caller, const std::shared_ptr<Obs>& obs, Value options);
Result<Value> obs_preview(const shell::Window& caller, const std::shared_ptr<Obs>& obs);
Result<ObsStatus> obs_snapshot(const shell::Window& caller, const std::shared_ptr<Obs>& obs);
Result<void> obs_update(const shell::Window& caller, const std::shared_ptr<Obs>& obs,
    const std::shared_ptr<loot::Loot>& loot, Value result);
Result<std::string> loot_share(const shell::Window& caller, const std::shared_ptr<Obs>& obs,
    const std::shared_ptr<loot::Loot>& loot, Value result);

// What the overlay shows of a loot item: found-in-raid items with an id only.
std::optional<Value> overlay_item(const loot_recognition::LootItem& item);
// The result payload of a loot result: its expenses, id, overlay items and game mode.
Value result_payload(const loot_recognition::RaidLoot& result);
// Queues a fresh loot result for the overlay (kind "result").
void publish_loot_result(Obs& obs, const loot_recognition::RaidLoot& result);

}
