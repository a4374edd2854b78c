// make_delta_patch <base> <target> <patch>
//   Writes the patch that rebuilds <target> from <base> and prints its manifest figures (digests
//   and sizes) as JSON.
// make_delta_patch --raw <description.json> <patch>
//   Writes exactly the patch a description names, for hostile patches in tests:
//   {"base": <file>, "target": <file>,             digests and size taken from these files, or
//    "baseSha256"/"targetSha256": <hex>, "targetSize": <n>,  given outright (they win)
//    "magic": <text>,                              default "TBKDP01\n"
//    "ops": [["copy", offset, length], ["literal", text], ["literal", text, claimed length],
//            ["end"], ["code", byte]],
//    "truncate": <n>}                              drop the last n bytes of the gzip stream

#include "delta_patch/writer.h"

#include "base/json.h"
#include "base/sha256.h"

#include <fstream>
#include <iostream>
#include <iterator>

namespace {

bool read(const std::string& path, std::string& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool write(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return static_cast<bool>(out);
}

std::string raw_digest(const std::string& hex)
{
    std::string raw;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return raw;
}

int raw_mode(const std::string& description_path, const std::string& patch_path)
{
    std::string text;
    if (!read(description_path, text)) {
        std::cerr << "make_delta_patch: cannot read " << description_path << "\n";
        return 1;
    }
    auto description = base::json::parse(text);
    if (!description || !description->is_object()) {
        std::cerr << "make_delta_patch: the description is not a JSON object\n";
        return 1;
    }
    auto const& d = *description;
    delta_patch::Header header;
    std::string bytes;
    if (d.contains("base") && read(d["base"].get<std::string>(), bytes))
        header.base_sha256 = delta_patch::sha256_raw(bytes);
    if (d.contains("target") && read(d["target"].get<std::string>(), bytes)) {
        header.target_sha256 = delta_patch::sha256_raw(bytes);
        header.target_size = bytes.size();
    }
    if (d.contains("baseSha256"))
        header.base_sha256 = raw_digest(d["baseSha256"].get<std::string>());
    if (d.contains("targetSha256"))
        header.target_sha256 = raw_digest(d["targetSha256"].get<std::string>());
    if (d.contains("targetSize"))
        header.target_size = d["targetSize"].get<std::uint64_t>();
    if (d.contains("magic"))
        header.magic = d["magic"].get<std::string>();
    std::vector<delta_patch::Op> ops;
    for (auto const& entry : d.value("ops", base::json::Value::array())) {
        delta_patch::Op op;
        auto name = entry.at(0).get<std::string>();
        if (name == "copy") {
            op.kind = delta_patch::Op::Kind::copy;
            op.offset = entry.at(1).get<std::uint64_t>();
            op.length = entry.at(2).get<std::uint32_t>();
        } else if (name == "literal") {
            op.kind = delta_patch::Op::Kind::literal;
            op.data = entry.at(1).get<std::string>();
            if (entry.size() > 2) {
                op.length_override = true;
                op.length = entry.at(2).get<std::uint32_t>();
            }
        } else if (name == "code") {
            op.kind = delta_patch::Op::Kind::code;
            op.code = entry.at(1).get<std::uint8_t>();
        } else if (name != "end") {
            std::cerr << "make_delta_patch: unknown operation " << name << "\n";
            return 1;
        }
        ops.push_back(std::move(op));
    }
    std::string patch = delta_patch::gzip(delta_patch::encode(header, ops));
    auto cut = d.value("truncate", std::uint64_t { 0 });
    patch.resize(patch.size() - std::min<std::uint64_t>(cut, patch.size()));
    if (!write(patch_path, patch)) {
        std::cerr << "make_delta_patch: cannot write " << patch_path << "\n";
        return 1;
    }
    return 0;
}

}

int main(int argc, char** argv)
{
    try {
        if (argc == 4 && std::string(argv[1]) == "--raw")
            return raw_mode(argv[2], argv[3]);
        if (argc != 4) {
            std::cerr << "usage: make_delta_patch <base> <target> <patch>\n"
                         "       make_delta_patch --raw <description.json> <patch>\n";
            return 2;
        }
        std::string base;
        std::string target;
        if (!read(argv[1], base) || !read(argv[2], target)) {
            std::cerr << "make_delta_patch: cannot read the inputs\n";
            return 1;
        }
        std::string patch = delta_patch::make_patch(base, target);
        if (!write(argv[3], patch)) {
            std::cerr << "make_delta_patch: cannot write " << argv[3] << "\n";
            return 1;
        }
        std::cout << "{\"algorithm\":\"tbk-cdc-gzip-v1\",\"baseSha256\":\"" << base::sha256_hex(base)
                  << "\",\"sha256\":\"" << base::sha256_hex(patch) << "\",\"size\":" << patch.size()
                  << ",\"targetSha256\":\"" << base::sha256_hex(target)
                  << "\",\"targetSize\":" << target.size() << "}\n";
        return 0;
    } catch (const std::exception& failure) {
        std::cerr << "make_delta_patch: " << failure.what() << "\n";
        return 1;
    }
}
