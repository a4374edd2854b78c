#include "update_download/update_download.h"

#include "base/atomic_file.h"
#include "base/file.h"
#include "base/kept_files.h"
#include "base/memory.h"
#include "base/unique_fd.h"
#include "base/uuid.h"
#include "http/header_values.h"
#include "update_download/internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

namespace update_download {

namespace fs = std::filesystem;

namespace {

    // The size of the regular file a name leads to (links followed), or nothing.
    std::optional<std::uint64_t> regular_file_size(const fs::path& path)
    {
        struct stat info { };
        if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            return std::nullopt;
        return static_cast<std::uint64_t>(info.st_size);
    }

    // Writeback starts every so many bytes of a chunk. A worker that mirrors its chunk into the
    // whole file's buffer also writes the file from there in steps of this size: whole pages in
    // few calls cost the system less than the transport's pieces of odd sizes, one call each.
    constexpr std::uint64_t kWritebackStep = 1024 * 1024;

    // Hands the disk the chunk's bytes `from`..`to` without waiting for them, so that the flush at
    // the chunk's end finds little left to write. Without it the round's workers, which advance
    // together, reach their flushes together, and every connection idles while the disk writes
    // all of their chunks at once. A failure only loses the head start: the flush reports the
    // disk's errors.
    void start_writeback(int fd, std::uint64_t from, std::uint64_t to)
    {
#ifdef __linux__
        (void)::sync_file_range(
            fd, static_cast<off_t>(from), static_cast<off_t>(to - from), SYNC_FILE_RANGE_WRITE);
#else
        (void)fd;
        (void)from;
        (void)to;
#endif
    }

    // Moves the file `from` over `to`. No rename replaces a folder, so a folder by the chunk file's
    // name (nothing this program makes there) is removed first: left standing, it would fail every
    // round of the transfer for good.
    Result<void> move_file(const fs::path& from, const fs::path& to)
    {
        if (::rename(from.c_str(), to.c_str()) == 0)
            return {};
        int error = errno;
        std::error_code status_error;
        if (fs::is_directory(fs::symlink_status(to, status_error))) {
            std::error_code ignored;
            fs::remove_all(to, ignored);
            if (::rename(from.c_str(), to.c_str()) == 0)
                return {};
            error = errno;
        }
        return std::unexpected(base::system_error_text(error));
    }

    // The same for the worker's temporary file, which goes when it cannot take its place: a
    // transfer that fails round after round must not leave one behind each time.
    Result<void> settle_temporary(const fs::path& temporary, const fs::path& to)
    {
        auto moved = move_file(temporary, to);
        if (!moved) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
        }
        return moved;
    }

}

std::optional<ContentRange> parse_content_range(std::string_view value)
{
    constexpr std::string_view prefix = "bytes ";
    if (!value.starts_with(prefix))
        return std::nullopt;
    value.remove_prefix(prefix.size());
    auto slash = value.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    auto range = value.substr(0, slash);
    auto dash = range.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    auto first = http::unsigned_decimal(range.substr(0, dash));
    auto last = http::unsigned_decimal(range.substr(dash + 1));
    auto total = http::unsigned_decimal(value.substr(slash + 1));
    if (!first || !last || !total || *total > update_delta::kMaxInstallerSize || *first > *last
        || *last >= *total)
        return std::nullopt;
    return ContentRange { *first, *last, *total };
}

std::string chunk_name(std::uint64_t index)
{
    std::string digits = std::to_string(index);
    return std::string(digits.size() < 4 ? 4 - digits.size() : 0, '0') + digits;
}

