#include "updates/updates.h"

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/kept_files.h"
#include "base/overrides.h"
#include "base/result.h"
#include "base/sha256.h"
#include "base/uuid.h"
#include "engine/resume.h"
#include "engine/settings_commit.h"
#include "groups/groups.h"
#include "http/http_client.h"
#include "platform/protected_file.h"
#include "signing/semver.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <set>

// Asio allocates a coroutine's frame in its frame operator new, from the thread's recycling cache or
// else ::operator new, and frees it in the matching frame operator delete, back to that cache or to
// ::operator delete. g++ 12 pairs the inlined ::operator new with the frame's operator delete and
// warns at the end of each coroutine below: a false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace updates {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

    Json status(std::string_view name)
    {
        Json document = Json::object();
        document["status"] = std::string(name);
        return document;
    }

    Json ready(const update_delta::Offer& offer)
    {
        Json document = status("ready");
        document["version"] = offer.version;
        return document;
    }

    std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

    // "check=<ms>" joined to the URL's query, before any fragment.
    std::string with_check_pair(const std::string& url, std::uint64_t now)
    {
        auto fragment = url.find('#');
        std::string head = url.substr(0, fragment);
        std::string tail = fragment == std::string::npos ? std::string() : url.substr(fragment);
        head += head.find('?') == std::string::npos ? '?' : '&';
        head += "check=" + std::to_string(now);
        return head + tail;
    }

    // The last check moved back so that the next unforced one reaches the facility as the
    // configured interval says; never before the clock's origin.
    void back_off(LastCheck& last, std::uint64_t interval_minutes)
    {
        constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        std::uint64_t minutes = std::max<std::uint64_t>(interval_minutes, 1);
        std::uint64_t seconds = minutes > max / 60 ? max : minutes * 60;
        seconds = seconds > 60 ? seconds - 60 : 0;
        auto now = Clock::now();
        auto since_origin = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
        if (since_origin.count() < 0 || static_cast<std::uint64_t>(since_origin.count()) <= seconds)
            last.at = Clock::time_point {};
        else
            last.at = now - std::chrono::seconds(static_cast<std::int64_t>(seconds));
        last.failed = true;
    }

    void mark_failed(PendingUpdate& pending)
    {
        if (auto last = pending.last_check.lock(); last && **last)
            (**last)->failed = true;
    }

    Result<Updater> make_updater(const shell::AppHandle& app, const client_config::UpdateConfig& config)
    {
        const auto& settings = app.context().facility_settings;
        auto found = settings.find("updater");
        UpdaterBuilder builder(found == settings.end() ? Json::object() : found->second, app.version());
        builder.pubkey(config.publicKey);
        TRY(builder.endpoints({ config.endpoint }));
        builder.timeout(kCheckTimeout);
        builder.ca_file(update_ca_file());
        return builder.build();
    }

    bool blank(std::string_view text) { return base::trim_unicode_space(text).empty(); }

    // The first of: `work` ends, `limit` passes (`on_timeout`), `stop` is requested (`on_stop`).
    // Work that lost the race goes on by itself; `work_stop` is requested so it ends soon.
    template <typename T> struct Race {
        std::shared_ptr<shell::Completion<T>> first = std::make_shared<shell::Completion<T>>();
    };

    template <typename T>
    asio::awaitable<void> settle_when_slept(shell::AsyncRuntime& runtime, std::chrono::milliseconds limit,
        shell::CancelToken token, std::shared_ptr<shell::Completion<T>> first, T value)
    {
        auto slept = runtime.sleep(limit, token);
        if (co_await std::move(slept))
            first->set(std::move(value));
    }

    template <typename T>
    asio::awaitable<T> race(shell::AsyncRuntime& runtime, asio::awaitable<T> work, std::stop_source work_stop,
        std::stop_token stop, std::chrono::milliseconds limit, T on_timeout, T on_stop)
    {
        auto executor = co_await asio::this_coro::executor;
        auto first = std::make_shared<shell::Completion<T>>();
        asio::co_spawn(executor, std::move(work), [first, on_timeout](std::exception_ptr failed, T value) {
            first->set(failed ? on_timeout : std::move(value));
        });
        shell::CancelToken sleeper;
        asio::co_spawn(
            executor, settle_when_slept(runtime, limit, sleeper, first, on_timeout), asio::detached);
        std::stop_callback on_cancel(stop, [first, on_stop] { first->set(on_stop); });
        auto waited = first->wait();
        T value = co_await std::move(waited);
        sleeper.cancel();
        work_stop.request_stop();
        co_return value;
    }

    void write_diagnostic(const shell::AppHandle& app, std::string_view name, const Json& document)
    {
        auto local = app.app_local_data_dir();
        if (!local)
            return;
        // One of base::kept::update_diagnostics, replaced whole.
        (void)base::write_file_atomically(*local / "diagnostics" / name, base::json::to_text(document));
    }

    void delta_fallback_file(const shell::AppHandle& app, const update_download::DeltaFailure& failed,
        const update_delta::Offer& offer)
    {
        Json document = Json::object();
        document["at"] = base::now_ms();
        document["error"] = failed.error;
        document["fullFallback"] = failed.fullFallback;
        document["version"] = offer.version;
        write_diagnostic(app, "update-delta-fallback.json", document);
    }

    void download_error_file(
        const shell::AppHandle& app, std::string_view error, const update_delta::Offer& offer)
    {
        Json document = Json::object();
        document["at"] = base::now_ms();
        document["error"] = std::string(error);
        document["version"] = offer.version;
        write_diagnostic(app, "update-download-error.json", document);
    }

    Result<fs::path> resume_file(const shell::AppHandle& app)
    {
        auto folder = app.app_data_dir();
        if (!folder)
            return failure(kFailed);
        return base::kept::update_resume.in(*folder);
    }

    void clear_resume(const shell::AppHandle& app)
    {
        if (auto path = resume_file(app)) {
            std::error_code ignored;
            fs::remove(*path, ignored);
        }
    }

    engine::Resume resume_record(const engine::Engine& engine, const update_delta::Offer& offer, Json group)
    {
        engine::Resume record;
        record.version = offer.version;
        record.saved_at = base::now_ms();
        record.map_id = engine.settings.mapId;
        record.folder = engine.settings.folder;
        record.character = engine.settings.character;
        record.game_mode = engine.settings.gameMode;
        record.running = engine.running;
        record.paused = engine.capture_paused;
        record.resume_pending = engine.resume_pending;
        record.position = engine.position;
        record.raid = engine.raid;
        record.captures = engine.capture_count;
        record.test_mode = engine.test_mode;
        record.test_started_at = engine.test_started_at;
        record.tactical_open = engine.tactical_open;
        record.group = std::move(group);
        return record;
    }

    // The settings and the resume record, saved under the Engine lock before the hand-off.
    Result<void> save_for_restart(const InstallInputs& inputs, const update_delta::Offer& offer)
    {
        Json group = nullptr;
        if (auto groups = inputs.app.try_state<groups::Groups>())
            group = groups->state();
        auto locked = inputs.engine->lock();
        if (!locked)
            return failure(kFailed);
        if (auto saved = engine::commit_settings(**locked, (*locked)->settings, inputs.settings); !saved)
            return saved;
        auto path = resume_file(inputs.app);
        if (!path)
            return failure(kFailed);
        std::string text = engine::Resume::to_text(resume_record(**locked, offer, std::move(group)));
        if (!platform::write_protected_file(*path, engine::kResumeFileName, text))
            return failure(kFailed);
        return {};
    }

}

