#pragma once

// The description and pack index records (private to this module).

#include "base/json.h"
#include "ui_bundle/ui_bundle.h"

#include <string>
#include <string_view>
#include <vector>

namespace ui_bundle {

struct Entry {
    std::string name;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t stored = 0;
    std::string sha256;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<Entry>("struct Entry", field("name", &Entry::name),
            field("offset", &Entry::offset), field("size", &Entry::size), field("stored", &Entry::stored),
            field("sha256", &Entry::sha256));
    }
};

struct PackRecord {
    std::string file;
    std::uint64_t size = 0;
    std::string sha256;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<PackRecord>("struct PackInfo", field("file", &PackRecord::file),
            field("size", &PackRecord::size), field("sha256", &PackRecord::sha256));
    }
};

struct Descriptor {
    std::uint32_t schema = 0;
    std::string version;
    std::string core_sha256;
    std::vector<PackRecord> packs;

    static constexpr auto json_record()
    {
        using base::json::field;
        return base::json::record<Descriptor>("struct Descriptor", field("schema", &Descriptor::schema),
            field("version", &Descriptor::version), field("coreSha256", &Descriptor::core_sha256),
            field("packs", &Descriptor::packs));
    }
};

inline std::vector<PackInfo> pack_infos(const std::vector<PackRecord>& records)
{
    std::vector<PackInfo> packs;
    for (const auto& record : records)
        packs.push_back({ record.file, record.size, record.sha256 });
    return packs;
}

}
