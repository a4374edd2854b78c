#include "loot/watcher.h"

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/file.h"
#include "base/json_value.h"
#include "base/kept_files.h"
#include "base/result.h"
#include "base/thread_name.h"
#include "base/uuid.h"
#include "engine/folder.h"
#include "platform/game_window.h"
#include "platform/key_press.h"

#include <cctype>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <thread>

namespace loot {

namespace {

    using namespace std::chrono_literals;

    constexpr std::string_view kWatcherFailed = "loot.failed";
    constexpr std::string_view kWatcherSuperseded = "loot.superseded";
    constexpr std::string_view kUnavailable = "This feature is temporarily unavailable.";
    constexpr std::uint64_t kSecond = 10'000'000;
    constexpr std::uint64_t kSmallest = 1'025;
    constexpr std::uint64_t kLargest = 23'999'999;
    // The nice value of the preparation: a tenth of a core beside one busy thread of the default.
    constexpr int kPreparePriority = 10;

    void emit_error(const Host& host, std::string_view message)
    {
        if (host.emit)
            host.emit("loot-error", base::json::Value(std::string(message)).dump());
    }

    std::uint64_t file_time(const struct timespec& time)
    {
        if (time.tv_sec < 0)
            return 0;
        return static_cast<std::uint64_t>(time.tv_sec) * kSecond
            + static_cast<std::uint64_t>(time.tv_nsec) / 100;
    }

    std::optional<FileStamp> stamp_of(const std::filesystem::path& path, bool follow_links)
    {
        struct stat info { };
        int done = follow_links ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
        if (done != 0)
            return std::nullopt;
        return FileStamp { static_cast<std::uint64_t>(info.st_size), file_time(info.st_mtim) };
    }

