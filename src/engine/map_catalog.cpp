#include "engine/map_catalog.h"

#include "base/embedded.h"

TB_DECLARE_EMBEDDED(tb_maps_json);

namespace engine {

Result<std::vector<model::MapPack>> parse_map_catalog(std::string_view text)
{
    return base::json::from_text<std::vector<model::MapPack>>(text);
}

std::string_view built_in_map_catalogue() { return base::embedded_text(tb_maps_json, tb_maps_json_size); }

Result<std::vector<model::MapPack>> load_map_catalog(std::string_view text)
{
    auto maps = parse_map_catalog(text);
    if (!maps)
        return std::unexpected("Bundled map catalog must be valid: " + maps.error());
    for (const auto& map : *maps) {
        // The check's own key is dropped: the catalogue ships with the build, so any failure is a
        // defect of the build and names neither map nor rule.
        if (!map.validate())
            return std::unexpected(std::string("Invalid bundled map"));
    }
    return maps;
}

Result<std::vector<model::MapPack>> load_map_catalog() { return load_map_catalog(built_in_map_catalogue()); }

}
