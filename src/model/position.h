#pragma once

// One observed player position, read from a screenshot's file name.

#include "base/json.h"
#include "base/result.h"

#include <cstdint>
#include <optional>
#include <string>

namespace model {

struct Position {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    // Degrees; absent when the screenshot gave no usable direction.
    std::optional<double> heading;
    std::uint64_t observedAt = 0;
    std::string filename;

    bool operator==(const Position&) const = default;

    // Writes the key "position" and the position, or null when there is none.
    static void serialize(base::json::Writer& w, const std::optional<Position>& position);
    // null gives no position.
    static Result<std::optional<Position>> from_value(base::json::Input& in);

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<Position>("struct Position", field("x", &Position::x),
            field("y", &Position::y), field("z", &Position::z), field("heading", &Position::heading),
            field("observedAt", &Position::observedAt), field("filename", &Position::filename))
            .positional();
    }
};

}