Json progress_document(std::string_view stage, std::uint64_t received, std::optional<std::uint64_t> total)
{
    Json document = Json::object();
    document["stage"] = std::string(stage);
    document["received"] = received;
    document["total"] = total ? Json(*total) : Json(nullptr);
    document["percent"] = nullptr;
    if (total && *total != 0) {
        double percent = std::floor(
            std::min(static_cast<double>(received) / static_cast<double>(*total) * 100.0, 100.0));
        document["percent"] = std::isnan(percent) ? 0u : static_cast<std::uint64_t>(percent);
    }
    return document;
}

client_config::UpdateConfig update_config()
{
    auto config = client_config::load().updater;
#ifdef TOLLENBROOK_UPDATES_TEST_OVERRIDE
    if (auto endpoint = base::test_override(base::TestOverride::update_endpoint))
        config.endpoint = std::move(*endpoint);
#endif
    return config;
}

std::string update_ca_file()
{
#ifdef TOLLENBROOK_UPDATES_TEST_OVERRIDE
    if (auto file = base::test_override(base::TestOverride::update_ca))
        return std::move(*file);
#endif
    return {};
}

asio::awaitable<Result<Json>> check(shell::AppHandle app, bool force, std::stop_token stop)
{
    auto config = update_config();
    if (!config.enabled)
        co_return status("disabled");
    auto pending = app.try_state<PendingUpdate>();
    if (!pending)
        co_return failure(kFailed);

    auto locking = pending->check_lock.lock();
    co_await std::move(locking);
    shell::AsyncLockHold hold(pending->check_lock);
    {
        auto last = pending->last_check.lock();
        if (!last)
            co_return failure(kFailed);
        auto now = Clock::now();
        bool open = force || !**last || ((**last)->at <= now && now - (**last)->at >= kCheckGate);
        if (!open) {
            auto update = pending->update.lock();
            if (!update)
                co_return failure(kFailed);
            if (**update)
                co_return ready(***update);
            // A failure within the gate stays a failure: "current" would hide it.
            if ((**last)->failed)
                co_return failure(kFailed);
            co_return status("current");
        }
        **last = LastCheck { now, false };
    }

    auto parts = http::parse_url(config.endpoint);
    if (!parts || parts->scheme != "https" || blank(config.publicKey)) {
        mark_failed(*pending);
        co_return failure(kFailed);
    }
    client_config::UpdateConfig checked = config;
    checked.endpoint = with_check_pair(config.endpoint, base::now_ms());
    auto updater = make_updater(app, checked);
    if (!updater) {
        mark_failed(*pending);
        co_return failure(kFailed);
    }

    auto ask = [updater = *updater, stop] { return updater.check(stop); };
    auto asking = app.async_runtime().blocking(std::move(ask));
    auto answer = co_await std::move(asking);
    if (stop.stop_requested()) {
        mark_failed(*pending);
        co_return failure(kCancelled);
    }
    if (answer) {
        if (auto update = pending->update.lock()) {
            **update = std::move(*answer);
            co_return **update ? ready(***update) : status("current");
        }
    }
    if (auto last = pending->last_check.lock(); last && **last)
        back_off(***last, config.checkIntervalMinutes);
    co_return failure(kFailed);
}

