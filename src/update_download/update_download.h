#pragma once

// Fetching update files: the updater's HTTP client and transfer log, the resumable download in
// parallel 4 MiB ranges with checkpoint files that survive restarts, the single-stream fallback,
// and the installer download that prefers the cache and delta patches.
//
// Every operation blocks the calling thread (run it on a blocking pool) and takes a cancel token:
// once it is requested, the operation returns "update.cancelled" as soon as its current step
// allows, without log lines or progress reports of its own.

#include "base/result.h"
#include "http/http_client.h"
#include "update_delta/update_delta.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace update_download {

using update_delta::Delta;
using update_delta::Offer;

inline constexpr std::uint64_t CHUNK_SIZE = 4 * 1024 * 1024;
inline constexpr std::string_view kCancelled = "update.cancelled";
inline constexpr std::string_view kUserAgent = "Tollenbrook-Updater/3";

struct TransferTimeouts {
    std::chrono::milliseconds response { 15'000 };
    std::chrono::milliseconds read_gap { 8'000 };
    std::chrono::milliseconds range_deadline { 30'000 };
    std::chrono::milliseconds progress_window { 15'000 };
    std::chrono::milliseconds progress_tick { 150 };
};

// (stage, received bytes, total bytes or 0 when unknown)
using Progress = std::function<void(std::string_view stage, std::uint64_t received, std::uint64_t total)>;

// Transfer log ----------------------------------------------------------------------------------

// Appends {"at","error","phase","round"} to "transfer-events.jsonl" in the folder that contains
// `path`, starting the file afresh once it has grown past 512 KiB. Never fails.
void log_transfer(
    const std::filesystem::path& path, std::uint64_t round, std::string_view phase, std::string_view error);

// HTTP client -----------------------------------------------------------------------------------

// Follow when at most 4 URLs were visited before it and the target is https.
bool follow_redirect(std::string_view target, std::size_t visited);

// The settings of one round's client and the connection handles its workers take turns with: a
// worker borrows a handle for one request and gives it back, so the next chunk goes out on the
// connection the last one left open instead of a new connection and TLS handshake.
class Client {
public:
    class Connection {
    public:
        Connection(Connection&&) noexcept;
        Connection& operator=(Connection&&) = delete;
        ~Connection();
        http::FetchResult get(const http::HttpRequest& request,
            const std::function<bool(const http::HttpHead&)>& on_head,
            const std::function<bool(std::string_view)>& on_data, std::stop_token stop = {})
        {
            return m_handle.get(request, on_head, on_data, stop);
        }

    private:
        friend class Client;
        Connection(const Client* owner, http::HttpClient handle);
        const Client* m_owner;
        http::HttpClient m_handle;
    };

    // An idle handle of this client, or a new one.
    Result<Connection> open() const;
    const http::ClientOptions& options() const { return m_options; }

private:
    friend Result<std::shared_ptr<const Client>> client(const Offer& offer, bool pin);
    void give_back(http::HttpClient handle) const;

    http::ClientOptions m_options;
    mutable std::mutex m_mutex;
    mutable std::vector<http::HttpClient> m_idle;
};

// The updater's client for `offer`; `pin` restricts it to HTTP/1.1 explicitly (every round but the
// first).
Result<std::shared_ptr<const Client>> client(const Offer& offer, bool pin);

// Chunks and checkpoints ------------------------------------------------------------------------

struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t total = 0;
    bool operator==(const ContentRange&) const = default;
};

// "bytes <first>-<last>/<total>" with first <= last < total <= 1 GiB.
std::optional<ContentRange> parse_content_range(std::string_view value);

struct Request {
    std::string url;
    std::vector<http::Header> headers;
};

// The chunk file name: the index with at least four digits ("0007").
std::string chunk_name(std::uint64_t index);

// The chunk's place in the round's whole-file buffer. A worker that fetches its chunk from the
// first byte puts every piece there as well as in its file and, once the chunk is saved as ".part",
// raises `held`: the assembly then need not read that file back.
struct ChunkCopy {
    std::span<char> bytes;
    bool* held = nullptr;
};

// One worker: resumes chunk `index` from the checkpoint folder with one range request. `stop` is
// the round's stop signal (the worker saves what it wrote as ".partial"); `abort` ends it at once.
Result<void> fetch_chunk(const Client& client, const Request& request, const std::filesystem::path& folder,
    const std::string& validator, const TransferTimeouts& timeouts, std::uint64_t index, std::uint64_t total,
    std::atomic<std::uint64_t>& received, std::stop_token stop, std::stop_token abort, ChunkCopy copy = {});

// Rounds ----------------------------------------------------------------------------------------

inline constexpr std::uint64_t PROGRESS_STEP = 32'768;
inline constexpr std::uint64_t MAX_STALLED_ROUNDS = 4;
inline constexpr std::chrono::milliseconds RETRY_PAUSE { 300 };
inline constexpr std::chrono::milliseconds STOP_GRACE { 5'000 };
std::uint64_t round_workers(std::uint64_t round);

// One ranged round: `workers` chunk workers at a time, then the chunks read back in order.
Result<std::string> download_round(const Client& client, const Request& request,
    const std::filesystem::path& folder, std::uint64_t total, const std::string& validator,
    std::uint64_t workers, const Progress& progress, const TransferTimeouts& timeouts,
    std::stop_token cancel);

// The round loop around `attempt` (given the round's client, the round and its worker count).
using Attempt = std::function<Result<std::string>(const Client&, std::uint64_t round, std::uint64_t workers)>;
Result<std::string> download_resumable(const std::filesystem::path& folder, const Offer& offer,
    std::uint64_t expected_size, const Progress& progress, const Attempt& attempt, std::stop_token cancel);

// Bytes of the chunk files on disk (the larger of ".part" and ".partial" per chunk).
std::uint64_t checkpoint_bytes(const std::filesystem::path& folder);
// Deletes the chunk files (".part", ".partial", ".next") and nothing else.
void clear_checkpoints(const std::filesystem::path& folder);

// Files -------------------------------------------------------------------------------------------

struct FetchJob {
    std::string url;
    std::optional<std::uint64_t> expected_size;
    // Accepts the fetched bytes or answers the failure text.
    std::function<Result<void>(std::string_view bytes)> verify;
    std::filesystem::path checkpoint_folder;
    Offer offer;
    Progress progress;
    TransferTimeouts timeouts;
};

// Probe, then the ranged or single-stream route, then the check; in rounds until it succeeds or
// four rounds in a row gain nothing.
Result<std::string> fetch_file(const FetchJob& job, std::stop_token cancel = {});

Result<std::string> fetch_single(const Request& request, std::optional<std::uint64_t> expected_size,
    const Client& client, const TransferTimeouts& timeouts, const Progress& progress, std::stop_token cancel);

// Installer download ----------------------------------------------------------------------------

struct DeltaFailure {
    bool fullFallback = true;
    std::string error;
};

// Installer bytes, nothing (no cheaper route: download the full installer) or the delta route's
// failure.
using DownloadResult = std::variant<std::monostate, std::string, DeltaFailure>;

bool patch_source_allowed(std::string_view download_url, std::string_view patch_url);

DownloadResult download(const Offer& offer, const std::filesystem::path& download_folder,
    const Progress& progress, std::stop_token cancel = {}, const TransferTimeouts& timeouts = {});

}
