#pragma once

// Reading one end-of-raid inventory screenshot into loot items.

#include "loot_recognition/record.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace loot_recognition {

// Answers true while the request that started the work is still the current one.
using StillCurrent = std::function<bool()>;

struct LootAnalysis {
    std::vector<LootItem> items;
    double cropRight = 0.0;
};

// Decodes the screenshot, classifies the screen and reads its found-in-raid items. Fails with
// "loot.failed", "loot.gpuUnavailable", "loot.superseded" or "loot.noInventoryScreenshot". Blocks
// the calling thread; keeps nothing between calls but the process's OCR session.
std::expected<LootAnalysis, std::string> analyze_screenshot(
    const std::filesystem::path& path, const StillCurrent& still_current);

// Builds what every analysis reads and the process keeps (the built-in catalogue, its label
// indexes, the icon signatures), so that the first analysis does not wait for it. Blocks while
// it builds, once a process; any thread.
void prepare_analysis();

}