void emit_progress(const shell::AppHandle& app, std::string_view stage, std::uint64_t received,
    std::optional<std::uint64_t> total)
{
    Json document = progress_document(stage, received, total);
    if (auto pending = app.try_state<PendingUpdate>())
        *pending->progress.lock_taking_over() = document;
    (void)app.emit_to("main", "updater-progress", document);
}

ProgressThrottle::ProgressThrottle(shell::AppHandle app)
    : m_app(std::move(app))
    , m_last(Clock::now() - std::chrono::seconds(1))
{
}

void ProgressThrottle::report(std::string_view stage, std::uint64_t received, std::uint64_t total)
{
    std::lock_guard lock(m_mutex);
    auto now = Clock::now();
    if (stage == "downloading") {
        auto elapsed = now > m_last ? now - m_last : Clock::duration::zero();
        bool complete = total >= 1 && received >= total;
        if (elapsed < std::chrono::milliseconds(150) && !complete)
            return;
    }
    emit_progress(m_app, stage, received, total == 0 ? std::nullopt : std::optional<std::uint64_t>(total));
    m_last = now;
}

std::optional<std::uint64_t> expected_size(const Json& manifest)
{
    if (!manifest.is_object())
        return std::nullopt;
    auto integrity = manifest.find("integrity");
    if (integrity == manifest.end() || !integrity->is_object())
        return std::nullopt;
    auto size = integrity->find("size");
    if (size == integrity->end() || !size->is_number_unsigned())
        return std::nullopt;
    auto value = size->get<std::uint64_t>();
    if (value < 1 || value > kMaxExpectedSize)
        return std::nullopt;
    return value;
}

