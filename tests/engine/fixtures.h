#pragma once

// Shared pieces of the engine tests: the built-in catalogue, golden files and small test maps.

#include "engine/map_catalog.h"
#include "model/map_pack.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace engine_test {

// Compares with a file under tests/engine/golden; TB_UPDATE_GOLDEN=1 rewrites it instead.
inline void expect_golden(const std::string& name, const std::string& actual)
{
    std::string path = std::string(TB_SOURCE_DIR) + "/tests/engine/golden/" + name;
    if (std::getenv("TB_UPDATE_GOLDEN")) {
        std::ofstream(path, std::ios::binary) << actual << '\n';
        return;
    }
    EXPECT_EQ(test_support::read_file(path).value_or(std::string()), actual + '\n') << "golden file " << name;
}

inline const std::vector<model::MapPack>& built_in()
{
    static const std::vector<model::MapPack> maps = [] {
        auto loaded = engine::load_map_catalog();
        EXPECT_TRUE(loaded) << loaded.error();
        return loaded ? *loaded : std::vector<model::MapPack> {};
    }();
    return maps;
}

inline model::Poi poi(std::string id, std::string kind, std::optional<std::string> faction = std::nullopt)
{
    model::Poi p;
    p.id = std::move(id);
    p.name = p.id;
    p.kind = std::move(kind);
    p.faction = std::move(faction);
    return p;
}

// A map spanning [-100, -50] to [100, 50] in x and z.
inline model::MapPack small_map(std::string id, bool demo = false)
{
    model::MapPack map;
    map.schemaVersion = 1;
    map.id = std::move(id);
    map.name = "Map " + map.id;
    map.demo = demo;
    map.bounds = { -100.0, -50.0, 100.0, 50.0 };
    map.floors = { { "Ground", "Ground level", std::nullopt, std::nullopt } };
    map.pois = { poi("exit-pmc", "exit", "pmc"), poi("exit-scav", "exit", "scav"),
        poi("exit-shared", "exit", "shared"), poi("exit-any", "exit"), poi("transit-1", "transit", "pmc"),
        poi("label-1", "label") };
    return map;
}

}
