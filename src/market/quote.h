#pragma once

// The price record of one item in one game mode, the one vocabulary of every price source, of the
// cache files, of the market's answers and of the events that carry prices.

#include "base/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace market {

// One trader offer; every field is plain.
struct Offer {
    std::string trader;
    double price = 0;
    double priceRub = 0;
    std::string currency;
    std::uint64_t level = 0;

    bool operator==(const Offer&) const = default;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<Offer>("struct Offer", field("trader", &Offer::trader).or_default(),
            field("price", &Offer::price).or_default(), field("priceRub", &Offer::priceRub).or_default(),
            field("currency", &Offer::currency).or_default(), field("level", &Offer::level).or_default());
    }
};

// Written with all fifteen keys in this order, null for an optional field without a value and for
// any number that is not finite. On reading, keys come in any order, unknown ones are skipped, a key
// given twice or a value of the wrong type fails the whole record; integer fields take only
// non-negative whole numbers written without fraction or exponent.
struct Quote {
    std::string id;
    std::string name;
    std::optional<double> price;
    std::optional<double> average;
    std::optional<double> averageWeek;
    std::optional<double> change24;
    std::optional<double> change7;
    std::optional<double> change48;
    std::uint64_t slots = 0;
    std::optional<std::uint64_t> fleaLevel;
    bool banned = false;
    std::string updated;
    std::optional<double> fee;
    std::vector<Offer> buy;
    std::vector<Offer> sell;

    bool operator==(const Quote&) const = default;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<Quote>("struct Quote", field("id", &Quote::id).or_default(),
            field("name", &Quote::name).or_default(), field("price", &Quote::price),
            field("average", &Quote::average), field("averageWeek", &Quote::averageWeek),
            field("change24", &Quote::change24), field("change7", &Quote::change7),
            field("change48", &Quote::change48), field("slots", &Quote::slots).or_default(),
            field("fleaLevel", &Quote::fleaLevel), field("banned", &Quote::banned).or_default(),
            field("updated", &Quote::updated).or_default(), field("fee", &Quote::fee),
            field("buy", &Quote::buy).or_default(), field("sell", &Quote::sell).or_default());
    }
};

// An item id as the market accepts it: 1 to 100 bytes, each an ASCII letter, digit, '-' or '_'.
bool valid_id(std::string_view id);

// True when any quote's id breaks that rule; false for an empty list. Stops at the first bad id.
bool has_invalid_id(const std::vector<Quote>& quotes);

}