std::string checkpoint_name(const update_delta::Offer& offer, std::optional<std::uint64_t> size)
{
    std::string text = offer.version + "\n" + offer.download_url + "\n" + offer.signature + "\n"
        + std::to_string(size.value_or(0));
    return base::sha256_hex(text);
}

void prune_other_offers(const fs::path& downloads, const update_delta::Offer& offer)
{
    std::set<std::string> kept { checkpoint_name(offer, expected_size(offer.raw_json)) };
    if (offer.raw_json.is_object()) {
        auto deltas = offer.raw_json.find("deltas");
        if (deltas != offer.raw_json.end() && deltas->is_array()) {
            for (const auto& entry : *deltas) {
                auto sha = entry.is_object() ? entry.find("sha256") : entry.end();
                if (entry.is_object() && sha != entry.end() && sha->is_string())
                    kept.insert("delta-" + sha->get<std::string>());
            }
        }
    }
    std::error_code error;
    fs::directory_iterator listing(downloads, error);
    if (error)
        return;
    std::vector<fs::path> doomed;
    for (auto it = fs::begin(listing); it != fs::end(listing); it.increment(error)) {
        if (error)
            break;
        std::string name = it->path().filename().string();
        std::string_view digest = name;
        if (digest.starts_with("delta-"))
            digest.remove_prefix(6);
        std::error_code status_error;
        if (!update_delta::is_sha256_hex(digest) || kept.contains(name)
            || !fs::is_directory(it->symlink_status(status_error)))
            continue;
        doomed.push_back(it->path());
    }
    for (const auto& folder : doomed) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
}

namespace {

    constexpr std::size_t kMaxTidiedEntries = 1'000;

    bool is_checkpoint_folder(const fs::directory_entry& entry)
    {
        std::string name = entry.path().filename().string();
        std::string_view digest = name;
        if (digest.starts_with("delta-"))
            digest.remove_prefix(6);
        std::error_code error;
        return update_delta::is_sha256_hex(digest) && fs::is_directory(entry.symlink_status(error));
    }

    // The bytes below `path` (links not followed), for the note of a removal.
    std::uintmax_t bytes_below(const fs::path& path)
    {
        std::error_code error;
        if (!fs::is_directory(fs::symlink_status(path, error)))
            return fs::is_regular_file(fs::symlink_status(path, error)) ? fs::file_size(path, error) : 0;
        std::uintmax_t total = 0;
        std::size_t seen = 0;
        fs::recursive_directory_iterator walk(path, error);
        for (auto it = fs::begin(walk); !error && it != fs::end(walk) && seen < kMaxTidiedEntries;
             it.increment(error), ++seen) {
            std::error_code status_error;
            if (it->is_regular_file(status_error) && !it->is_symlink(status_error))
                total += it->file_size(status_error);
        }
        return total;
    }

    void remove_noted(const fs::path& path, std::string_view why)
    {
        std::uintmax_t bytes = bytes_below(path);
        std::error_code error;
        fs::remove_all(path, error);
        if (error)
            std::fprintf(
                stderr, "updates: %s could not be removed: %s\n", path.c_str(), error.message().c_str());
        else
            std::fprintf(stderr, "updates: removed %s (%ju bytes), %.*s\n", path.c_str(), bytes,
                static_cast<int>(why.size()), why.data());
    }

    // The version the checkpoint folders were made for, when the file names a plain one.
    std::optional<signing::Version> checkpoint_offer(const fs::path& downloads)
    {
        auto text
            = base::read_file(downloads / kCheckpointOfferFile, base::kept::update_checkpoint_offer.cap);
        if (!text)
            return std::nullopt;
        std::string version(base::trim_unicode_space(*text));
        auto parsed = signing::parse_version(version);
        if (!update_delta::is_plain_version(version) || !parsed)
            return std::nullopt;
        return *parsed;
    }

}

