#include "update_download/update_download.h"

#include "base/file.h"
#include "base/memory.h"
#include "base/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

namespace update_download {

namespace fs = std::filesystem;

namespace {

    using Clock = std::chrono::steady_clock;

    bool four_digits(std::string_view text)
    {
        return text.size() == 4
            && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    }

    // The workers of one round: threads that report their ends in a queue. The set stops and
    // joins every worker when it goes away, so no worker outlives its round.
    class WorkerSet {
    public:
        explicit WorkerSet(std::stop_token cancel)
            : m_on_cancel(cancel, [this] { m_abort.request_stop(); })
        {
        }
        WorkerSet(const WorkerSet&) = delete;
        WorkerSet& operator=(const WorkerSet&) = delete;
        ~WorkerSet()
        {
            m_stop.request_stop();
            m_abort.request_stop();
            for (auto& thread : m_threads)
                thread.join();
        }

        template <class Work> void start(Work work)
        {
            ++m_running;
            m_threads.emplace_back([this, work = std::move(work)] {
                Result<void> result;
                try {
                    result = work(m_stop.get_token(), m_abort.get_token());
                } catch (const std::exception& failure) {
                    result = std::unexpected(std::string("Update worker failed: ") + failure.what());
                } catch (...) {
                    result = std::unexpected(std::string("Update worker failed"));
                }
                {
                    std::lock_guard lock(m_mutex);
                    m_ended.push_back(std::move(result));
                }
                m_changed.notify_all();
            });
        }

        std::size_t running() const { return m_running; }

        // The next worker's end, or nothing when `until` came first.
        std::optional<Result<void>> next_end(Clock::time_point until)
        {
            std::unique_lock lock(m_mutex);
            if (!m_changed.wait_until(lock, until, [this] { return !m_ended.empty(); }))
                return std::nullopt;
            auto result = std::move(m_ended.front());
            m_ended.pop_front();
            --m_running;
            return result;
        }

        // Raises the stop signal, gives the workers the grace to save what they wrote, then aborts
        // the rest.
        void stop_workers()
        {
            m_stop.request_stop();
            auto until = Clock::now() + STOP_GRACE;
            while (m_running > 0 && next_end(until))
                ;
            m_abort.request_stop();
        }

        void abort() { m_abort.request_stop(); }

    private:
        std::stop_source m_stop;
        std::stop_source m_abort;
        std::stop_callback<std::function<void()>> m_on_cancel;
        std::mutex m_mutex;
        std::condition_variable m_changed;
        std::deque<Result<void>> m_ended;
        std::vector<std::thread> m_threads;
        std::size_t m_running = 0;
    };

    // Reads exactly `length` bytes of the regular file at `path` into `out`. The file must hold
    // exactly that many: a shorter or longer one is an incomplete checkpoint.
    Result<void> read_chunk(const fs::path& path, char* out, std::uint64_t length)
    {
        base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (!fd)
            return std::unexpected(base::system_error_text(errno));
        struct stat info { };
        if (::fstat(fd.get(), &info) != 0)
            return std::unexpected(base::system_error_text(errno));
        if (!S_ISREG(info.st_mode))
            return std::unexpected(base::system_error_text(S_ISDIR(info.st_mode) ? EISDIR : EINVAL));
        if (static_cast<std::uint64_t>(info.st_size) != length)
            return std::unexpected(std::string("Incomplete update checkpoint"));
        std::uint64_t filled = 0;
        while (filled < length) {
            ssize_t got = ::read(fd.get(), out + filled, static_cast<std::size_t>(length - filled));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return std::unexpected(base::system_error_text(errno));
            if (got == 0)
                return std::unexpected(std::string("Incomplete update checkpoint"));
            filled += static_cast<std::uint64_t>(got);
        }
        // A file that grew since its size was taken is not the chunk that was counted.
        char extra = 0;
        if (::read(fd.get(), &extra, 1) > 0)
            return std::unexpected(std::string("Incomplete update checkpoint"));
        return {};
    }

