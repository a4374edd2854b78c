// Writes the standard loot fixtures of one resolution as PNG files, each with the items expected
// from it in a JSON file beside it.
//
//   loot_screen <folder> [width height]

#include "loot_screen/loot_screen.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: loot_screen <folder> [width height]\n");
        return 2;
    }
    std::filesystem::path folder = argv[1];
    std::uint32_t width = argc == 4 ? std::uint32_t(std::strtoul(argv[2], nullptr, 10)) : 1920;
    std::uint32_t height = argc == 4 ? std::uint32_t(std::strtoul(argv[3], nullptr, 10)) : 1080;
    std::filesystem::create_directories(folder);
    for (const auto& fixture : loot_screen::fixtures(width, height)) {
        std::string stem = fixture.name + "-" + std::to_string(width) + "x" + std::to_string(height);
        if (!raid_screen::write_png(folder / (stem + ".png"), loot_screen::render(fixture.screen))) {
            std::fprintf(stderr, "cannot write %s.png\n", stem.c_str());
            return 1;
        }
        std::ofstream expected(folder / (stem + ".json"));
        expected << "{\"reason\":\"" << fixture.reason << "\",\"cropRight\":" << fixture.crop_right
                 << ",\"error\":\"" << fixture.error << "\",\"items\":[";
        for (std::size_t i = 0; i < fixture.items.size(); ++i)
            expected << (i ? "," : "") << "{\"item\":\"" << fixture.items[i].id
                     << "\",\"count\":" << fixture.items[i].count << "}";
        expected << "],\"misses\":[";
        for (std::size_t i = 0; i < fixture.misses.size(); ++i)
            expected << (i ? "," : "") << "\"" << fixture.misses[i] << "\"";
        expected << "]}\n";
    }
    return 0;
}
