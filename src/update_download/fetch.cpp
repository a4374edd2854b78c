#include "base/kept_files.h"
#include "base/result.h"
#include "update_download/internal.h"
#include "update_download/update_download.h"

namespace update_download {

namespace fs = std::filesystem;

namespace {

    using Clock = std::chrono::steady_clock;

    std::string status_text(long status)
    {
        return "HTTP status " + std::to_string(status) + " " + std::string(http::reason_phrase(status));
    }

    std::optional<std::uint64_t> content_length(const http::HttpHead& head)
    {
        auto value = head.header("Content-Length");
        if (!value || value->empty())
            return std::nullopt;
        std::uint64_t length = 0;
        for (char c : *value) {
            if (c < '0' || c > '9' || length > (UINT64_MAX - 9) / 10)
                return std::nullopt;
            length = length * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return length;
    }

    // A strong validator only: a weak one cannot vouch that two ranges come from one file.
    std::string entity_validator(const http::HttpHead& head)
    {
        auto value = head.header("ETag");
        if (!value || value->starts_with("W/"))
            return {};
        for (unsigned char c : *value) {
            if (c != '\t' && (c < 0x20 || c > 0x7e))
                return {};
        }
        return *value;
    }

    struct Probe {
        std::optional<ContentRange> range; // when the server serves byte ranges
        std::string validator;
    };

    Result<Probe> probe(const Client& client, const Request& request, const TransferTimeouts& timeouts,
        std::stop_token cancel)
    {
        auto connection = TRY(client.open());
        http::HttpRequest head_request;
        head_request.url = request.url;
        head_request.headers = request_headers(request);
        head_request.headers.push_back("Range: bytes=0-0");
        head_request.head_timeout = timeouts.response;
        std::optional<http::HttpHead> head;
        auto fetched = connection.get(
            head_request,
            [&](const http::HttpHead& got) {
                head = got;
                return false; // the body is never read
            },
            [](std::string_view) { return false; }, cancel);
        if (cancel.stop_requested())
            return std::unexpected(std::string(kCancelled));
        if (!head) {
            if (fetched.expired == http::Limit::head)
                return std::unexpected(std::string("Update connection timed out"));
            return std::unexpected(fetched.error);
        }
        Probe found;
        if (head->status == 206) {
            auto value = head->header("Content-Range");
            auto range = value ? parse_content_range(*value) : std::nullopt;
            if (range && range->first == 0 && range->last == 0)
                found.range = range;
        }
        found.validator = entity_validator(*head);
        return found;
    }

}

Result<std::string> fetch_single(const Request& request, std::optional<std::uint64_t> expected_size,
    const Client& client, const TransferTimeouts& timeouts, const Progress& progress, std::stop_token cancel)
{
    auto connection = TRY(client.open());
    http::HttpRequest whole;
    whole.url = request.url;
    whole.headers = request_headers(request);
    whole.head_timeout = timeouts.response;
    whole.body_gap = timeouts.read_gap;

    std::optional<std::string> failure;
    std::string bytes;
    std::uint64_t known_total = 0;
    std::uint64_t mark = 0;
    auto mark_time = Clock::now();
    auto fetched = connection.get(
        whole,
        [&](const http::HttpHead& head) {
            if (head.status >= 400 && head.status <= 599) {
                failure = status_text(head.status);
                return false;
            }
            auto total = expected_size ? expected_size : content_length(head);
            if (total && *total >= 1 && *total <= update_delta::kMaxInstallerSize) {
                known_total = *total;
                bytes.reserve(static_cast<std::size_t>(known_total));
            }
            mark_time = Clock::now();
            return true;
        },
        [&](std::string_view piece) {
            std::uint64_t cap = known_total ? known_total : update_delta::kMaxInstallerSize;
            if (bytes.size() + piece.size() > cap) {
                failure = "Update response was too large";
                return false;
            }
            bytes.append(piece);
            progress("downloading", bytes.size(), known_total);
            auto now = Clock::now();
            if (bytes.size() - mark >= PROGRESS_STEP) {
                mark = bytes.size();
                mark_time = now;
            }
            if (now - mark_time >= timeouts.progress_window) {
                failure = "Update transfer stopped making useful progress";
                return false;
            }
            return true;
        },
        cancel);
    if (cancel.stop_requested())
        return std::unexpected(std::string(kCancelled));
    if (failure)
        return std::unexpected(*failure);
    if (fetched.end == http::FetchEnd::Failed) {
        if (fetched.expired == http::Limit::head)
            return std::unexpected(std::string("Update response timed out"));
        if (fetched.expired == http::Limit::body_gap)
            return std::unexpected(std::string("Update download stalled"));
        return std::unexpected(fetched.error);
    }
    if (bytes.empty() || (known_total && bytes.size() != known_total))
        return std::unexpected(std::string("Update response was incomplete"));
    return bytes;
}

Result<std::string> fetch_file(const FetchJob& job, std::stop_token cancel)
{
    if (cancel.stop_requested())
        return std::unexpected(std::string(kCancelled));
    // A folder of base::kept::update_downloads.
    const auto& folder = job.checkpoint_folder;
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        return std::unexpected(error.message());

    Request request { job.url, job.offer.headers };
    auto attempt
        = [&](const Client& client, std::uint64_t round, std::uint64_t workers) -> Result<std::string> {
        auto found = TRY(probe(client, request, job.timeouts, cancel));
        Result<std::string> bytes;
        if (found.range) {
            std::uint64_t total = found.range->total;
            if (job.expected_size && *job.expected_size != total)
                return std::unexpected(std::string("Update size changed"));
            bytes = download_round(
                client, request, folder, total, found.validator, workers, job.progress, job.timeouts, cancel);
        } else {
            bytes = fetch_single(request, job.expected_size, client, job.timeouts, job.progress, cancel);
        }
        if (!bytes)
            return bytes;
        if (cancel.stop_requested())
            return std::unexpected(std::string(kCancelled));
        job.progress("verifying", bytes->size(), bytes->size());
        if (auto verified = job.verify(*bytes); !verified) {
            // A check that a cancel cut short said nothing of the file: its chunks stay for the next
            // attempt.
            if (cancel.stop_requested())
                return std::unexpected(std::string(kCancelled));
            // A file that fails its check must not be resumed from: start the next round afresh.
            clear_checkpoints(folder);
            return std::unexpected(verified.error());
        }
        log_transfer(folder, round, "verified", "");
        clear_checkpoints(folder);
        std::error_code ignored;
        fs::remove(folder, ignored);
        return bytes;
    };
    return download_resumable(
        folder, job.offer, job.expected_size.value_or(0), job.progress, attempt, cancel);
}

}
