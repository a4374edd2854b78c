#include "writer.h"

#include "base/encoding.h"
#include "base/file.h"
#include "base/json_value.h"
#include "base/sha256.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <zlib.h>

namespace ui_pack {

namespace {

    using nlohmann::ordered_json;

    std::expected<std::string, std::string> read_file(const std::filesystem::path& path)
    {
        auto bytes = base::read_file(path);
        if (!bytes)
            return std::unexpected("cannot read " + path.string() + ": " + bytes.error().message);
        return std::move(*bytes);
    }

    std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view bytes)
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush())
            return std::unexpected("cannot write " + path.string());
        return {};
    }

    std::string little_endian_32(std::uint32_t value)
    {
        std::string out(4, '\0');
        for (int i = 0; i < 4; ++i)
            out[static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
        return out;
    }

    struct BuiltEntry {
        ordered_json index;
        std::string stored;
    };

    struct BuiltPack {
        std::string file;
        std::vector<BuiltEntry> entries;
    };

    BuiltEntry entry_for(std::string_view name, std::string_view content, std::uint64_t offset, int level = 9)
    {
        std::string stored = gzip(content, level);
        ordered_json index = { { "name", name }, { "offset", offset }, { "size", content.size() },
            { "stored", stored.size() }, { "sha256", base::sha256_hex(stored) } };
        return { std::move(index), std::move(stored) };
    }

    void renumber(BuiltPack& pack)
    {
        std::uint64_t offset = 0;
        for (auto& entry : pack.entries) {
            entry.index["offset"] = offset;
            offset += entry.index["stored"].get<std::uint64_t>();
        }
    }

    BuiltEntry& target(std::vector<BuiltPack>& packs, const std::string& name)
    {
        for (auto& pack : packs)
            for (auto& entry : pack.entries)
                if (entry.index["name"] == name)
                    return entry;
        return packs.back().entries.back();
    }

}

const std::vector<Mutation>& mutations()
{
    static const std::vector<Mutation> list {
        { "descriptor-too-large", "\"ui-runtime.json\" padded to 65,537 bytes" },
        { "signature-too-large", "\"ui-runtime.json.sig\" padded to 8,193 bytes" },
        { "signature-not-utf8", "a byte 0xFF after the signature's base64" },
        { "signature-unpadded", "the signature's base64 without its \"=\" padding" },
        { "signature-not-minisign", "the signature's base64 holds a text that is no minisign signature" },
        { "signature-other-key", "signed with another key" },
        { "descriptor-changed", "one white-space byte of \"ui-runtime.json\" changed after signing" },
        { "trusted-comment-changed", "the trusted comment changed after signing" },
        { "schema-2", "`schema` 2" },
        { "one-pack", "`packs` with one entry" },
        { "three-packs", "`packs` with three entries" },
        { "comment-other-version", "the trusted comment names another version" },
        { "comment-version-in-longer-field", "\"version:\" + version only inside a longer field" },
        { "descriptor-duplicate-key", "`version` twice" },
        { "descriptor-missing-key", "no `coreSha256`" },
        { "descriptor-not-object", "the description is a JSON array" },
        { "other-core", "`coreSha256` of another program" },
        { "core-uppercase", "`coreSha256` in upper case" },
        { "version-v-prefix", "`version` written as \"v\" + version" },
        { "version-older", "`version` 0.10.128-beta" },
        { "pack-name-unknown", "a pack named \"other.tbpak\"" },
        { "pack-size-over-limit", "a pack `size` of 134,217,729" },
        { "pack-size-wrong", "a pack `size` one byte short" },
        { "pack-hash-wrong", "a pack `sha256` of other bytes" },
        { "magic-wrong", "a pack whose magic is \"TBKPAK2\"" },
        { "index-length-over-limit", "an index length of 8,388,609" },
        { "index-length-past-end", "an index length beyond the file" },
        { "index-not-json", "an index that is not JSON" },
        { "index-empty", "an index of length 0" },
        { "index-trailing-text", "an index followed by text inside its length" },
        { "entry-missing-key", "an entry without `stored`" },
        { "entry-wrong-type", "an entry whose `size` is a string" },
        { "too-many-assets", "20,001 entries in one pack" },
        { "name-without-slash", "a name without the leading \"/\"" },
        { "name-dot-dot", "a name containing \"..\"" },
        { "name-backslash", "a name containing a backslash" },
        { "name-too-long", "a name of 513 bytes" },
        { "offset-gap", "an entry whose `offset` leaves a gap of one byte" },
        { "size-over-limit", "an entry `size` of 134,217,729" },
        { "stored-zero", "an entry `stored` of 0" },
        { "sha256-short", "an entry `sha256` of 63 characters" },
        { "total-over-limit", "declared sizes above 512 MiB over both packs" },
        { "asset-past-end", "the last asset running one byte past the file" },
        { "duplicate-across-packs", "\"/index.html\" in both packs" },
        { "interface-listed-twice", "the description lists \"interface.tbpak\" twice" },
        { "trailing-byte", "one byte after the last asset" },
        { "entry-point-missing", "no \"/scanner-tags.html\"" },
        { "asset-hash-wrong", "opens; the target asset's `sha256` is not its digest" },
        { "asset-hash-uppercase", "opens; the target asset's `sha256` in upper case" },
        { "asset-longer", "opens; the target asset inflates to one byte more than `size`" },
        { "asset-shorter", "opens; the target asset inflates to one byte less than `size`" },
        { "asset-byte-flipped", "opens; one stored byte of the target asset changed in the pack file" },
    };
    return list;
}

