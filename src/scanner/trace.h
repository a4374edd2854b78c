#pragma once

// The small numeric record every scan leaves for diagnosing recognition on a user's machine: the
// trace files of the last scan (no pixels), the captured frame's statistics and the outcome the
// scan hands to the review log and to its feedback offer.

#include "base/json.h"
#include "scanner/frame.h"

#include <string_view>

namespace scanner {

// Writes one trace beside the frame's trace path: the method's own file ("scanner-last-icon.json"
// or "scanner-last-inspection.json") and "scanner-last.json", unless it is an inspection probe
// that found nothing. Never fails.
void scanner_trace(const Frame& frame, base::json::Value data);

// Samples about 65,536 pixels whatever the frame size: "samples", "nonzero", "peak", "mean".
base::json::Value frame_stats(const Frame& frame);

// Keeps the outcome as the frame's diagnostics and closes the frame's review record with it.
void review_finish(const Frame& frame, const base::json::Value& outcome);

}
