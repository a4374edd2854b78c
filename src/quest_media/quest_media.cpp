#include "quest_media/quest_media.h"

#include "base/app_data.h"
#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/file.h"
#include "base/hex.h"
#include "base/kept_files.h"
#include "base/result.h"
#include "http/http_client.h"
#include "quest_logs/quest_logs.h"
#include "quest_media/entities.h"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unordered_map>

namespace quest_media {

namespace fs = std::filesystem;

namespace {

    constexpr std::array<std::string_view, 3> kImageTypes { "image/jpeg", "image/png", "image/webp" };

    std::unexpected<std::string> unavailable() { return base::error_message(kUnavailable); }

    // The value of `name="..."` in a tag: to the next double quote or the end of the tag.
    std::optional<std::string_view> attribute(std::string_view tag, std::string_view name)
    {
        auto marker = std::string(name) + "=\"";
        auto at = tag.find(marker);
        if (at == std::string_view::npos)
            return std::nullopt;
        auto value = tag.substr(at + marker.size());
        return value.substr(0, value.find('"'));
    }

    std::string first_characters(std::string_view text, std::size_t count)
    {
        std::size_t at = 0;
        for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
            ++at;
            while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
                ++at;
        }
        return std::string(text.substr(0, at));
    }

    struct Fetched {
        long status = 0;
        std::optional<std::string> content_type;
        std::string body;
    };

    // GET with the reading rule: a 2xx status and a body of at most `limit` bytes. `check_head` may
    // refuse the answer from its head before anything else is looked at.
    Result<Fetched> fetch(const std::string& url, const WikiEndpoint& endpoint, std::size_t limit,
        const std::function<bool(const http::HttpHead&)>& check_head = {})
    {
        auto client = http::HttpClient::create(std::string(kUserAgent), endpoint.ca_file);
        if (!client)
            return unavailable();
        http::HttpRequest request;
        request.url = url;
        request.total_timeout = endpoint.timeout;
        request.connect_to = endpoint.connect_to;
        Fetched fetched;
        bool refused = false;
        bool too_long = false;
        auto end = client->get(
            request,
            [&](const http::HttpHead& head) {
                fetched.status = head.status;
                fetched.content_type = head.content_type;
                if ((check_head && !check_head(head)) || head.status < 200 || head.status > 299
                    || (head.content_length && *head.content_length > limit)) {
                    refused = true;
                    return false;
                }
                return true;
            },
            [&](std::string_view piece) {
                if (fetched.body.size() + piece.size() > limit) {
                    too_long = true;
                    return false;
                }
                fetched.body.append(piece);
                return true;
            });
        if (refused || too_long || end.end != http::FetchEnd::Complete)
            return unavailable();
        return fetched;
    }

    // The cached gallery, which this program wrote: no more photos than a gallery keeps.
    std::optional<std::vector<Photo>> photos_from_json(std::string_view text)
    {
        auto photos = base::json::from_text<std::vector<Photo>>(text, kMaxPhotos);
        if (!photos)
            return std::nullopt;
        return std::move(*photos);
    }

    // Of the wiki's answer only the page's markup is kept; everything else is passed over
    // unbuilt, so no array of the answer is read into memory at all.
    struct PageMarkup {
        std::string html;
        static constexpr auto json_record()
        {
            return base::json::record<PageMarkup>(
                "struct PageMarkup", base::json::field("*", &PageMarkup::html));
        }
    };
    struct ParsedPage {
        PageMarkup text;
        static constexpr auto json_record()
        {
            return base::json::record<ParsedPage>(
                "struct ParsedPage", base::json::field("text", &ParsedPage::text));
        }
    };
    struct PageAnswer {
        ParsedPage parse;
        static constexpr auto json_record()
        {
            return base::json::record<PageAnswer>(
                "struct PageAnswer", base::json::field("parse", &PageAnswer::parse));
        }
    };