std::string gzip(std::string_view bytes, int level)
{
    z_stream stream {};
    deflateInit2(&stream, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

std::string trusted_comment(std::string_view version)
{
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return "timestamp:" + std::to_string(seconds.count())
        + "\tfile:ui-runtime.json\tversion:" + std::string(version);
}

std::expected<std::vector<PackSource>, std::string> read_source(const std::filesystem::path& folder)
{
    std::vector<PackSource> packs;
    for (auto [sub, file] :
        { std::pair { "interface", "interface.tbpak" }, std::pair { "data", "data.tbpak" } }) {
        PackSource pack { file, {} };
        std::error_code error;
        std::vector<std::filesystem::path> files;
        for (std::filesystem::recursive_directory_iterator it(folder / sub, error), end; !error && it != end;
             it.increment(error))
            if (it->is_regular_file())
                files.push_back(it->path());
        if (error)
            return std::unexpected("cannot list " + (folder / sub).string() + ": " + error.message());
        std::sort(files.begin(), files.end());
        for (const auto& path : files) {
            auto bytes = read_file(path);
            if (!bytes)
                return std::unexpected(bytes.error());
            pack.assets.push_back(
                { "/" + path.lexically_relative(folder / sub).generic_string(), std::move(*bytes) });
        }
        packs.push_back(std::move(pack));
    }
    return packs;
}

std::expected<void, std::string> write(const std::vector<PackSource>& sources, const Options& options)
{
    const std::string& m = options.mutation;
    if (!m.empty() && std::none_of(mutations().begin(), mutations().end(), [&](const Mutation& x) {
            return x.name == m;
        }))
        return std::unexpected("unknown mutation \"" + m + "\"");
    std::error_code error;
    std::filesystem::create_directories(options.out, error);

    // Entries, then the mutations of names, offsets and sizes.
    std::vector<BuiltPack> packs;
    for (const auto& source : sources) {
        BuiltPack pack { source.file, {} };
        for (const auto& asset : source.assets) {
            if (m == "entry-point-missing" && asset.name == "/scanner-tags.html")
                continue;
            pack.entries.push_back(entry_for(asset.name, asset.bytes, 0, options.compression_level));
        }
        packs.push_back(std::move(pack));
    }
    if (m == "duplicate-across-packs")
        packs.back().entries.push_back(entry_for("/index.html", "<!doctype html><p>again</p>", 0));
    if (m == "too-many-assets")
        for (int i = 0; i < 20'001; ++i)
            packs.back().entries.push_back(entry_for("/filler/" + std::to_string(i), "", 0));
    if (m == "total-over-limit")
        for (int i = 0; i < 5; ++i) {
            auto entry = entry_for("/large/" + std::to_string(i), "", 0);
            entry.index["size"] = 134'217'728;
            packs.back().entries.push_back(std::move(entry));
        }
    for (auto& pack : packs)
        renumber(pack);
    BuiltEntry& first = packs.front().entries.front();
    BuiltEntry& last_entry = packs.back().entries.back();
    BuiltEntry& damaged = target(packs, options.target_asset);
    if (m == "name-without-slash")
        first.index["name"] = "index.html";
    if (m == "name-dot-dot")
        last_entry.index["name"] = "/a/../b";
    if (m == "name-backslash")
        last_entry.index["name"] = "/a\\b";
    if (m == "name-too-long")
        last_entry.index["name"] = "/" + std::string(512, 'a');
    if (m == "size-over-limit")
        last_entry.index["size"] = 134'217'729;
    if (m == "stored-zero")
        last_entry.index["stored"] = 0;
    if (m == "sha256-short")
        last_entry.index["sha256"] = std::string(63, 'a');
    if (m == "entry-missing-key")
        last_entry.index.erase("stored");
    if (m == "entry-wrong-type")
        last_entry.index["size"] = "12";
    if (m == "asset-past-end")
        last_entry.index["stored"] = last_entry.index["stored"].get<std::uint64_t>() + 1;
    if (m == "asset-hash-wrong")
        damaged.index["sha256"] = base::sha256_hex(std::string_view("other bytes"));
    if (m == "asset-hash-uppercase") {
        std::string upper = damaged.index["sha256"];
        std::transform(upper.begin(), upper.end(), upper.begin(),
            [](char c) { return static_cast<char>(std::toupper(c)); });
        damaged.index["sha256"] = upper;
    }
    if (m == "asset-longer" || m == "asset-shorter") {
        std::uint64_t size = damaged.index["size"];
        damaged.index["size"] = m == "asset-longer" ? size - 1 : size + 1;
    }

    // Pack files.
    std::vector<std::pair<std::string, std::string>> written; // file name, bytes
    for (auto& pack : packs) {
        ordered_json index = ordered_json::array();
        std::string data;
        for (auto& entry : pack.entries) {
            index.push_back(entry.index);
            data += entry.stored;
        }
        std::string index_text = m == "index-not-json" && &pack == &packs.front() ? "[{]" : index.dump();
        if (m == "index-empty" && &pack == &packs.front())
            index_text.clear();
        if (m == "index-trailing-text" && &pack == &packs.front())
            index_text += "\n;";
        if (m == "offset-gap" && &pack == &packs.back()) {
            // The last entry starts one byte late; the byte in between keeps the data area whole.
            auto& last = pack.entries.back();
            last.index["offset"] = last.index["offset"].get<std::uint64_t>() + 1;
            index = ordered_json::array();
            for (auto& entry : pack.entries)
                index.push_back(entry.index);
            index_text = index.dump();
            data.insert(data.size() - last.stored.size(), 1, '\0');
        }
        std::uint32_t length = static_cast<std::uint32_t>(index_text.size());
        if (m == "index-length-over-limit" && &pack == &packs.front()) {
            index_text.resize(8'388'609, ' ');
            length = static_cast<std::uint32_t>(index_text.size());
        }
        std::string bytes
            = std::string(m == "magic-wrong" && &pack == &packs.front() ? "TBKPAK2\n" : "TBKPAK1\n");
        bytes
            += little_endian_32(m == "index-length-past-end" && &pack == &packs.front() ? 1u << 20 : length);
        bytes += index_text;
        bytes += data;
        if (m == "trailing-byte" && &pack == &packs.back())
            bytes += '\0';
        if (m == "asset-byte-flipped") {
            std::uint64_t at = 12 + index_text.size() + damaged.index["offset"].get<std::uint64_t>();
            if (&pack.entries.front() <= &damaged && &damaged <= &pack.entries.back())
                bytes[static_cast<std::size_t>(at + damaged.stored.size() / 2)] ^= 0x01;
        }
        if (auto w = write_file(options.out / pack.file, bytes); !w)
            return w;
        written.emplace_back(pack.file, std::move(bytes));
    }

    // Description.
    auto core = base::sha256_file_hex(options.program);
    if (!core)
        return std::unexpected("cannot hash " + options.program.string() + ": " + core.error());
    std::string version = options.version;
    if (m == "version-v-prefix")
        version = "v" + version;
    if (m == "version-older")
        version = "0.10.128-beta";
    std::string core_text = *core;
    if (m == "other-core")
        core_text = base::sha256_hex(std::string_view("another program"));
    if (m == "core-uppercase")
        std::transform(core_text.begin(), core_text.end(), core_text.begin(),
            [](char c) { return static_cast<char>(std::toupper(c)); });
    ordered_json pack_list = ordered_json::array();
    for (const auto& [file, bytes] : written)
        pack_list.push_back({ { "file", file }, { "size", bytes.size() },
            { "sha256", base::sha256_hex(bytes) }, { "note", "ignored" } });
    if (m == "pack-name-unknown")
        pack_list[0]["file"] = "other.tbpak";
    if (m == "pack-size-over-limit")
        pack_list[0]["size"] = 134'217'729;
    if (m == "pack-size-wrong")
        pack_list[0]["size"] = pack_list[0]["size"].get<std::uint64_t>() - 1;
    if (m == "pack-hash-wrong")
        pack_list[0]["sha256"] = base::sha256_hex(std::string_view("other bytes"));
    if (m == "one-pack")
        pack_list.erase(1);
    if (m == "three-packs")
        pack_list.push_back(pack_list[1]);
    if (m == "interface-listed-twice")
        pack_list[1] = pack_list[0];
    ordered_json descriptor = { { "schema", m == "schema-2" ? 2 : 1 }, { "version", version },
        { "coreSha256", core_text }, { "packs", pack_list }, { "generator", "ui_pack" } };
    if (m == "descriptor-missing-key")
        descriptor.erase("coreSha256");
    std::string description
        = m == "descriptor-not-object" ? "[" + descriptor.dump(2) + "]" : descriptor.dump(2);
    if (m == "descriptor-duplicate-key")
        description.insert(description.rfind('}'), ",\n  \"version\": \"" + version + "\"\n");
    std::size_t pad = m == "descriptor-too-large" ? 65'537 : options.pad_descriptor_to;
    description += '\n';
    if (description.size() < pad)
        description.append(pad - description.size(), ' ');
    if (auto w = write_file(options.out / "ui-runtime.json", description); !w)
        return w;
    if (!options.sign)
        return {};

    // Signature.
    std::string comment = trusted_comment(version);
    if (m == "comment-other-version")
        comment = trusted_comment("0.10.999");
    if (m == "comment-version-in-longer-field")
        comment = "timestamp:0\tfile:ui-runtime.json\tversion:" + version + " ";
    signing::SecretKey key = options.key;
    if (m == "signature-other-key") {
        auto other = signing::generate_key_pair();
        if (!other)
            return std::unexpected(other.error());
        key = *other;
    }
    auto signature = signing::sign(key, description, comment, options.kind);
    if (!signature)
        return std::unexpected(signature.error());
    if (m == "trusted-comment-changed") {
        std::size_t at = signature->find("\ntrusted comment: ") + 18;
        signature->insert(at, "x");
    }
    if (m == "signature-unpadded" && signature->size() % 3 == 0)
        signature->insert(signature->find('\n'), "."); // the untrusted comment is not signed
    if (m == "signature-not-minisign")
        *signature = "untrusted comment: nothing signed here\n";
    std::string text = base::encode_base64(*signature) + "\n";
    if (m == "signature-unpadded")
        text.erase(std::remove(text.begin(), text.end(), '='), text.end());
    if (m == "signature-not-utf8")
        text += '\xFF';
    std::size_t signature_pad = m == "signature-too-large" ? 8'193 : options.pad_signature_to;
    if (text.size() < signature_pad)
        text.append(signature_pad - text.size(), ' ');
    if (auto w = write_file(options.out / "ui-runtime.json.sig", text); !w)
        return w;
    if (m == "descriptor-changed") {
        std::size_t space = description.find(' ');
        description[space] = '\t';
        if (auto w = write_file(options.out / "ui-runtime.json", description); !w)
            return w;
    }
    return {};
}

}
