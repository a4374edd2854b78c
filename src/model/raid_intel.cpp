#include "model/raid_intel.h"

#include "base/result.h"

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
    TRY(json::Codec<RaidIntel>::read(in, intel));
    return intel;
}

}