    bool fresh(const fs::path& file)
    {
        struct stat status { };
        if (::stat(file.c_str(), &status) != 0)
            return false;
        auto modified = std::chrono::system_clock::time_point(
            std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec));
        auto age = std::chrono::system_clock::now() - modified;
        return age >= std::chrono::system_clock::duration::zero() && age < kCacheLifetime;
    }

    // Each task's wiki address by task id; a task without one maps to nothing.
    using WikiIndex = std::unordered_map<std::string, std::optional<std::string>>;

    WikiIndex wiki_index(std::string_view catalogue_text)
    {
        WikiIndex index;
        auto catalogue = base::json::parse(catalogue_text);
        if (!catalogue || !catalogue->is_object())
            return index;
        auto tasks = catalogue->find("tasks");
        if (tasks == catalogue->end() || !tasks->is_array())
            return index;
        for (const auto& task : *tasks) {
            if (!task.is_object())
                continue;
            auto id = task.find("id");
            if (id == task.end() || !id->is_string())
                continue;
            auto wiki = task.find("wiki");
            std::optional<std::string> address;
            if (wiki != task.end() && wiki->is_string())
                address = wiki->get<std::string>();
            // The first task with an id is the one a lookup finds.
            index.emplace(id->get<std::string>(), std::move(address));
        }
        return index;
    }

    std::optional<std::string> task_wiki(std::string_view catalogue_text, std::string_view task_id)
    {
        // The built-in catalogue is large and never changes: it is read once, not per lookup.
        static const WikiIndex built_in = wiki_index(quest_logs::built_in_catalogue());
        WikiIndex given;
        const WikiIndex& index = catalogue_text.empty() ? built_in : (given = wiki_index(catalogue_text));
        auto found = index.find(std::string(task_id));
        if (found == index.end())
            return std::nullopt;
        return found->second;
    }

    // Letters, digits and the `kept` bytes as they are, a space as "+" when `plus_for_space`, every
    // other byte as %XX.
    std::string percent_escaped(std::string_view text, std::string_view kept, bool plus_for_space)
    {
        static constexpr char kHex[] = "0123456789ABCDEF";
        std::string out;
        for (char c : text) {
            auto byte = static_cast<unsigned char>(c);
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
                || kept.find(c) != std::string_view::npos)
                out.push_back(c);
            else if (c == ' ' && plus_for_space)
                out.push_back('+');
            else
                out += { '%', kHex[byte >> 4], kHex[byte & 0xF] };
        }
        return out;
    }

}

std::string cache_file_name(std::string_view task_id)
{
    // Every other byte is escaped, so an id never names a folder, an alternate stream or a device.
    return percent_escaped(task_id, "._-", false) + ".json";
}

std::string form_encode(std::string_view text) { return percent_escaped(text, "*-._", true); }

std::string page_name(std::string_view path)
{
    while (path.starts_with("/wiki/"))
        path.remove_prefix(6);
    path = path.substr(0, path.find('&'));
    std::string decoded;
    for (std::size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        if (c == '+') {
            decoded.push_back(' ');
        } else if (c == '%' && i + 2 < path.size() && base::hex_digit_value(path[i + 1]) >= 0
            && base::hex_digit_value(path[i + 2]) >= 0) {
            decoded.push_back(static_cast<char>(
                base::hex_digit_value(path[i + 1]) * 16 + base::hex_digit_value(path[i + 2])));
            i += 2;
        } else {
            decoded.push_back(c);
        }
    }
    return base::to_valid_utf8(decoded);
}

std::string plain_text(std::string_view html)
{
    std::string text;
    bool in_tag = false;
    for (char c : html) {
        if (in_tag) {
            in_tag = c != '>';
            continue;
        }
        if (c == '<')
            in_tag = true;
        else if (c != '>')
            text.push_back(c);
    }
    text = replace_each(text, kCaptionEntities);
    std::string joined;
    for (auto word : base::split_unicode_space(text)) {
        if (!joined.empty())
            joined.push_back(' ');
        joined.append(word);
    }
    return joined;
}