namespace {

    void tidy(const fs::path& downloads, std::string_view running_version)
    {
        auto running = signing::parse_version(running_version);
        if (!running || !update_delta::is_plain_version(running_version))
            return;
        std::error_code error;

        // Checkpoints: a later install resumes from them only for the same offer, which is newer than
        // the running version or never made again.
        if (auto offered = checkpoint_offer(downloads); offered && *offered <= *running) {
            std::vector<fs::path> doomed;
            fs::directory_iterator listing(downloads, error);
            std::size_t listed = 0;
            for (auto it = fs::begin(listing); !error && it != fs::end(listing) && listed < kMaxTidiedEntries;
                 it.increment(error), ++listed) {
                if (is_checkpoint_folder(*it))
                    doomed.push_back(it->path());
            }
            for (const auto& folder : doomed)
                remove_noted(folder, "the checkpoints of an offer not newer than the running version");
            std::error_code ignored;
            fs::remove(downloads / kCheckpointOfferFile, ignored);
        }

        // The cache: a delta's base is the running version's installer; newer ones may still be
        // reused by the install of their offer.
        fs::path bases = downloads / "bases";
        {
            std::vector<std::pair<fs::path, std::string_view>> doomed;
            fs::directory_iterator listing(bases, error);
            std::size_t listed = 0;
            for (auto it = fs::begin(listing); !error && it != fs::end(listing) && listed < kMaxTidiedEntries;
                 it.increment(error), ++listed) {
                std::string name = it->path().filename().string();
                auto dot = name.rfind('.');
                if (dot == std::string::npos || dot == 0)
                    continue;
                std::string stem = name.substr(0, dot);
                std::string_view extension = std::string_view(name).substr(dot + 1);
                std::error_code status_error;
                if (!fs::is_regular_file(it->symlink_status(status_error)))
                    continue;
                auto version = signing::parse_version(stem);
                if (extension == "msi" && update_delta::is_plain_version(stem) && version
                    && *version < *running)
                    doomed.emplace_back(it->path(), "an older version's installer");
                else if (extension == "next" && base::is_uuid(stem))
                    doomed.emplace_back(it->path(), "the temporary of an interrupted write");
            }
            for (const auto& [file, why] : doomed)
                remove_noted(file, why);
        }

        prune_installer_copies(running_version, bases / (std::string(running_version) + ".msi"));
    }

}

void tidy_downloads(const fs::path& downloads, std::string_view running_version)
{
    // Best effort: the start goes on whatever happens here.
    try {
        tidy(downloads, running_version);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "updates: the download folder could not be tidied: %s\n", failure.what());
    }
}