    // The chunks read back in order into one buffer of the whole file. The buffer is filled
    // straight from the files: zeroing it first would touch every page of up to 1 GiB once more.
    Result<std::string> assemble(const fs::path& folder, std::uint64_t total, std::uint64_t chunks)
    {
        std::string bytes;
        bytes.reserve(static_cast<std::size_t>(total));
        base::advise_large_buffer(bytes.data(), bytes.capacity());
        std::optional<std::string> failure;
        bytes.resize_and_overwrite(static_cast<std::size_t>(total), [&](char* out, std::size_t) {
            std::uint64_t filled = 0;
            for (std::uint64_t index = 0; index < chunks; ++index) {
                std::uint64_t first = index * CHUNK_SIZE;
                std::uint64_t expected = std::min(total, first + CHUNK_SIZE) - first;
                if (auto read = read_chunk(folder / (chunk_name(index) + ".part"), out + filled, expected);
                    !read) {
                    failure = read.error();
                    break;
                }
                filled += expected;
            }
            return static_cast<std::size_t>(filled);
        });
        if (failure)
            return std::unexpected(std::move(*failure));
        if (bytes.size() != total)
            return std::unexpected(std::string("Update package was incomplete"));
        return bytes;
    }

}

std::uint64_t round_workers(std::uint64_t round)
{
    constexpr std::uint64_t workers[] = { 8, 4, 2, 1 };
    return workers[std::min<std::uint64_t>(round, 3)];
}

Result<std::string> download_round(const Client& client, const Request& request, const fs::path& folder,
    std::uint64_t total, const std::string& validator, std::uint64_t workers, const Progress& progress,
    const TransferTimeouts& timeouts, std::stop_token cancel)
{
    std::atomic<std::uint64_t> received { 0 };
    std::uint64_t const chunks = (total + CHUNK_SIZE - 1) / CHUNK_SIZE;
    std::uint64_t next = 0;
    auto next_tick = Clock::now();
    std::uint64_t mark = 0;
    auto mark_time = Clock::now();
    WorkerSet set(cancel);

    auto fail = [&](std::string text) -> Result<std::string> {
        set.stop_workers();
        if (cancel.stop_requested())
            return std::unexpected(std::string(kCancelled));
        progress("retrying", std::min<std::uint64_t>(received, total), total);
        return std::unexpected(std::move(text));
    };

    for (;;) {
        if (cancel.stop_requested()) {
            set.abort();
            return std::unexpected(std::string(kCancelled));
        }
        while (next < chunks && set.running() < workers) {
            std::uint64_t index = next++;
            set.start([&, index](std::stop_token stop, std::stop_token abort) {
                return fetch_chunk(
                    client, request, folder, validator, timeouts, index, total, received, stop, abort);
            });
        }
        if (set.running() == 0)
            break;
        if (auto ended = set.next_end(next_tick)) {
            if (!*ended)
                return fail(ended->error());
            continue;
        }
        auto now = Clock::now();
        next_tick = now + timeouts.progress_tick;
        std::uint64_t got = std::min<std::uint64_t>(received, total);
        progress("downloading", got, total);
        if (got >= mark && got - mark >= PROGRESS_STEP) {
            mark = got;
            mark_time = now;
        }
        if (now - mark_time >= timeouts.progress_window)
            return fail("Update transfer stopped making useful progress");
    }

    progress("verifying", total, total);
    return assemble(folder, total, chunks);
}

Result<std::string> download_resumable(const fs::path& folder, const Offer& offer,
    std::uint64_t expected_size, const Progress& progress, const Attempt& attempt, std::stop_token cancel)
{
    std::uint64_t round = 0;
    std::uint64_t stalled = 0;
    std::string last_error;
    for (;;) {
        if (cancel.stop_requested())
            return std::unexpected(std::string(kCancelled));
        if (stalled >= MAX_STALLED_ROUNDS)
            return std::unexpected(last_error);
        std::uint64_t workers = round_workers(round);
        std::uint64_t before = checkpoint_bytes(folder);
        if (round > 0) {
            progress("retrying", before, expected_size);
            if (!http::sleep_for(RETRY_PAUSE, cancel))
                return std::unexpected(std::string(kCancelled));
        }
        log_transfer(folder, round, "connecting", "");
        auto round_client = client(offer, round > 0);
        if (!round_client)
            return std::unexpected(round_client.error());
        auto bytes = attempt(**round_client, round, workers);
        if (bytes)
            return bytes;
        if (cancel.stop_requested())
            return std::unexpected(std::string(kCancelled));
        log_transfer(folder, round, "retrying", bytes.error());
        last_error = bytes.error();
        std::uint64_t after = checkpoint_bytes(folder);
        std::uint64_t gain = after > before ? after - before : 0;
        stalled = gain < PROGRESS_STEP ? stalled + 1 : 0;
        ++round;
    }
}

std::uint64_t checkpoint_bytes(const fs::path& folder)
{
    std::map<std::string, std::uint64_t> largest;
    std::error_code error;
    fs::directory_iterator listing(folder, error);
    if (error)
        return 0;
    for (auto it = fs::begin(listing); it != fs::end(listing); it.increment(error)) {
        if (error)
            break;
        std::string name = it->path().filename().string();
        auto dot = name.rfind('.');
        if (dot == std::string::npos)
            continue;
        std::string stem = name.substr(0, dot);
        std::string extension = name.substr(dot + 1);
        if (!four_digits(stem) || (extension != "part" && extension != "partial"))
            continue;
        std::error_code status_error;
        auto status = it->symlink_status(status_error);
        if (status_error || !fs::is_regular_file(status))
            continue;
        auto size = it->file_size(status_error);
        if (status_error || size > CHUNK_SIZE)
            continue;
        auto& kept = largest[stem];
        kept = std::max<std::uint64_t>(kept, size);
    }
    std::uint64_t sum = 0;
    for (const auto& [stem, size] : largest)
        sum += size;
    return sum;
}

void clear_checkpoints(const fs::path& folder)
{
    std::error_code error;
    fs::directory_iterator listing(folder, error);
    if (error)
        return;
    std::vector<fs::path> doomed;
    for (auto it = fs::begin(listing); it != fs::end(listing); it.increment(error)) {
        if (error)
            return;
        std::string name = it->path().filename().string();
        bool chunk_file = name.ends_with(".part") || name.ends_with(".partial") || name.ends_with(".next");
        if (chunk_file && four_digits(std::string_view(name).substr(0, name.find('.'))))
            doomed.push_back(it->path());
    }
    for (const auto& path : doomed) {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
}

}
