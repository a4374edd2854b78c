#include "fake_market/catalogue.h"

#include "base/encoding.h"
#include "base/json_value.h"

#include <zlib.h>

#include <cmath>
#include <fstream>
#include <stdexcept>

namespace fake_market {

namespace {

    using Json = nlohmann::json;

    double rounded(double value) { return std::round(value); }

    std::string normalized(std::string name)
    {
        std::string out;
        for (unsigned char c : name) {
            if (std::isalnum(c))
                out.push_back(static_cast<char>(std::tolower(c)));
            else if (!out.empty() && out.back() != '-')
                out.push_back('-');
        }
        while (!out.empty() && out.back() == '-')
            out.pop_back();
        return out;
    }

    std::string percent_encoded(const std::string& text)
    {
        static constexpr char kHex[] = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : text) {
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
                out.push_back(static_cast<char>(c));
            } else {
                out.push_back('%');
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 15]);
            }
        }
        return out;
    }

}

std::vector<Item> load_items(const std::filesystem::path& file)
{
    std::ifstream in(file);
    if (!in)
        throw std::runtime_error("item facts not found: " + file.string());
    std::vector<Item> items;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        auto record = Json::parse(line);
        if (!record["handbookPrice"].is_number())
            continue;
        Item item;
        item.id = record["id"].get<std::string>();
        item.name = record["name"].get<std::string>();
        if (record["width"].is_number_unsigned())
            item.width = record["width"].get<std::uint64_t>();
        if (record["height"].is_number_unsigned())
            item.height = record["height"].get<std::uint64_t>();
        item.handbook_price = record["handbookPrice"].get<double>();
        if (record["fleaPrice"].is_number())
            item.flea_price = record["fleaPrice"].get<double>();
        items.push_back(std::move(item));
    }
    return items;
}

double mode_factor(const std::string& mode)
{
    if (mode == "pve")
        return 0.85;
    if (mode == "pvp-season")
        return 1.1;
    return 1.0;
}

double snapshot_price(const Item& item, const std::string& mode)
{
    return rounded(item.flea_price.value_or(item.handbook_price) * mode_factor(mode));
}

double site_week_average(const Item& item, const std::string& mode)
{
    return rounded(item.handbook_price * 1.05 * mode_factor(mode));
}

std::string snapshot_body(
    const std::vector<Item>& items, const std::string& mode, std::uint64_t fetched_at, std::size_t count)
{
    Json quotes = Json::array();
    auto factor = mode_factor(mode);
    for (std::size_t index = 0; index < items.size() && index < count; ++index) {
        const auto& item = items[index];
        Json quote = {
            { "id", item.id },
            { "name", item.name },
            { "price", item.flea_price ? Json(snapshot_price(item, mode)) : Json(nullptr) },
            { "average", rounded(item.handbook_price * factor) },
            // The service's own detail figures; the market keeps those of the outside site.
            { "averageWeek", 1.0 },
            { "change24", 0.0 },
            { "change7", 0.0 },
            { "change48", 0.5 },
            { "slots", item.width * item.height },
            { "fleaLevel", 15 },
            { "banned", !item.flea_price },
            { "updated", "2026-12-16T00:00:00Z" },
            { "fee", nullptr },
            { "buy", Json::array() },
            { "sell",
                Json::array({ { { "trader", "Therapist" }, { "price", rounded(item.handbook_price * 0.6) },
                    { "priceRub", rounded(item.handbook_price * 0.6) }, { "currency", "RUB" },
                    { "level", 1 } } }) },
        };
        quotes.push_back(std::move(quote));
    }
    return Json { { "mode", mode }, { "fetchedAt", fetched_at }, { "quotes", std::move(quotes) } }.dump();
}

std::string site_records(const std::vector<Item>& items, const std::string& mode, std::size_t count)
{
    Json records = Json::array();
    auto factor = mode_factor(mode);
    for (std::size_t index = 0; index < items.size() && index < count; ++index) {
        const auto& item = items[index];
        records.push_back({
            { "bsgId", item.id },
            { "enName", item.name },
            { "price",
                item.flea_price
                    ? Json(std::to_string(static_cast<long long>(rounded(*item.flea_price * factor))))
                    : Json(nullptr) },
            { "avgDayPrice", rounded(item.handbook_price * factor) },
            { "avgWeekPrice", site_week_average(item, mode) },
            { "change24", 1.5 },
            { "change7d", -2.25 },
            { "fee", rounded(item.handbook_price * 0.05) },
            { "traderName", "Prapor" },
            { "traderPriceRub", rounded(item.handbook_price * 0.55) },
            { "grid", Json::array({ item.width, item.height }) },
            { "minLevelForFlea", 20 },
            { "canSellOnFlea", item.flea_price.has_value() },
            { "priceUpdated", "2026-12-15T23:00:00Z" },
        });
    }
    return records.dump();
}

std::string site_text_form(const std::string& json)
{
    auto encoded = base::encode_base64(percent_encoded(json));
    return encoded.substr(0, 9) + "Zq7Xw2Lp9" + encoded.substr(9);
}

std::string feed_body(const std::vector<Item>& items, const std::string& mode, std::size_t count)
{
    Json map = Json::object();
    auto factor = mode_factor(mode);
    for (std::size_t index = 0; index < items.size() && index < count; ++index) {
        const auto& item = items[index];
        Json types = Json::array({ "barter" });
        if (!item.flea_price)
            types.push_back("noFlea");
        map[item.id] = {
            { "normalizedName", normalized(item.name) },
            { "lastLowPrice",
                item.flea_price ? Json(rounded(*item.flea_price * factor * 0.97)) : Json(nullptr) },
            { "avg24hPrice", rounded(item.handbook_price * factor) },
            { "changeLast48hPercent", -1.25 },
            { "width", item.width },
            { "height", item.height },
            { "types", types },
            { "updated", "2026-12-15T22:00:00Z" },
            { "lastScan", "2026-12-15T22:30:00Z" },
            { "minLevelForFlea", 15 },
            { "buyFromTrader", Json::array() },
            { "sellToTrader",
                Json::array({ { { "trader", "Therapist" }, { "price", rounded(item.handbook_price * 0.6) },
                    { "priceRUB", rounded(item.handbook_price * 0.6) }, { "currency", "RUB" },
                    { "minTraderLevel", 1 } } }) },
        };
    }
    return Json { { "data", { { "items", std::move(map) } } } }.dump();
}

std::string gzip(const std::string& bytes)
{
    z_stream stream {};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY)
        != Z_OK)
        throw std::runtime_error("deflate");
    std::string out;
    out.resize(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 32);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        throw std::runtime_error("deflate");
    return out;
}

}
