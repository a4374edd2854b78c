#pragma once

// The text of a snapshot answer, appended straight to one buffer reserved for the whole table: a full
// table is some 12 MB of JSON, written at every page's start in each mode.

#include "market/market.h"
#include "market/quote_table.h"

#include <string>
#include <vector>

namespace market {

// The same text as the declared writer gives for `snapshot` with `quotes` as its table
// (`write_with_quotes`), byte for byte.
std::string snapshot_text(const MarketSnapshot& snapshot, const QuoteTable& quotes);

}
