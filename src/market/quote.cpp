#include "market/quote.h"

#include <algorithm>

namespace market {

bool valid_id(std::string_view id)
{
    if (id.empty() || id.size() > 100)
        return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
            || c == '_';
    });
}

bool has_invalid_id(const std::vector<Quote>& quotes)
{
    return std::any_of(quotes.begin(), quotes.end(), [](const Quote& quote) { return !valid_id(quote.id); });
}

}
