#pragma once

#include "signing/minisign.h"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ui_pack {

struct AssetFile {
    std::string name; // the key, with its leading "/"
    std::string bytes;
};

struct PackSource {
    std::string file; // "interface.tbpak" or "data.tbpak"
    std::vector<AssetFile> assets;
};

struct Options {
    std::filesystem::path out; // receives both packs, "ui-runtime.json" and its signature
    std::filesystem::path program; // the program file the description binds to
    std::string version;
    signing::SecretKey key;
    signing::SignatureKind kind = signing::SignatureKind::Prehashed;
    bool sign = true; // false leaves "ui-runtime.json.sig" to another signer
    std::string mutation; // empty for a good set
    std::string target_asset; // the asset that asset mutations damage; empty: the last one
    std::size_t pad_descriptor_to = 0; // white space appended to reach this many bytes
    std::size_t pad_signature_to = 0;
    int compression_level = 9;
};

struct Mutation {
    std::string_view name;
    std::string_view breaks;
};

// Every mutation breaks exactly one rule of a good set.
const std::vector<Mutation>& mutations();

// "interface/" and "data/" below `folder` become the two packs; names are "/" + relative path.
std::expected<std::vector<PackSource>, std::string> read_source(const std::filesystem::path& folder);

std::expected<void, std::string> write(const std::vector<PackSource>& packs, const Options& options);

// One gzip member of `bytes`; level 0 to 9 as zlib counts them.
std::string gzip(std::string_view bytes, int level = 9);

// The trusted comment a good set is signed with.
std::string trusted_comment(std::string_view version);

}
