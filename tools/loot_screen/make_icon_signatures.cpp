// Generates the built-in icon-signature table from the loot item catalogue: each item's synthetic
// icon (icon.h) is drawn at 64 pixels per cell and its signature taken with the program's own
// signature code; items whose width and height differ get a second appearance. The table is
// synthetic: it describes these drawn icons, not the game's.
//
//   make_icon_signatures <catalogue.json.gz> <out.json.gz>

#include "base/file.h"
#include "base/gzip.h"
#include "base/json.h"
#include "loot_screen/icon.h"
#include "loot_visual/loot_visual.h"

#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

namespace {

bool write_gzip(const std::string& path, const std::string& text)
{
    z_stream stream {};
    if (deflateInit2(&stream, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    std::string out(deflateBound(&stream, text.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = uInt(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    int done = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (done != Z_STREAM_END)
        return false;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(out.data(), std::streamsize(out.size()));
    return bool(file);
}

}

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_icon_signatures <catalogue.json.gz> <out.json.gz>\n");
        return 2;
    }
    auto compressed = base::read_file(argv[1]);
    if (!compressed) {
        std::fprintf(stderr, "%s\n", compressed.error().message.c_str());
        return 1;
    }
    auto inflated = base::inflate_gzip(
        std::span(reinterpret_cast<const std::uint8_t*>(compressed->data()), compressed->size()));
    if (!inflated) {
        std::fprintf(stderr, "%s\n", inflated.error().c_str());
        return 1;
    }
    auto records = base::json::Value::parse(inflated->begin(), inflated->end());
    std::map<std::string, std::vector<std::uint8_t>> table;
    for (const auto& record : records) {
        std::string id = record.at("id").get<std::string>();
        std::uint32_t width = record.at("width").get<std::uint32_t>();
        std::uint32_t height = record.at("height").get<std::uint32_t>();
        unsigned appearances = width == height ? 1 : 2;
        auto& bytes = table[id];
        for (unsigned appearance = 0; appearance < appearances; ++appearance) {
            // The box's far border line belongs to the next cell, as on screen.
            raid_screen::Canvas canvas { 64 * width + 1, 64 * height + 1, {} };
            canvas.bgra.assign(std::size_t { canvas.width } * canvas.height * 4, 0);
            loot_screen::paint_icon(canvas, 0, 0, canvas.width, canvas.height, id, appearance);
            auto signature = loot_visual::icon_signature(
                { canvas.bgra, canvas.width, canvas.height }, { 0, 0, 64 * width, 64 * height });
            for (const auto& cell : *signature)
                for (double channel : { cell.red, cell.green, cell.blue })
                    bytes.push_back(std::uint8_t(std::lround(channel)));
        }
    }
    std::string text;
    base::json::write(text, table);
    if (!write_gzip(argv[2], text)) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    std::fprintf(stderr, "%zu items, %zu bytes of JSON\n", table.size(), text.size());
    return 0;
}
