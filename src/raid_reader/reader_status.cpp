#include "raid_reader/reader_status.h"

#include <cmath>

namespace raid_reader {

namespace {

    using Value = base::json::Value;

    // JSON has no infinities or NaN.
    Value finite(double number) { return std::isfinite(number) ? Value(number) : Value(); }

    template <class T, class F> Value list(const std::vector<T>& items, F write)
    {
        Value out = Value::array();
        for (const auto& item : items)
            out.push_back(write(item));
        return out;
    }

}

// A Value object orders its keys by byte, which is the order these records are written in.
Value ObservedExit::serialize(const ObservedExit& exit)
{
    return { { "name", exit.name }, { "transit", exit.transit }, { "status", exit.status } };
}

Value OcrLine::serialize(const OcrLine& line)
{
    return { { "text", line.text }, { "x", finite(line.x) }, { "y", finite(line.y) },
        { "width", finite(line.width) }, { "height", finite(line.height) } };
}

Value OcrDiagnostics::serialize(const OcrDiagnostics& analysis)
{
    return { { "backend", analysis.backend }, { "ocrRows", analysis.ocrRows },
        { "region",
            Value::array(
                { analysis.region[0], analysis.region[1], analysis.region[2], analysis.region[3] }) } };
}

Value ReaderStatus::serialize(const ReaderStatus& status)
{
    auto entry = [](const model::RaidExit& exit) {
        return Value { { "id", exit.id }, { "status", exit.status } };
    };
    return {
        { "cached", status.cached },
        { "panel", status.panel },
        { "remainingSeconds", status.remainingSeconds ? Value(*status.remainingSeconds) : Value() },
        { "entries", list(status.entries, entry) },
        { "observedExits", list(status.observedExits, ObservedExit::serialize) },
        { "lines", list(status.lines, OcrLine::serialize) },
        { "elapsedMs", finite(status.elapsedMs) },
        { "analysis", OcrDiagnostics::serialize(status.analysis) },
    };
}

}