asio::awaitable<Result<void>> install(InstallInputs inputs, std::stop_token stop)
{
    const shell::AppHandle& app = inputs.app;
    auto& runtime = app.async_runtime();
    // The updater's switch and the pending update.
    auto config = update_config();
    if (!config.enabled)
        co_return failure(kDisabled);
    auto pending = app.try_state<PendingUpdate>();
    if (!pending)
        co_return failure(kFailed);
    // Progress: preparing.
    emit_progress(app, "preparing", 0, std::nullopt);

    // The offer: stored, else from a forced check bounded in time and stopped with the install.
    bool stored = false;
    {
        auto update = pending->update.lock();
        if (!update)
            co_return failure(kFailed);
        stored = (**update).has_value();
    }
    if (!stored) {
        std::stop_source check_stop;
        auto forced = check(app, true, check_stop.get_token());
        Result<Json> timed_out = failure(kFailed);
        Result<Json> cancelled = failure(kCancelled);
        auto racing = race<Result<Json>>(runtime, std::move(forced), check_stop, stop, INSTALL_CHECK_TIMEOUT,
            std::move(timed_out), std::move(cancelled));
        auto checked = co_await std::move(racing);
        if (!checked)
            co_return std::unexpected(std::move(checked.error()));
        if (!checked->is_object() || checked->value("status", Json()) != "ready")
            co_return failure(kFailed);
    }
    std::optional<update_delta::Offer> offer;
    {
        auto update = pending->update.lock();
        if (!update)
            co_return failure(kFailed);
        offer = **update;
    }
    if (!offer)
        co_return failure(kFailed);
    if (stop.stop_requested())
        co_return failure(kCancelled);
    auto updater = make_updater(app, config);
    if (!updater)
        co_return failure(kFailed);

    // The downloads folder, cleared of what installs of earlier offers left.
    auto local = app.app_local_data_dir();
    if (!local)
        co_return failure(kFailed);
    const fs::path downloads = base::kept::update_downloads.in(*local);
    // What failed or cancelled installs of earlier offers left: this offer never resumes from it.
    auto prune = [downloads, offer = *offer, running = offer->current_version] {
        try {
            prune_other_offers(downloads, offer);
            prune_installer_copies(running, downloads / "bases" / (running + ".msi"));
            // What is left is this offer's: the next start keeps it while the offer is newer.
            std::error_code ignored;
            fs::create_directories(downloads, ignored);
            (void)base::write_file_atomically(downloads / kCheckpointOfferFile, offer.version);
        } catch (...) {
        }
        return true;
    };
    auto pruning = runtime.blocking(std::move(prune));
    (void)co_await std::move(pruning);
    if (stop.stop_requested())
        co_return failure(kCancelled);

    // Download progress, throttled.
    auto throttle = std::make_shared<ProgressThrottle>(app);
    update_download::Progress progress
        = [throttle](std::string_view stage, std::uint64_t received, std::uint64_t total) {
              throttle->report(stage, received, total);
          };
    throttle->report("downloading", 0, 0);

    // The cached installer or a delta patch.
    auto cheap = [offer = *offer, downloads, progress, stop] {
        return update_download::download(offer, downloads, progress, stop);
    };
    auto cheapening = runtime.blocking(std::move(cheap));
    auto cheaper = co_await std::move(cheapening);
    if (stop.stop_requested())
        co_return failure(kCancelled);
    std::optional<std::string> bytes;
    if (auto* found = std::get_if<std::string>(&cheaper)) {
        bytes = std::move(*found);
    } else if (auto* failed = std::get_if<update_download::DeltaFailure>(&cheaper)) {
        delta_fallback_file(app, *failed, *offer);
        if (!failed->fullFallback) {
            download_error_file(app, failed->error, *offer);
            co_return failure(kFailed);
        }
    }

    // The full installer.
    if (!bytes) {
        throttle->report("downloading", 0, 0);
        auto parts = http::parse_url(offer->download_url);
        if (!parts || parts->scheme != "https") {
            download_error_file(app, "Update download requires HTTPS", *offer);
            co_return failure(kFailed);
        }
        auto size = expected_size(offer->raw_json);
        update_download::FetchJob job;
        job.url = offer->download_url;
        job.expected_size = size;
        // The whole installer's hash takes seconds: a cancel must not wait for it.
        job.verify = [updater = *updater, offer = *offer, stop](
                         std::string_view fetched) { return updater.verify(offer, fetched, stop); };
        job.checkpoint_folder = downloads / checkpoint_name(*offer, size);
        job.offer = *offer;
        job.progress = progress;
        auto fetch = [job, stop] { return update_download::fetch_file(job, stop); };
        auto fetching = runtime.blocking(std::move(fetch));
        auto fetched = co_await std::move(fetching);
        if (stop.stop_requested())
            co_return failure(kCancelled);
        if (!fetched) {
            download_error_file(app, fetched.error(), *offer);
            co_return failure(kFailed);
        }
        bytes = std::move(*fetched);
    }

    // The point of no return.
    {
        std::lock_guard lock(pending->cancel_mutex);
        if (pending->cancel_requested.load())
            co_return failure(kCancelled);
        pending->cancel_signal.reset();
    }
    const std::uint64_t length = bytes->size();
    // Progress: verifying.
    emit_progress(app, "verifying", length, length);

    // The installer cache.
    auto store
        = [downloads, offer = *offer, bytes = std::move(*bytes)]() mutable -> std::optional<std::string> {
        try {
            return update_delta::store_installer(downloads, offer, std::move(bytes));
        } catch (...) {
            return std::nullopt;
        }
    };
    auto storing = runtime.blocking(std::move(store));
    auto cached = co_await std::move(storing);
    if (!cached)
        co_return failure(kFailed);

    // Settings and the resume record.
    if (auto saved = save_for_restart(inputs, *offer); !saved)
        co_return saved;

    // Progress: installing.
    emit_progress(app, "installing", length, length);

    // The hand-off to the installer.
    InstallRun run;
    run.relaunch = inputs.relaunch;
    run.end_process = [app] { (void)app.exit(0); };
    auto hand_off = [updater = *updater, offer = std::move(*offer), installer = std::move(*cached),
                        run]() -> Result<void> {
        try {
            return updater.install(offer, installer, run);
        } catch (...) {
            return failure(kFailed);
        }
    };
    auto handing = runtime.blocking(std::move(hand_off));
    auto handed = co_await std::move(handing);
    if (!handed) {
        clear_resume(app);
        co_return failure(kFailed);
    }
    emit_progress(app, "restarting", 0, std::nullopt);
    co_return Result<void> {};
}