bool image_allowed(std::string_view url, const WikiEndpoint& endpoint)
{
    if (url.size() >= 1'600)
        return false;
    auto address = http::parse_url(url);
    return address && address->scheme == "https" && address->host == endpoint.image_host
        && address->port == 443 && address->path.starts_with(kImagePathPrefix) && !address->has_credentials;
}

std::vector<Photo> gallery_photos(std::string_view html, const WikiEndpoint& endpoint)
{
    constexpr std::string_view kGalleryBox = "class=\"gallerybox\"";
    constexpr std::string_view kGalleryText = "class=\"gallerytext\"";
    std::vector<std::string_view> parts;
    for (auto at = html.find(kGalleryBox); at != std::string_view::npos;) {
        auto start = at + kGalleryBox.size();
        auto next = html.find(kGalleryBox, start);
        parts.push_back(
            html.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start));
        at = next;
    }
    std::vector<Photo> photos;
    for (std::size_t index = 0; index < parts.size() && index < kMaxGalleryBlocks; ++index) {
        auto part = parts[index];
        auto img = part.find("<img ");
        if (img == std::string_view::npos)
            continue;
        auto tag = part.substr(img + 5);
        tag = tag.substr(0, std::min(tag.find('>'), tag.find("<img ")));
        auto source = attribute(tag, "data-src");
        if (!source)
            source = attribute(tag, "src");
        if (!source)
            continue;
        auto url = replace_each(*source, kAddressEntities);
        if (!image_allowed(url, endpoint)
            || std::any_of(photos.begin(), photos.end(), [&](const Photo& p) { return p.url == url; }))
            continue;
        std::string caption;
        if (auto marker = part.find(kGalleryText); marker != std::string_view::npos) {
            auto after = part.substr(marker + kGalleryText.size());
            if (auto close = after.find('>'); close != std::string_view::npos) {
                auto inner = after.substr(close + 1);
                caption = plain_text(inner.substr(0, inner.find("</div>")));
            }
        }
        if (caption.empty()) {
            auto alt = attribute(tag, "alt");
            caption = alt ? plain_text(*alt) : "Quest reference";
        }
        photos.push_back(Photo { std::move(url), first_characters(caption, kMaxCaptionCharacters) });
        if (photos.size() == kMaxPhotos)
            break;
    }
    return photos;
}

Result<std::vector<Photo>> reference_media(std::string_view task_id, const MediaOptions& options)
{
    auto wiki = task_wiki(options.catalogue, task_id);
    if (!wiki)
        return unavailable();
    auto address = http::parse_url(*wiki);
    if (!address || address->host.empty())
        return unavailable();
    if (address->host != options.endpoint.wiki_host || !address->path.starts_with("/wiki/"))
        return std::vector<Photo> {};

    auto local = base::local_app_data_folder();
    if (!local)
        return unavailable();
    auto folder = base::kept::quest_reference.in(*local).parent_path();
    std::error_code error;
    fs::create_directories(folder, error);
    if (error || !fs::is_directory(folder, error))
        return unavailable();
    auto cache = folder / cache_file_name(task_id);
    if (fresh(cache))
        if (auto text = base::read_file(cache, base::kept::quest_reference.cap))
            if (auto cached = photos_from_json(*text))
                return *cached;

    auto url = "https://" + options.endpoint.wiki_host
        + "/api.php?action=parse&page=" + form_encode(page_name(address->path)) + "&prop=text&format=json";
    auto page = TRY(fetch(url, options.endpoint, kMaxPageBytes));
    auto answer = base::json::from_text<PageAnswer>(page.body, 0);
    if (!answer)
        return unavailable();

    auto photos = gallery_photos(answer->parse.text.html, options.endpoint);
    std::string stored;
    base::json::write(stored, photos);
    // Replaced whole: a cache cut short would stand for the page until it is stale.
    (void)base::write_file_atomically(cache, stored, base::kept::quest_reference.temporary_extension());
    return photos;
}

Result<std::string> reference_image(std::string_view url, const MediaOptions& options)
{
    if (!image_allowed(url, options.endpoint))
        return unavailable();
    std::string media_type;
    auto image = fetch(std::string(url), options.endpoint, kMaxImageBytes, [&](const http::HttpHead& head) {
        std::string value = head.content_type.value_or("");
        if (!std::all_of(
                value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); }))
            value.clear();
        media_type = value.substr(0, value.find(';'));
        return std::find(kImageTypes.begin(), kImageTypes.end(), media_type) != kImageTypes.end();
    });
    if (!image)
        return std::unexpected(image.error());
    return "data:" + media_type + ";base64," + base::encode_base64(image->body);
}

Result<std::string> reference_media_json(std::string_view task_id, const MediaOptions& options)
{
    auto photos = TRY(reference_media(task_id, options));
    std::string text;
    base::json::write(text, photos);
    return text;
}

Result<std::string> reference_image_json(std::string_view url, const MediaOptions& options)
{
    auto image = TRY(reference_image(url, options));
    std::string text;
    base::json::write_string(text, image);
    return text;
}

}
