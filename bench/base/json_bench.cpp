// Reading and writing a settings-like document of about 100 KB with the JSON layer,
// beside nlohmann::json parsing the same text.

#include "base/json.h"

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace json = base::json;

namespace {

struct Style {
    std::string color;
    double width = 0.0;
    bool visible = false;

    static constexpr auto json_record()
    {
        using json::field;
        return json::record<Style>("struct Style", field("color", &Style::color),
            field("width", &Style::width), field("visible", &Style::visible));
    }
};

struct Pin {
    std::string id;
    std::string map_id;
    std::string label;
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    std::optional<std::string> floor;
    std::string color;
    std::uint64_t created_at = 0;

    static constexpr auto json_record()
    {
        using json::field;
        return json::record<Pin>("struct Pin", field("id", &Pin::id), field("mapId", &Pin::map_id),
            field("label", &Pin::label), field("x", &Pin::x), field("y", &Pin::y), field("z", &Pin::z),
            field("floor", &Pin::floor), field("color", &Pin::color), field("createdAt", &Pin::created_at));
    }
};

struct Document {
    std::uint32_t onboarding_version = 0;
    std::string folder;
    std::string map_id;
    std::string capture_key;
    double interval_seconds = 0.0;
    std::int32_t overlay_x = 0;
    std::uint32_t size = 0;
    bool auto_zoom = false;
    std::optional<std::string> selected_exit;
    std::vector<std::string> completed;
    std::map<std::string, Style> marker_styles;
    std::vector<Pin> pins;

    static Document make() { return {}; }
    static constexpr auto json_record()
    {
        using json::field;
        return json::record<Document>("struct Document",
            field("onboardingVersion", &Document::onboarding_version), field("folder", &Document::folder),
            field("mapId", &Document::map_id), field("captureKey", &Document::capture_key),
            field("intervalSeconds", &Document::interval_seconds), field("overlayX", &Document::overlay_x),
            field("size", &Document::size), field("autoZoom", &Document::auto_zoom),
            field("selectedExit", &Document::selected_exit), field("completed", &Document::completed),
            field("markerStyles", &Document::marker_styles), field("pins", &Document::pins))
            .with_defaults(&Document::make);
    }
};

const Document& sample()
{
    static const Document document = [] {
        Document d;
        d.onboarding_version = 3;
        d.folder = "C:\\Users\\player\\Documents\\Escape\\Screenshots";
        d.map_id = "customs";
        d.capture_key = "Ctrl+Shift+F8";
        d.interval_seconds = 2.5;
        d.overlay_x = 1200;
        d.size = 340;
        d.auto_zoom = true;
        for (int i = 0; i < 200; ++i)
            d.completed.push_back("5936d90786f7742b1420ba5b-" + std::to_string(i));
        for (int i = 0; i < 40; ++i)
            d.marker_styles["marker-" + std::to_string(i)] = { "#ff8800", 1.5 + i, i % 2 == 0 };
        for (int i = 0; d.pins.size() < 480; ++i) {
            d.pins.push_back({ "pin-" + std::to_string(i), "woods",
                "Stash near the \"old\" saw mill \xc3\xa9", 123.456 + i, -7.25 * i, 0.1 * i,
                i % 3 ? std::optional<std::string>("basement") : std::nullopt, "#00ff00",
                1765000000000ull + static_cast<std::uint64_t>(i) });
        }
        return d;
    }();
    return document;
}

const std::string& sample_text()
{
    static const std::string text = json::to_text(sample());
    return text;
}

void read_record(benchmark::State& state)
{
    const std::string& text = sample_text();
    for (auto _ : state) {
        auto document = json::from_text<Document>(text);
        benchmark::DoNotOptimize(document);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void read_value(benchmark::State& state)
{
    const std::string& text = sample_text();
    for (auto _ : state) {
        auto value = json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void read_value_then_record(benchmark::State& state)
{
    const std::string& text = sample_text();
    for (auto _ : state) {
        auto document = json::from_value<Document>(*json::parse(text));
        benchmark::DoNotOptimize(document);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void nlohmann_parse(benchmark::State& state)
{
    const std::string& text = sample_text();
    for (auto _ : state) {
        auto value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void write_record(benchmark::State& state)
{
    const Document& document = sample();
    std::size_t size = 0;
    for (auto _ : state) {
        std::string out;
        json::write(out, document);
        size = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["document_bytes"] = static_cast<double>(size);
}

void write_value(benchmark::State& state)
{
    const json::Value value = *json::parse(sample_text());
    for (auto _ : state) {
        auto out = json::to_text(value);
        benchmark::DoNotOptimize(out);
    }
}

void nlohmann_dump(benchmark::State& state)
{
    const nlohmann::json value = nlohmann::json::parse(sample_text());
    for (auto _ : state) {
        auto out = value.dump();
        benchmark::DoNotOptimize(out);
    }
}

}

BENCHMARK(read_record);
BENCHMARK(read_value);
BENCHMARK(read_value_then_record);
BENCHMARK(nlohmann_parse);
BENCHMARK(write_record);
BENCHMARK(write_value);
BENCHMARK(nlohmann_dump);