asio::awaitable<Result<Json>> updater_check(shell::AppHandle app)
{
    auto checking = check(app, false);
    co_return co_await std::move(checking);
}

asio::awaitable<Result<void>> updater_install(InstallInputs inputs)
{
    auto pending = inputs.app.try_state<PendingUpdate>();
    if (!pending || !pending->install_lock.try_lock())
        co_return failure(kFailed);
    shell::AsyncLockHold hold(pending->install_lock);

    auto decision = std::make_shared<shell::Completion<bool>>();
    {
        std::lock_guard lock(pending->cancel_mutex);
        pending->cancel_requested = false;
        pending->cancel_signal.emplace(decision);
    }
    auto done = std::make_shared<shell::Completion<Result<void>>>();
    std::stop_source stop;
    auto executor = co_await asio::this_coro::executor;
    shell::AppHandle app = inputs.app;
    asio::co_spawn(executor, install(std::move(inputs), stop.get_token()),
        [done, decision](std::exception_ptr failed, Result<void> result) {
            done->set(failed ? failure(kFailed) : std::move(result));
            decision->set(true);
        });
    auto deciding = decision->wait();
    bool finished = co_await std::move(deciding);
    if (!finished)
        stop.request_stop();
    // The install lock is given back only once the task has stopped, so a new install never runs
    // beside the remains of a cancelled one.
    auto ending = done->wait();
    Result<void> result = co_await std::move(ending);
    if (!finished)
        result = failure(kCancelled);
    {
        std::lock_guard lock(pending->cancel_mutex);
        pending->cancel_signal.reset();
    }
    if (!result)
        emit_progress(app, result.error() == kCancelled ? "idle" : "error", 0, std::nullopt);
    co_return result;
}

asio::awaitable<Result<bool>> updater_cancel(shell::AppHandle app)
{
    auto pending = app.try_state<PendingUpdate>();
    if (!pending)
        co_return failure(kFailed);
    bool fired = false;
    {
        std::lock_guard lock(pending->cancel_mutex);
        if (auto signal = std::exchange(pending->cancel_signal, std::nullopt)) {
            pending->cancel_requested = true;
            fired = signal->fire();
        }
    }
    if (!fired)
        co_return false;
    auto locking = pending->install_lock.lock_for(kCancelWait);
    if (!co_await std::move(locking))
        co_return failure(kFailed);
    pending->install_lock.unlock();
    co_return true;
}

Json updater_progress(const shell::AppHandle& app)
{
    auto pending = app.try_state<PendingUpdate>();
    if (!pending)
        return progress_document("idle", 0, std::nullopt);
    return *pending->progress.lock_taking_over();
}

}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
