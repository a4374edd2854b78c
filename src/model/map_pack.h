#pragma once

// The built-in map catalogue's records: one `MapPack` per map with its floors, navigation
// levels, points of interest, drawn features and artwork.

#include "base/json.h"
#include "base/result.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace model {

// [x, z] in world metres.
using Point2 = std::array<double, 2>;

// World (x, z) to image: imageX = a·x + c·z + e, imageY = b·x + d·z + f, as [a, b, c, d, e, f].
using Affine = std::array<double, 6>;

struct Artwork {
    std::string path;
    std::array<double, 4> viewBox {};
    Affine worldToImage {};
    double bearing = 0.0;
    std::optional<std::string> baseLayer;
    std::optional<std::string> defaultFloor;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<Artwork>("struct Artwork", field("path", &Artwork::path),
            field("viewBox", &Artwork::viewBox), field("worldToImage", &Artwork::worldToImage),
            field("bearing", &Artwork::bearing), field("baseLayer", &Artwork::baseLayer),
            field("defaultFloor", &Artwork::defaultFloor))
            .positional();
    }
};

struct MapImage {
    std::string dataUrl;
    Affine worldToImage {};

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<MapImage>("struct MapImage", field("dataUrl", &MapImage::dataUrl),
            field("worldToImage", &MapImage::worldToImage))
            .positional();
    }
};

struct Floor {
    std::string id;
    std::string name;
    std::optional<double> minY;
    std::optional<double> maxY;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<Floor>("struct Floor", field("id", &Floor::id), field("name", &Floor::name),
            field("minY", &Floor::minY), field("maxY", &Floor::maxY))
            .positional();
    }
};

struct NavigationExtent {
    std::array<double, 2> height {};
    // Each rectangle is two opposite corners, in either order.
    std::vector<std::array<Point2, 2>> bounds;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<NavigationExtent>("struct NavigationExtent",
            field("height", &NavigationExtent::height), field("bounds", &NavigationExtent::bounds))
            .positional();
    }
};

struct NavigationLevel {
    std::string id;
    std::string name;
    std::int32_t order = 0;
    std::optional<std::string> floor;
    std::vector<NavigationExtent> extents;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<NavigationLevel>("struct NavigationLevel",
            field("id", &NavigationLevel::id), field("name", &NavigationLevel::name),
            field("order", &NavigationLevel::order), field("floor", &NavigationLevel::floor),
            field("extents", &NavigationLevel::extents))
            .positional();
    }
};

// A point of interest. Keys it does not name are kept in `other` (an object, or null when there
// are none) and written first, in byte order of the key.
struct Poi {
    std::string id;
    std::string name;
    double x = 0.0;
    double z = 0.0;
    std::optional<double> y;
    std::optional<double> minY;
    std::optional<double> maxY;
    std::optional<std::string> source;
    std::vector<std::string> aliases;
    std::string kind;
    std::optional<std::string> faction;
    std::optional<std::string> condition;
    std::optional<std::string> floor;
    base::json::Value other;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<Poi>("struct Poi", field("id", &Poi::id), field("name", &Poi::name),
            field("x", &Poi::x), field("z", &Poi::z), field("y", &Poi::y), field("minY", &Poi::minY),
            field("maxY", &Poi::maxY), field("source", &Poi::source),
            field("aliases", &Poi::aliases).or_default(), field("kind", &Poi::kind),
            field("faction", &Poi::faction), field("condition", &Poi::condition), field("floor", &Poi::floor))
            .keep_unknown(&Poi::other);
    }
};

}

namespace base::json {

// A point writes the keys it kept before its own.
template <> struct Codec<model::Poi> {
    static Result<void> read(Input& in, model::Poi& out) { return detail::read_record(in, out); }
    static void write(Writer& w, const model::Poi& poi);
    static Value to_value(const model::Poi& poi) { return detail::record_to_value(poi); }
};

}

namespace model {

struct Feature {
    std::string kind;
    std::vector<Point2> points;
    std::optional<std::string> floor;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<Feature>("struct Feature", field("kind", &Feature::kind),
            field("points", &Feature::points), field("floor", &Feature::floor))
            .positional();
    }
};

struct MapPack {
    std::vector<NavigationLevel> levels;
    std::uint32_t schemaVersion = 0;
    bool demo = false;
    std::string id;
    std::string name;
    std::string attribution;
    std::array<double, 4> bounds {};
    std::vector<Feature> features;
    std::vector<Poi> pois;
    std::vector<Floor> floors;
    std::optional<MapImage> image;
    std::optional<Artwork> artwork;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<MapPack>("struct MapPack", field("levels", &MapPack::levels).or_default(),
            field("schemaVersion", &MapPack::schemaVersion), field("demo", &MapPack::demo).or_default(),
            field("id", &MapPack::id), field("name", &MapPack::name),
            field("attribution", &MapPack::attribution), field("bounds", &MapPack::bounds),
            field("features", &MapPack::features).or_default(), field("pois", &MapPack::pois).or_default(),
            field("floors", &MapPack::floors).or_default(), field("image", &MapPack::image),
            field("artwork", &MapPack::artwork))
            .positional();
    }

    // Every check a map of the catalogue must pass; the first failure answers "error.map".
    Result<void> validate() const;

    // The key "maps" and one {id, name, floors} object per map, in list order.
    static void write_summaries(base::json::Writer& writer, std::span<const MapPack> maps);
};

// The first map whose id equals `id` byte for byte, demo maps included; nullptr when none does.
const MapPack* find_map(std::span<const MapPack> maps, std::string_view id);

// The map document: every key of the map in declared order, absent values as null.
std::string write_map_document(const MapPack& map);

}
