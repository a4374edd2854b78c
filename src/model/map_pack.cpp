#include "model/map_pack.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_set>

namespace model {

namespace {

constexpr std::string_view kMapError = "error.map";
constexpr std::string_view kPngPrefix = "data:image/png;base64,";

std::unexpected<std::string> map_error()
{
    return std::unexpected(std::string(kMapError));
}

bool length_within(std::string_view text, std::size_t min, std::size_t max)
{
    return text.size() >= min && text.size() <= max;
}

bool finite_below(double value, double limit)
{
    return std::isfinite(value) && std::fabs(value) < limit;
}

bool finite_at_most(double value, double limit)
{
    return std::isfinite(value) && std::fabs(value) <= limit;
}

bool valid_map_id(std::string_view id)
{
    if (!length_within(id, 1, 80))
        return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

bool all_finite(const Affine& m)
{
    for (double v : m) {
        if (!std::isfinite(v))
            return false;
    }
    return true;
}

double determinant(const Affine& m)
{
    return std::fabs(m[0] * m[3] - m[1] * m[2]);
}

// A floor reference passes when absent or naming one of the map's floors.
bool names_floor(const std::optional<std::string>& floor, const std::unordered_set<std::string_view>& floors)
{
    return !floor || floors.contains(*floor);
}

int base64_digit(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Standard base64 with "=" padding and nothing else: no white space, no bits left over.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::vector<unsigned char> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t at = 0; at < text.size(); at += 4) {
        bool last = at + 4 == text.size();
        std::size_t padding = 0;
        if (last) {
            padding = text[at + 3] == '=' ? (text[at + 2] == '=' ? 2 : 1) : 0;
        }
        std::uint32_t group = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            int digit = i >= 4 - padding ? 0 : base64_digit(static_cast<unsigned char>(text[at + i]));
            if (digit < 0)
                return std::nullopt;
            group = group << 6 | static_cast<std::uint32_t>(digit);
        }
        if ((padding == 1 && (group & 0xff) != 0) || (padding == 2 && (group & 0xffff) != 0))
            return std::nullopt;
        out.push_back(static_cast<unsigned char>(group >> 16));
        if (padding < 2)
            out.push_back(static_cast<unsigned char>(group >> 8 & 0xff));
        if (padding < 1)
            out.push_back(static_cast<unsigned char>(group & 0xff));
    }
    return out;
}

std::uint32_t big_endian_32(const std::vector<unsigned char>& bytes, std::size_t at)
{
    return std::uint32_t(bytes[at]) << 24 | std::uint32_t(bytes[at + 1]) << 16 | std::uint32_t(bytes[at + 2]) << 8
        | std::uint32_t(bytes[at + 3]);
}

bool valid_png_data_url(std::string_view url)
{
    auto bytes = decode_base64(url.substr(kPngPrefix.size()));
    if (!bytes || bytes->size() < 24)
        return false;
    static constexpr unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    for (std::size_t i = 0; i < 8; ++i) {
        if ((*bytes)[i] != signature[i])
            return false;
    }
    std::uint64_t width = big_endian_32(*bytes, 16);
    std::uint64_t height = big_endian_32(*bytes, 20);
    return width != 0 && height != 0 && width * height <= 40'000'000;
}

bool valid_level(const NavigationLevel& level, const std::unordered_set<std::string_view>& floors)
{
    if (level.id.empty() || level.order < -32 || level.order > 32 || level.extents.size() > 128)
        return false;
    if (!names_floor(level.floor, floors))
        return false;
    for (const auto& extent : level.extents) {
        if (!std::isfinite(extent.height[0]) || !std::isfinite(extent.height[1]) || !(extent.height[0] < extent.height[1]))
            return false;
        if (extent.bounds.size() > 128)
            return false;
        for (const auto& rectangle : extent.bounds) {
            for (const auto& corner : rectangle) {
                if (!finite_at_most(corner[0], 1'000'000) || !finite_at_most(corner[1], 1'000'000))
                    return false;
            }
        }
    }
    return true;
}

bool valid_feature(const Feature& feature, const std::unordered_set<std::string_view>& floors)
{
    static constexpr std::string_view kinds[] = {"road", "wall", "rail", "water", "forest", "building"};
    bool known = false;
    for (auto kind : kinds)
        known = known || feature.kind == kind;
    if (!known || feature.points.size() < 2 || feature.points.size() > 20'000)
        return false;
    for (const auto& point : feature.points) {
        if (!finite_below(point[0], 1'000'000) || !finite_below(point[1], 1'000'000))
            return false;
    }
    return names_floor(feature.floor, floors);
}

bool valid_poi(const Poi& poi, const std::unordered_set<std::string_view>& floors,
               std::unordered_set<std::string_view>& seen)
{
    if (poi.id.empty() || !seen.insert(poi.id).second)
        return false;
    if (!length_within(poi.name, 1, 100))
        return false;
    if (!finite_at_most(poi.x, 1'000'000) || !finite_at_most(poi.z, 1'000'000))
        return false;
    if (poi.kind != "exit" && poi.kind != "label" && poi.kind != "transit")
        return false;
    if (!names_floor(poi.floor, floors))
        return false;
    return !poi.condition || poi.condition->size() <= 500;
}

bool valid_artwork(const Artwork& artwork)
{
    std::string_view path = artwork.path;
    if (path.size() < 6 || !path.starts_with("/maps/") || path.find("..") != std::string_view::npos
        || !path.ends_with(".svg"))
        return false;
    return all_finite(artwork.worldToImage) && determinant(artwork.worldToImage) >= 1e-12;
}

bool valid_image(const MapImage& image)
{
    if (!std::string_view(image.dataUrl).starts_with(kPngPrefix))
        return false;
    for (double v : image.worldToImage) {
        if (!finite_below(v, 100'000'000))
            return false;
    }
    if (determinant(image.worldToImage) < 1e-10)
        return false;
    return valid_png_data_url(image.dataUrl);
}

}

Result<void> MapPack::validate() const
{
    if (schemaVersion != 1)
        return map_error();
    if (!valid_map_id(id))
        return map_error();
    if (!length_within(name, 1, 100) || !length_within(attribution, 1, 1'000))
        return map_error();
    for (double v : bounds) {
        if (!finite_below(v, 1'000'000))
            return map_error();
    }
    if (!(bounds[0] < bounds[2]) || !(bounds[1] < bounds[3]))
        return map_error();
    if (features.size() > 20'000 || pois.size() > 5'000 || floors.size() > 30)
        return map_error();

    std::unordered_set<std::string_view> floor_ids;
    for (const auto& floor : floors) {
        if (floor.id.empty() || floor.name.size() > 80 || !floor_ids.insert(floor.id).second)
            return map_error();
    }
    if (levels.size() > 32)
        return map_error();
    for (const auto& level : levels) {
        if (!valid_level(level, floor_ids))
            return map_error();
    }
    for (const auto& feature : features) {
        if (!valid_feature(feature, floor_ids))
            return map_error();
    }
    std::unordered_set<std::string_view> poi_ids;
    poi_ids.reserve(pois.size());
    for (const auto& poi : pois) {
        if (!valid_poi(poi, floor_ids, poi_ids))
            return map_error();
    }
    if (artwork && !valid_artwork(*artwork))
        return map_error();
    if (image && !valid_image(*image))
        return map_error();
    return {};
}

void MapPack::write_summaries(base::json::Writer& writer, std::span<const MapPack> maps)
{
    writer.key("maps");
    writer.begin_array();
    for (const auto& map : maps) {
        writer.begin_object();
        writer.key("id");
        writer.string(map.id);
        writer.key("name");
        writer.string(map.name);
        writer.key("floors");
        base::json::Codec<std::vector<Floor>>::write(writer, map.floors);
        writer.end_object();
    }
    writer.end_array();
}

const MapPack* find_map(std::span<const MapPack> maps, std::string_view id)
{
    for (const auto& map : maps) {
        if (map.id == id)
            return &map;
    }
    return nullptr;
}

std::string write_map_document(const MapPack& map)
{
    return base::json::to_text(map);
}

}

namespace base::json {

void Codec<model::Poi>::write(Writer& w, const model::Poi& poi)
{
    w.begin_object();
    // Value objects iterate in byte order of their keys.
    if (poi.other.is_object()) {
        for (const auto& [key, value] : poi.other.items()) {
            w.key(key);
            w.value(value);
        }
    }
    static constexpr auto declaration = model::Poi::json_record();
    std::apply([&](const auto&... f) {
        ((w.key(f.key), Codec<std::remove_cvref_t<decltype(poi.*f.member)>>::write(w, poi.*f.member)), ...);
    }, declaration.fields);
    w.end_object();
}

}
