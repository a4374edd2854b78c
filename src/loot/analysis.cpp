#include "loot/analysis.h"

namespace loot {

std::expected<LootAnalysis, std::string> analyze_screenshot(
    const std::filesystem::path& path, const StillCurrent& still_current)
{
    (void)path;
    (void)still_current;
    return std::unexpected(std::string("loot.failed"));
}

}
