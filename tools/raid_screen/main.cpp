// Renders one raid-panel screenshot from the built-in map catalogue and writes the reading
// expected from it beside the image (same name, extension ".json").
//
// Usage: raid_screen <out.png> [--size WxH] [--map ID] [--character pmc|scav] [--exits N]
//                    [--seconds S | --no-timer] [--closed I,J,...] [--blur N] [--noise N]
//                    [--seed N] [--red-marker] [--no-panel]

#include "engine/map_catalog.h"
#include "raid_screen/raid_screen.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

namespace {

int usage()
{
    std::fputs("usage: raid_screen <out.png> [--size WxH] [--map ID] [--character pmc|scav] [--exits N]\n"
               "       [--seconds S | --no-timer] [--closed I,J,...] [--blur N] [--noise N] [--seed N]\n"
               "       [--red-marker] [--no-panel]\n",
        stderr);
    return 2;
}

bool number(std::string_view text, unsigned long& out)
{
    if (text.empty())
        return false;
    out = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || out > 100000000)
            return false;
        out = out * 10 + static_cast<unsigned long>(c - '0');
    }
    return true;
}

}

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    std::filesystem::path out = argv[1];
    raid_screen::Screen screen;
    screen.remaining_seconds = 1154;
    std::string map_id = "customs";
    std::string character = "pmc";
    unsigned long exits = 10;
    std::vector<std::size_t> closed;
    for (int i = 2; i < argc; ++i) {
        std::string_view option = argv[i];
        auto value = [&]() -> std::string_view { return i + 1 < argc ? argv[++i] : ""; };
        unsigned long n = 0;
        if (option == "--size") {
            std::string_view size = value();
            auto x = size.find('x');
            unsigned long w = 0, h = 0;
            if (x == std::string_view::npos || !number(size.substr(0, x), w)
                || !number(size.substr(x + 1), h))
                return usage();
            screen.width = static_cast<std::uint32_t>(w);
            screen.height = static_cast<std::uint32_t>(h);
        } else if (option == "--map") {
            map_id = value();
        } else if (option == "--character") {
            character = value();
        } else if (option == "--exits" && number(value(), n)) {
            exits = n;
        } else if (option == "--seconds" && number(value(), n)) {
            screen.remaining_seconds = static_cast<std::uint32_t>(n);
        } else if (option == "--no-timer") {
            screen.remaining_seconds.reset();
        } else if (option == "--closed") {
            std::string_view list = value();
            while (!list.empty()) {
                auto comma = list.find(',');
                if (!number(list.substr(0, comma), n))
                    return usage();
                closed.push_back(n);
                list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            }
        } else if (option == "--blur" && number(value(), n)) {
            screen.blur = static_cast<unsigned>(n);
        } else if (option == "--noise" && number(value(), n)) {
            screen.noise = static_cast<unsigned>(n);
        } else if (option == "--seed" && number(value(), n)) {
            screen.seed = static_cast<std::uint32_t>(n);
        } else if (option == "--red-marker") {
            screen.red_marker = true;
        } else if (option == "--no-panel") {
            screen.panel = false;
        } else {
            return usage();
        }
    }
    if (screen.width < 300 || screen.height < 200)
        return usage();

    auto maps = engine::parse_map_catalog(engine::built_in_map_catalogue());
    if (!maps) {
        std::fprintf(stderr, "map catalogue: %s\n", maps.error().c_str());
        return 1;
    }
    const model::MapPack* map = model::find_map(*maps, map_id);
    if (!map) {
        std::fprintf(stderr, "no map %s in the catalogue\n", map_id.c_str());
        return 1;
    }
    auto expected = raid_screen::exits_for(*map, character, exits, closed);
    if (screen.panel)
        screen.rows = raid_screen::rows_for(expected);
    else
        expected.clear();
    if (!raid_screen::write_png(out, raid_screen::render(screen))) {
        std::fprintf(stderr, "%s could not be written\n", out.c_str());
        return 1;
    }
    std::filesystem::path beside = out;
    beside.replace_extension(".json");
    std::ofstream json(beside, std::ios::binary);
    json << raid_screen::expected_json(
        map_id, character, screen.panel ? screen.remaining_seconds : std::nullopt, expected);
    return json.good() ? 0 : 1;
}
