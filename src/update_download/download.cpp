#include "update_download/update_download.h"

#include <exception>

namespace update_download {

namespace fs = std::filesystem;

namespace {

    constexpr std::size_t kExaminedDeltas = 16;

    // A blocking step's abnormal end becomes a failure that still lets the full download follow.
    template <class Step> auto guarded(Step step) -> Result<decltype(step())>
    {
        try {
            return step();
        } catch (const std::exception& failure) {
            return std::unexpected(std::string("Update step failed: ") + failure.what());
        } catch (...) {
            return std::unexpected(std::string("Update step failed"));
        }
    }

    bool usable(const Offer& offer, const Delta& entry)
    {
        using update_delta::is_plain_version;
        using update_delta::is_sha256_hex;
        return entry.algorithm == update_delta::kDeltaAlgorithm && is_plain_version(entry.fromVersion)
            && entry.fromVersion == offer.current_version && entry.toVersion == offer.version
            && is_plain_version(entry.toVersion) && is_sha256_hex(entry.baseSha256)
            && is_sha256_hex(entry.targetSha256) && is_sha256_hex(entry.sha256) && entry.targetSize >= 1
            && entry.targetSize <= update_delta::kMaxInstallerSize && entry.size >= 1
            && entry.size < 4 * entry.targetSize / 5 && http::parse_url(entry.url)
            && patch_source_allowed(offer.download_url, entry.url);
    }

    std::optional<Delta> choose_delta(const Offer& offer)
    {
        const auto& manifest = offer.raw_json;
        if (!manifest.is_object())
            return std::nullopt;
        auto deltas = manifest.find("deltas");
        if (deltas == manifest.end() || !deltas->is_array())
            return std::nullopt;
        std::size_t examined = 0;
        for (const auto& element : *deltas) {
            if (examined++ == kExaminedDeltas)
                break;
            auto entry = base::json::from_value<Delta>(element);
            if (entry && usable(offer, *entry))
                return *entry;
        }
        return std::nullopt;
    }

}

bool patch_source_allowed(std::string_view download_url, std::string_view patch_url)
{
    auto download = http::parse_url(download_url);
    auto patch = http::parse_url(patch_url);
    return download && patch && patch->scheme == "https" && http::same_origin(*download, *patch)
        && patch->user.empty() && patch->password.empty();
}

DownloadResult download(const Offer& offer, const fs::path& download_folder, const Progress& progress,
    std::stop_token cancel, const TransferTimeouts& timeouts)
{
    if (cancel.stop_requested())
        return DeltaFailure { false, std::string(kCancelled) };
    if (update_delta::is_plain_version(offer.version)) {
        fs::path cached = download_folder / "bases" / (offer.version + ".msi");
        std::error_code error;
        if (fs::is_regular_file(fs::symlink_status(cached, error))) {
            auto read = guarded([&] { return update_delta::cached_installer(offer, cached, cancel); });
            if (cancel.stop_requested())
                return DeltaFailure { false, std::string(kCancelled) };
            if (!read)
                return DeltaFailure { true, read.error() };
            if (*read)
                return std::move(**read);
        }
    }
    if (cancel.stop_requested())
        return DeltaFailure { false, std::string(kCancelled) };

    auto entry = choose_delta(offer);
    if (!entry)
        return std::monostate {};
    auto base = guarded([&] {
        return update_delta::find_base(download_folder, offer.current_version, entry->baseSha256, cancel);
    });
    if (cancel.stop_requested())
        return DeltaFailure { false, std::string(kCancelled) };
    if (!base)
        return DeltaFailure { true, base.error() };
    if (!*base)
        return std::monostate {};

    auto patch_url = http::parse_url(entry->url);
    if (!patch_url)
        return DeltaFailure { false, "Invalid patch URL" };
    if (!patch_source_allowed(offer.download_url, entry->url) || entry->size < 1
        || entry->size > update_delta::kMaxInstallerSize || !update_delta::is_sha256_hex(entry->sha256))
        return DeltaFailure { false, "Invalid patch source" };

    FetchJob job;
    job.url = entry->url;
    job.expected_size = entry->size;
    // Hashed in parts, so that a cancel does not wait for up to 1 GiB of hashing.
    job.verify = [expected = entry->sha256, cancel](std::string_view bytes) -> Result<void> {
        auto digest = update_delta::sha256_hex(bytes, cancel);
        if (!digest)
            return std::unexpected(std::string(kCancelled));
        if (*digest != expected)
            return std::unexpected(std::string("Patch checksum mismatch"));
        return {};
    };
    job.checkpoint_folder = download_folder / ("delta-" + entry->sha256);
    job.offer = offer;
    job.progress = progress;
    job.timeouts = timeouts;
    auto patch = fetch_file(job, cancel);
    if (!patch)
        return DeltaFailure { false, patch.error() };

    progress("verifying", entry->size, entry->size);
    auto rebuilt = guarded([&] { return update_delta::apply(offer, **base, *patch, *entry, cancel); });
    if (cancel.stop_requested())
        return DeltaFailure { false, std::string(kCancelled) };
    if (!rebuilt)
        return DeltaFailure { true, rebuilt.error() };
    if (!*rebuilt)
        return DeltaFailure { true, rebuilt->error() };
    return std::move(**rebuilt);
}

}