    bool is_screenshot_name(const std::string& name)
    {
        if (name.size() >= 512 || !base::check_utf8(name))
            return false;
        if (name.size() < 5 || name[4] != '-')
            return false;
        for (int i = 0; i < 4; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(name[i])))
                return false;
        }
        auto dot = name.rfind('.');
        if (dot == std::string::npos || dot < 5)
            return false;
        auto extension = name.substr(dot + 1);
        return extension.size() == 3 && std::tolower(static_cast<unsigned char>(extension[0])) == 'p'
            && std::tolower(static_cast<unsigned char>(extension[1])) == 'n'
            && std::tolower(static_cast<unsigned char>(extension[2])) == 'g';
    }

    void pause(const Host& host, std::chrono::milliseconds duration)
    {
        if (host.sleep)
            host.sleep(duration);
        else
            std::this_thread::sleep_for(duration);
    }

    // One request of the watcher from its folder test to its draft.
    class Serving {
    public:
        Serving(Loot::Shared& shared, LootRequest request)
            : m_shared(shared)
            , m_host(shared.host)
            , m_request(std::move(request))
        {
        }

        Result<void> run()
        {
            const auto& settings = m_request.settings;
            auto folder = engine::check_folder(settings.folder);
            if (!folder)
                return base::error_message("error.folder");
            auto start_time = file_time_now();
            auto listing = TRY(list_folder(*folder));
            auto picture = folder_picture(listing);

            if (auto pressed = press_screenshot_key(); !pressed)
                return pressed;
            auto screenshot = TRY(wait_for_screenshot(*folder, picture, start_time));

            if (auto entered = enter("analyzing"); !entered)
                return entered;
            emit_state(m_host);

            auto analysis = TRY(m_host.analyze(screenshot.path, [this] { return current(); }));
            if (auto still = ensure(); !still)
                return still;
            if (!m_host.quotes)
                return base::error_message("market.unavailable");
            const auto quotes = TRY(m_host.quotes(settings.gameMode));
            apply_quotes(analysis.items, quotes);

            auto bytes = base::read_file(screenshot.path, base::kept::screenshots.cap);
            if (!bytes)
                return base::error_message(kWatcherFailed);
            std::string image = "data:image/png;base64," + base::encode_base64(*bytes);

            loot_recognition::RaidLoot record;
            record.analysisVersion = loot_recognition::kAnalysisVersion;
            record.id = base::random_uuid();
            record.at = now_ms();
            record.mode = settings.gameMode;
            record.filename = screenshot.path.filename().string();
            record.items = std::move(analysis.items);
            record.expenses = 0;
            record.cropRight = analysis.cropRight;
            bound_record(record);

            auto app_data = m_host.app_data_folder
                ? m_host.app_data_folder()
                : Result<std::filesystem::path>(base::error_message(kWatcherFailed));
            if (!app_data)
                return base::error_message(kWatcherFailed);
            auto pending = *app_data / kFolderName / base::kept::loot_pending.name();
            {
                auto state = m_shared.state.lock();
                if (!state)
                    return base::error_message(kWatcherFailed);
                if (auto still = ensure(); !still)
                    return still;
                if (!write_pending(pending, record))
                    return base::error_message(kWatcherFailed);
                (*state)->status = "review";
                (*state)->image = std::move(image);
                (*state)->draft = record;
            }
            m_host.publish_result(record);
            emit_state(m_host);
            return {};
        }

        // Ends the request with an error text; an overtaken request leaves no trace.
        void fail(const std::string& message)
        {
            {
                auto state = m_shared.state.lock_taking_over();
                if (!m_shared.state.is_poisoned()) {
                    if (!current())
                        return;
                    state->status = "error";
                    state->error = message;
                }
            }
            emit_state(m_host);
        }

    private:
        bool current() const { return is_request_current(m_shared.generation, m_request.generation); }
        Result<void> ensure() const { return ensure_current(m_shared.generation, m_request.generation); }

        Result<void> enter(const char* status)
        {
            auto state = m_shared.state.lock();
            if (!state)
                return base::error_message(kWatcherFailed);
            if (auto still = ensure(); !still)
                return still;
            (*state)->status = status;
            (*state)->phaseStartedAt = now_ms();
            return {};
        }

        Result<void> press_screenshot_key()
        {
            if (!m_host.desktop)
                return base::error_message("loot.focusGame");
            auto game = platform::foreground_game(*m_host.desktop);
            if (!game)
                return base::error_message("loot.focusGame");
            auto deadline = m_host.steady_now() + 3s;
            for (;;) {
                if (auto still = ensure(); !still)
                    return still;
                auto pressed
                    = platform::press_hotkey(game->window, m_request.settings.captureKey, *m_host.desktop);
                if (pressed)
                    return {};
                if (pressed.error() != "status.keyHeld" || m_host.steady_now() >= deadline)
                    return std::unexpected(pressed.error());
                pause(m_host, 40ms);
            }
        }

        Result<ScreenshotCandidate> wait_for_screenshot(
            const std::string& folder, const FolderPicture& picture, std::uint64_t start_time)
        {
            auto deadline = m_host.steady_now() + 12s;
            for (;;) {
                if (m_host.steady_now() >= deadline)
                    return base::error_message("loot.noNewScreenshot");
                TRY(ensure());
                pause(m_host, 120ms);
                auto listing = TRY(list_folder(folder));
                std::optional<ScreenshotCandidate> newest;
                std::size_t position = 0;
                while (auto candidate = next_screenshot(listing, picture, start_time, position)) {
                    if (!newest || candidate->stamp.write_time >= newest->stamp.write_time)
                        newest = std::move(candidate);
                }
                if (!newest)
                    continue;
                pause(m_host, 180ms);
                // A file the game is still writing changes in between; the next poll takes it again.
                auto again = stamp_of(newest->path, true);
                if (again && *again == newest->stamp)
                    return std::move(*newest);
            }
        }

        Loot::Shared& m_shared;
        const Host& m_host;
        LootRequest m_request;
    };

}

bool WakeUp::send()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return false;
        m_pending = true;
    }
    m_changed.notify_one();
    return true;
}

bool WakeUp::receive()
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_pending || m_closed; });
    if (m_closed)
        return false;
    m_pending = false;
    return true;
}

void WakeUp::close()
{
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_changed.notify_all();
}

bool is_request_current(const std::atomic<std::uint64_t>& generation, std::uint64_t request)
{
    return generation.load() == request;
}

Result<void> ensure_current(const std::atomic<std::uint64_t>& generation, std::uint64_t request)
{
    if (!is_request_current(generation, request))
        return base::error_message(kWatcherSuperseded);
    return {};
}

void apply_quotes(std::vector<loot_recognition::LootItem>& items, const std::vector<market::Quote>& quotes)
{
    for (auto& item : items) {
        auto quote = std::ranges::find(quotes, item.item, &market::Quote::id);
        if (quote == quotes.end())
            continue;
        if (quote->banned)
            item.price = std::nullopt;
        else
            item.price = quote->price ? quote->price : quote->average;
        item.priceAt = quote->updated;
    }
}

