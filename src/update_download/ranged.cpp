#include "base/kept_files.h"
#include "base/result.h"
#include "base/thread_name.h"
#include "update_download/update_download.h"

#include "base/file.h"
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
                base::name_this_thread("update-worker");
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

    // Checks that `path` (one of base::kept::update_chunks) is a regular file of exactly `length` bytes and,
    // unless `out` is null, reads them into `out`. A shorter or longer file is an incomplete checkpoint.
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
        if (!out)
            return {};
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

    // The chunks in order in `out`, the whole file's buffer: the chunk files are checked, and read
    // back unless this round's worker already put the chunk there (`held`). Several threads read at
    // once, since a download resumed after a restart reads up to 1 GiB back and the first touch of
    // fresh memory costs less when its page faults come from several cores. The bytes filled, or
    // the first failure in file order, as if the chunks had been read one after another. A cancel
    // ends the reading within a chunk per reader.
    Result<std::uint64_t> assemble(const fs::path& folder, std::uint64_t total, std::uint64_t chunks,
        char* out, const bool* held, std::stop_token cancel)
    {
        constexpr std::uint64_t kReaders = 8;
        std::vector<std::optional<std::string>> failures(static_cast<std::size_t>(chunks));
        std::atomic<std::uint64_t> next { 0 };
        auto read_some = [&] {
            for (std::uint64_t index; !cancel.stop_requested() && (index = next++) < chunks;) {
                std::uint64_t first = index * CHUNK_SIZE;
                auto place = held[static_cast<std::size_t>(index)] ? nullptr : out + first;
                auto read = read_chunk(folder / (chunk_name(index) + ".part"), place,
                    std::min(total, first + CHUNK_SIZE) - first);
                if (!read)
                    failures[static_cast<std::size_t>(index)] = std::move(read.error());
            }
        };
        {
            std::vector<std::jthread> readers;
            for (std::uint64_t i = 1; i < std::min(chunks, kReaders); ++i)
                readers.emplace_back([&read_some] {
                    base::name_this_thread("update-read");
                    read_some();
                });
            read_some();
        }
        if (cancel.stop_requested())
            return std::unexpected(std::string(kCancelled));
        std::uint64_t filled = 0;
        for (std::uint64_t index = 0; index < chunks; ++index) {
            if (auto& failure = failures[static_cast<std::size_t>(index)])
                return std::unexpected(std::move(*failure));
            filled = std::min(total, (index + 1) * CHUNK_SIZE);
        }
        return filled;
    }

    // The round's transfers, with `out` the whole file's buffer that the workers copy their chunks
    // to; then the assembly. The bytes filled, or the round's failure.
    Result<std::uint64_t> run_round(const Client& client, const Request& request, const fs::path& folder,
        std::uint64_t total, const std::string& validator, std::uint64_t workers, const Progress& progress,
        const TransferTimeouts& timeouts, std::stop_token cancel, char* out)
    {
        std::atomic<std::uint64_t> received { 0 };
        std::uint64_t const chunks = (total + CHUNK_SIZE - 1) / CHUNK_SIZE;
        // One flag per chunk, each written by its worker only (a vector of bits would share words).
        auto held = std::make_unique<bool[]>(static_cast<std::size_t>(chunks));
        std::uint64_t next = 0;
        auto next_tick = Clock::now();
        std::uint64_t mark = 0;
        auto mark_time = Clock::now();
        {
            // The set joins every worker when it goes away, before `out` and `held` can.
            WorkerSet set(cancel);
            auto fail = [&](std::string text) -> Result<std::uint64_t> {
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
                    std::uint64_t first = index * CHUNK_SIZE;
                    ChunkCopy copy { { out + first,
                                         static_cast<std::size_t>(
                                             std::min(total, first + CHUNK_SIZE) - first) },
                        &held[static_cast<std::size_t>(index)] };
                    set.start([&, index, copy](std::stop_token stop, std::stop_token abort) {
                        return fetch_chunk(client, request, folder, validator, timeouts, index, total,
                            received, stop, abort, copy);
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
        }

        progress("verifying", total, total);
        return assemble(folder, total, chunks, out, held.get(), cancel);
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
    // The whole file's buffer, reserved once, comes first so that each worker can put its chunk in
    // place as it arrives: the bytes are then in memory once the last chunk is saved, and only
    // chunks found on disk are read back. It is never zeroed: that would touch every page of up to
    // 1 GiB once more.
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(total));
    Result<std::uint64_t> filled = 0;
    std::exception_ptr thrown;
    bytes.resize_and_overwrite(static_cast<std::size_t>(total), [&](char* out, std::size_t) -> std::size_t {
        try {
            filled = run_round(
                client, request, folder, total, validator, workers, progress, timeouts, cancel, out);
        } catch (...) {
            thrown = std::current_exception();
        }
        return filled && !thrown ? static_cast<std::size_t>(*filled) : 0;
    });
    if (thrown)
        std::rethrow_exception(thrown);
    if (!filled)
        return std::unexpected(std::move(filled.error()));
    if (bytes.size() != total)
        return std::unexpected(std::string("Update package was incomplete"));
    return bytes;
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
        auto round_client = TRY(client(offer, round > 0));
        auto bytes = attempt(*round_client, round, workers);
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
    // A few deletions at once: each one waits for the disk to take back the chunk's blocks, and
    // the disk serves several of those waits together.
    constexpr std::size_t kRemovers = 4;
    std::atomic<std::size_t> next { 0 };
    auto remove_some = [&] {
        for (std::size_t index; (index = next++) < doomed.size();) {
            std::error_code ignored;
            fs::remove(doomed[index], ignored);
        }
    };
    std::vector<std::jthread> removers;
    for (std::size_t i = 1; i < std::min(doomed.size(), kRemovers); ++i)
        removers.emplace_back([&remove_some] {
            base::name_this_thread("update-remove");
            remove_some();
        });
    remove_some();
}

}
