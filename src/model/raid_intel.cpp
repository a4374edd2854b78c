#include "model/raid_intel.h"

namespace model {

namespace json = base::json;

void RaidIntel::serialize(json::Writer& w, const RaidIntel& intel)
{
    w.key("raid");
    json::Codec<RaidIntel>::write(w, intel);
}

Result<RaidIntel> RaidIntel::deserialize(json::Input& in)
{
    RaidIntel intel;
    if (auto ok = json::Codec<RaidIntel>::read(in, intel); !ok)
        return std::unexpected(std::move(ok.error()));
    return intel;
}

}