void request_capture(Loot& loot)
{
    auto& shared = *loot.shared();
    const auto& host = shared.host;
    auto settings = host.settings ? host.settings() : std::nullopt;
    if (host.feature_enabled && !host.feature_enabled("raidLoot")) {
        emit_error(host, kUnavailable);
        return;
    }
    if (!settings) {
        emit_error(host, kWatcherFailed);
        return;
    }
    bool closed = false;
    {
        auto state = shared.state.lock();
        if (!state) {
            emit_error(host, kWatcherFailed);
            return;
        }
        auto generation = shared.generation.fetch_add(1) + 1;
        {
            auto slot = shared.slot.lock();
            if (!slot) {
                state.reset();
                emit_error(host, kWatcherFailed);
                return;
            }
            **slot = LootRequest { generation, std::move(*settings) };
        }
        drop_pending_file(host, loot.pending_path());
        auto& current = **state;
        current.status = "waiting";
        current.phaseStartedAt = now_ms();
        current.error.reset();
        current.draft.reset();
        current.image.reset();
        if (!loot.wake_up()->send()) {
            current.status = "error";
            closed = true;
        }
    }
    if (closed)
        emit_error(host, kWatcherFailed);
    else
        emit_state(host);
}

void watcher_thread(std::shared_ptr<WakeUp> wake_up, std::shared_ptr<Loot::Shared> shared)
{
    base::name_this_thread("loot-watcher");
    while (wake_up->receive()) {
        std::optional<LootRequest> request;
        {
            auto slot = shared->slot.lock_taking_over();
            request = std::exchange(*slot, std::nullopt);
        }
        if (!request || !is_request_current(shared->generation, request->generation))
            continue;
        Serving serving(*shared, std::move(*request));
        std::string failure;
        try {
            auto served = serving.run();
            if (served)
                continue;
            failure = served.error();
        } catch (...) {
            // Whatever went wrong in this request ends it; the watcher stays for the next one.
            failure = std::string(kWatcherFailed);
        }
        try {
            serving.fail(failure);
        } catch (...) {
        }
    }
}

bool start_preparation(const Loot& loot)
{
    auto shared = loot.shared();
    if (!shared->host.prepare || shared->preparation_started.exchange(true))
        return false;
    // The thread keeps the state, so the host it calls outlives it. It is most of a second of
    // processor time, so it runs at a lower priority: the other windows' pages still loading come
    // first, and it takes what they leave.
    try {
        std::thread([shared] {
            base::name_this_thread("loot-prepare");
            (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kPreparePriority);
            try {
                shared->host.prepare();
            } catch (...) {
                // The first analysis builds what is missing itself.
            }
        }).detach();
    } catch (const std::system_error&) {
        // Never in the caller's place, which is the window's own thread: the first analysis builds
        // it, and a later call may try again.
        shared->preparation_started = false;
        return false;
    }
    return true;
}

Result<std::vector<std::filesystem::path>> list_folder(const std::filesystem::path& folder)
{
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error)
        return base::error_message("error.folder");
    std::vector<std::filesystem::path> listing;
    for (auto end = std::filesystem::directory_iterator(); entries != end; entries.increment(error)) {
        if (error)
            return base::error_message("error.folder");
        listing.push_back(entries->path());
    }
    if (error)
        return base::error_message("error.folder");
    return listing;
}

FolderPicture folder_picture(const std::vector<std::filesystem::path>& listing)
{
    FolderPicture picture;
    for (const auto& path : listing) {
        if (auto stamp = stamp_of(path, false))
            picture.emplace(path.string(), *stamp);
    }
    return picture;
}

std::uint64_t file_time_now()
{
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto units = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
    return units < 0 ? 0 : static_cast<std::uint64_t>(units);
}

std::optional<ScreenshotCandidate> next_screenshot(const std::vector<std::filesystem::path>& listing,
    const FolderPicture& picture, std::uint64_t start_time, std::size_t& position)
{
    while (position < listing.size()) {
        const auto& path = listing[position++];
        struct stat own { };
        if (::lstat(path.c_str(), &own) != 0 || S_ISDIR(own.st_mode) || S_ISLNK(own.st_mode))
            continue;
        if (!is_screenshot_name(path.filename().string()))
            continue;
        auto stamp = stamp_of(path, true);
        if (!stamp)
            continue;
        auto seen = picture.find(path.string());
        if (seen != picture.end() && seen->second == *stamp)
            continue;
        if (start_time < kSecond || stamp->write_time < start_time - kSecond)
            continue;
        if (stamp->size < kSmallest || stamp->size > kLargest)
            continue;
        return ScreenshotCandidate { path, *stamp };
    }
    return std::nullopt;
}

}