Result<void> fetch_chunk(const Client& client, const Request& request, const fs::path& folder,
    const std::string& validator, const TransferTimeouts& timeouts, std::uint64_t index, std::uint64_t total,
    std::atomic<std::uint64_t>& received, std::stop_token stop, std::stop_token abort, ChunkCopy copy)
{
    std::uint64_t const first = index * CHUNK_SIZE;
    std::uint64_t const last = std::min(total, (index + 1) * CHUNK_SIZE) - 1;
    std::uint64_t const expected = last - first + 1;
    std::string const name = chunk_name(index);
    fs::path const part = folder / (name + ".part");
    fs::path const partial = folder / (name + ".partial");

    if (regular_file_size(part) == expected) {
        received += expected;
        return {};
    }
    std::uint64_t resume = 0;
    if (auto size = regular_file_size(partial); size && *size <= expected)
        resume = *size;
    received += resume;
    if (resume == expected)
        return move_file(partial, part);

    // One of base::kept::update_chunks' temporaries, which the next start removes when a kill
    // leaves it behind.
    fs::path const temporary = folder / (name + "." + base::random_uuid() + ".next");
    if (resume > 0) {
        std::error_code error;
        fs::copy_file(partial, temporary, fs::copy_options::overwrite_existing, error);
        if (error)
            return std::unexpected(error.message());
    }
    auto opened = base::open_regular(temporary, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (!opened)
        return std::unexpected(std::move(opened.error()));
    base::UniqueFd fd = std::move(*opened);
    std::uint64_t count = resume;
    std::uint64_t written_back = resume;
    const bool mirrored = resume == 0 && copy.bytes.size() == expected;
    // Each worker readies its own part of the fresh buffer, so the round's workers share the work.
    if (mirrored)
        base::prepare_pages(copy.bytes.data(), copy.bytes.size());
    // Bytes in the file; those from here to `count` are only in the mirror yet.
    std::uint64_t written = resume;
    auto write_out = [&]() -> Result<void> {
        if (written == count)
            return {};
        TRY(base::write_all(fd.get(),
            std::string_view(copy.bytes.data() + written, static_cast<std::size_t>(count - written))));
        written = count;
        return {};
    };

    std::optional<std::string> failure;
    if (stop.stop_requested()) {
        failure = "Update connection reset";
    } else {
        std::stop_source interrupt;
        std::stop_callback on_stop(stop, [&] { interrupt.request_stop(); });
        std::stop_callback on_abort(abort, [&] { interrupt.request_stop(); });
        auto connection = client.open();
        if (!connection) {
            failure = connection.error();
        } else {
            http::HttpRequest range;
            range.url = request.url;
            range.headers = request_headers(request);
            range.headers.push_back(
                "Range: bytes=" + std::to_string(first + resume) + "-" + std::to_string(last));
            if (!validator.empty())
                range.headers.push_back("If-Range: " + validator);
            range.head_timeout = timeouts.response;
            range.body_gap = timeouts.read_gap;
            range.total_timeout = timeouts.range_deadline;
            bool complete = false;
            auto fetched = connection->get(
                range,
                [&](const http::HttpHead& head) {
                    if (head.status != 206) {
                        failure = "Range unavailable: " + std::to_string(head.status) + " "
                            + std::string(http::reason_phrase(head.status));
                        return false;
                    }
                    auto value = head.header("Content-Range");
                    auto parsed
                        = value && http::usable_header(*value) ? parse_content_range(*value) : std::nullopt;
                    if (!parsed || *parsed != ContentRange { first + resume, last, total }) {
                        failure = "Update range did not match the requested bytes";
                        return false;
                    }
                    return true;
                },
                [&](std::string_view piece) {
                    // The chunk is whole; whatever else the server would send is not read.
                    if (complete)
                        return false;
                    if (piece.size() > expected - count) {
                        failure = "Update range was too large";
                        return false;
                    }
                    if (mirrored) {
                        std::memcpy(copy.bytes.data() + count, piece.data(), piece.size());
                    } else if (auto wrote = base::write_all(fd.get(), piece); !wrote) {
                        failure = wrote.error();
                        return false;
                    } else {
                        written += piece.size();
                    }
                    count += piece.size();
                    received += piece.size();
                    if (count - written >= kWritebackStep || count == expected) {
                        if (auto wrote = write_out(); !wrote) {
                            failure = wrote.error();
                            return false;
                        }
                    }
                    if (count - written_back >= kWritebackStep) {
                        start_writeback(fd.get(), written_back, count);
                        written_back = count;
                    }
                    // Reading on to the body's end lets the connection serve the next chunk.
                    complete = count == expected;
                    return true;
                },
                interrupt.get_token());
            if (!failure && !complete) {
                if (abort.stop_requested())
                    failure = std::string(kCancelled);
                else if (fetched.end == http::FetchEnd::Stopped)
                    failure = "Update connection reset";
                else if (fetched.end == http::FetchEnd::Complete)
                    failure = "Update range was incomplete";
                else if (fetched.expired == http::Limit::head)
                    failure = "Update response timed out";
                else if (fetched.expired == http::Limit::body_gap)
                    failure = "Update download stalled";
                else if (fetched.expired == http::Limit::total)
                    failure = "Update range deadline exceeded";
                else
                    failure = fetched.error;
            }
        }
    }

    // An aborted worker leaves its temporary file for the folder's clearing.
    if (abort.stop_requested())
        return std::unexpected(std::string(kCancelled));
    // What arrived before a failure is kept as well, for the next attempt to resume from.
    if (auto wrote = write_out(); !wrote)
        return std::unexpected(wrote.error());
    if (::fsync(fd.get()) != 0)
        return std::unexpected(base::system_error_text(errno));
    if (fd.close() != 0)
        return std::unexpected(base::system_error_text(errno));
    if (!failure) {
        if (auto moved = settle_temporary(temporary, part); !moved)
            return moved;
        std::error_code ignored;
        fs::remove(partial, ignored);
        if (mirrored && copy.held)
            *copy.held = true;
        return {};
    }
    if (count > resume) {
        if (auto moved = settle_temporary(temporary, partial); !moved)
            return moved;
        return std::unexpected(*failure);
    }
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::unexpected(*failure);
}

}
