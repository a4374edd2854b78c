#pragma once

// Reference pictures of a quest from its page on the game wiki: the gallery of the page (kept for
// seven days in a cache file per task) and single images handed back as data addresses, so the
// front-end never loads an outside address itself.

#include "base/json.h"
#include "base/result.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quest_media {

inline constexpr std::string_view kUnavailable = "quest.mediaUnavailable";
inline constexpr std::string_view kUserAgent = "Tollenbrook/1.0 (quest reference viewer)";
inline constexpr std::size_t kMaxPageBytes = 3'145'728;
inline constexpr std::size_t kMaxImageBytes = 2'097'152;
inline constexpr std::size_t kMaxGalleryBlocks = 40;
inline constexpr std::size_t kMaxPhotos = 16;
inline constexpr std::size_t kMaxCaptionCharacters = 240;
inline constexpr std::chrono::seconds kCacheLifetime { 604'800 };
inline constexpr std::string_view kImagePathPrefix = "/escapefromtarkov_gamepedia/images/";

struct Photo {
    std::string url;
    std::string caption;

    bool operator==(const Photo&) const = default;
    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<Photo>(
            "struct Photo", field("url", &Photo::url), field("caption", &Photo::caption));
    }
};

// Where the wiki is and how it is reached.
struct WikiEndpoint {
    std::string wiki_host = "escapefromtarkov.fandom.com";
    std::string image_host = "static.wikia.nocookie.net";
    // Trust anchors; empty means the system's store.
    std::string ca_file;
    // Connection overrides in the HTTP client's "HOST:PORT:TO-HOST:TO-PORT" form (tests only).
    std::vector<std::string> connect_to;
    std::chrono::milliseconds timeout { 12'000 };
};

struct MediaOptions {
    WikiEndpoint endpoint;
    std::string_view catalogue; // empty: the built-in quest catalogue
};

// The gallery of the task's wiki page: 0 to 16 photos, or "quest.mediaUnavailable".
Result<std::vector<Photo>> reference_media(std::string_view task_id, const MediaOptions& options = {});

// One allowed image as "data:<type>;base64,<bytes>", or "quest.mediaUnavailable".
Result<std::string> reference_image(std::string_view url, const MediaOptions& options = {});

// The answers of the two commands as JSON text: the photo list, or the data address as a string.
Result<std::string> reference_media_json(std::string_view task_id, const MediaOptions& options = {});
Result<std::string> reference_image_json(std::string_view url, const MediaOptions& options = {});

// The steps, for checks.
bool image_allowed(std::string_view url, const WikiEndpoint& endpoint);
std::vector<Photo> gallery_photos(std::string_view html, const WikiEndpoint& endpoint);
std::string plain_text(std::string_view html);
// The page name of a wiki path ("/wiki/Decisions%2C_Decisions" -> "Decisions,_Decisions").
std::string page_name(std::string_view path);
std::string form_encode(std::string_view text);
// The cache file's name: the task id with every byte outside [A-Za-z0-9._-] as %XX, then ".json".
std::string cache_file_name(std::string_view task_id);

}
