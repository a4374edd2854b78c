#pragma once

// The fake price services' item table, built from the real item facts of the upstream catalogue
// (ids, names, sizes, handbook and flea prices), and the three services' documents made from it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fake_market {

struct Item {
    std::string id;
    std::string name;
    std::uint64_t width = 1;
    std::uint64_t height = 1;
    double handbook_price = 0;
    std::optional<double> flea_price;
};

// The items that have a handbook price, in id order.
std::vector<Item> load_items(std::filesystem::path const& file = TB_FAKE_MARKET_ITEMS);

// The price factor of a game mode, so that the modes' tables differ.
double mode_factor(std::string const& mode);

// The maker's snapshot body: {"mode","fetchedAt","quotes"}, with at most `count` quotes.
std::string snapshot_body(
    std::vector<Item> const& items, std::string const& mode, std::uint64_t fetched_at, std::size_t count);

// The outside site's records of a game mode, as a JSON array text.
std::string site_records(std::vector<Item> const& items, std::string const& mode, std::size_t count);

// The site's text form of a JSON text: percent-encoded, base64, nine filler characters put in at
// position 10.
std::string site_text_form(std::string const& json);

// The public feed: {"data":{"items":{id: item}}}.
std::string feed_body(std::vector<Item> const& items, std::string const& mode, std::size_t count);

// What the market makes of these documents, for the tests' expectations.
double snapshot_price(Item const& item, std::string const& mode);
double site_week_average(Item const& item, std::string const& mode);

// gzip of `bytes`.
std::string gzip(std::string const& bytes);

}
