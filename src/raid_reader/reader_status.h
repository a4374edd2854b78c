#pragma once

// What the raid reader saw on one screenshot: the exit rows as read, the text rows with their boxes,
// the timer, and how the reading was made. Written into the reader's diagnostics log and the
// offline inspection report as JSON values whose keys sit in ascending byte order.

#include "base/json.h"
#include "model/raid_intel.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace raid_reader {

// One exit row as read from the screen.
struct ObservedExit {
    std::string name;
    // The row is a transit rather than an exit.
    bool transit = false;
    // "listed" or "closed".
    std::string status;

    bool operator==(const ObservedExit&) const = default;
    static base::json::Value serialize(const ObservedExit& exit);
};

// One text row that text recognition returned, with its box as the reader located it.
struct OcrLine {
    std::string text;
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;

    bool operator==(const OcrLine&) const = default;
    static base::json::Value serialize(const OcrLine& line);
};

struct OcrDiagnostics {
    // "DirectML" when at least one row went to text recognition, "idle" when none did; a reused
    // reading keeps the value of the reading it reuses.
    std::string backend = "idle";
    std::uint64_t ocrRows = 0;
    // Left, top, width and height of the part of the screenshot that was analysed.
    std::array<std::uint32_t, 4> region {};

    bool operator==(const OcrDiagnostics&) const = default;
    static base::json::Value serialize(const OcrDiagnostics& analysis);
};

struct ReaderStatus {
    // The exit rows were not recognised again: the previous reading was reused with a fresh timer.
    bool cached = false;
    // The exit-list panel was found.
    bool panel = false;
    std::optional<std::uint32_t> remainingSeconds;
    std::vector<model::RaidExit> entries;
    std::vector<ObservedExit> observedExits;
    std::vector<OcrLine> lines;
    double elapsedMs = 0;
    OcrDiagnostics analysis;

    bool operator==(const ReaderStatus&) const = default;
    // Numbers that are not finite are written as null.
    static base::json::Value serialize(const ReaderStatus& status);
};

}
