#include "ui_bundle/ui_bundle.h"

#include "base/encoding.h"
#include "base/file.h"
#include "base/guarded.h"
#include "base/gzip.h"
#include "base/kept_files.h"
#include "base/result.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "signing/minisign.h"
#include "ui_bundle/records.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ui_bundle {

namespace {

    std::string system_error() { return std::string(std::strerror(errno)); }

    using File = base::UniqueFd;

    // A pack is a regular file: a pipe in its place would hold the start at open, and a device
    // would be read without end. The descriptor reads blocking once it is known to be a file.
    std::expected<File, std::string> open_read(const std::filesystem::path& path)
    {
        File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (!file)
            return std::unexpected(system_error());
        struct stat info { };
        if (::fstat(file.get(), &info) != 0)
            return std::unexpected(system_error());
        if (S_ISDIR(info.st_mode))
            return std::unexpected(base::system_error_text(EISDIR));
        if (!S_ISREG(info.st_mode))
            return std::unexpected(std::string("not a regular file"));
        int flags = ::fcntl(file.get(), F_GETFL);
        if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
            return std::unexpected(system_error());
        return file;
    }

    std::expected<std::uint64_t, std::string> file_length(const File& file)
    {
        struct stat info { };
        if (::fstat(file.get(), &info) != 0)
            return std::unexpected(system_error());
        return static_cast<std::uint64_t>(info.st_size);
    }

    // Reads exactly `length` bytes; false on a failure or an early end.
    bool read_exact(int fd, unsigned char* into, std::size_t length)
    {
        while (length > 0) {
            ssize_t got = ::read(fd, into, length);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            into += got;
            length -= static_cast<std::size_t>(got);
        }
        return true;
    }

    std::expected<void, std::string> read_exact_or_error(int fd, unsigned char* into, std::size_t length)
    {
        errno = 0;
        if (!read_exact(fd, into, length))
            return std::unexpected(errno != 0 ? system_error() : std::string("failed to fill whole buffer"));
        return {};
    }

    std::uint32_t little_endian_32(const unsigned char* bytes)
    {
        return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8
            | static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    }

    bool valid_name(std::string_view name)
    {
        return !name.empty() && name.starts_with('/') && name.size() <= 512
            && name.find("..") == std::string_view::npos && name.find('\\') == std::string_view::npos;
    }

    // One gzip member of exactly `size` bytes.
    std::optional<assets::Bytes> gunzip_exact(const assets::Bytes& stored, std::uint64_t size)
    {
        auto inflated = base::inflate_gzip(stored, static_cast<std::size_t>(size));
        if (!inflated || inflated->size() != size)
            return std::nullopt;
        return std::move(*inflated);
    }

}

// A reader that leaves by an exception while holding the lock poisons the pack; later reads of
// that pack then answer nothing.
struct UiBundle::PackFile {
    explicit PackFile(File file)
        : file(std::move(file))
    {
    }
    mutable base::Guarded<File> file;
};

UiBundle::UiBundle(
    std::vector<std::unique_ptr<PackFile>> packs, std::unordered_map<std::string, UiAsset> assets)
    : m_packs(std::move(packs))
    , m_assets(std::move(assets))
{
}

UiBundle::~UiBundle() = default;

std::optional<shell::Asset> UiBundle::get(std::string_view path) const
{
    return assets::resolve(path, [this](std::string_view key) { return read(key); });
}

std::optional<assets::Bytes> UiBundle::read(std::string_view key) const
{
    try {
        auto found = m_assets.find(std::string(key));
        if (found == m_assets.end())
            return std::nullopt;
        const UiAsset& asset = found->second;
        assets::Bytes stored(static_cast<std::size_t>(asset.stored));
        const PackFile& pack = *m_packs.at(asset.pack);
        {
            auto file = pack.file.lock();
            if (!file)
                return std::nullopt;
            int fd = (*file)->get();
            if (::lseek(fd, static_cast<off_t>(asset.absolute_offset), SEEK_SET) < 0)
                return std::nullopt;
            if (!read_exact(fd, stored.data(), stored.size()))
                return std::nullopt;
        }
        if (base::sha256_hex(stored) != asset.sha256)
            return std::nullopt;
        return gunzip_exact(stored, asset.size);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

UiBundle::Iterator::Iterator(const UiBundle& bundle)
    : m_bundle(&bundle)
    , m_at(bundle.m_assets.begin())
{
}

std::optional<std::pair<std::string_view, assets::Bytes>> UiBundle::Iterator::next()
{
    while (m_at != m_bundle->m_assets.end()) {
        const std::string& name = m_at->first;
        ++m_at;
        if (auto bytes = m_bundle->read(name))
            return std::pair<std::string_view, assets::Bytes>(name, std::move(*bytes));
    }
    return std::nullopt;
}

std::expected<std::unique_ptr<UiBundle>, std::string> open(
    const std::filesystem::path& program_folder, const std::vector<PackInfo>& packs)
{
    std::vector<std::unique_ptr<UiBundle::PackFile>> files;
    std::unordered_map<std::string, UiAsset> table;
    std::uint64_t total = 0;
    for (std::size_t number = 0; number < packs.size(); ++number) {
        const PackInfo& info = packs[number];
        if ((info.file != "interface.tbpak" && info.file != "data.tbpak") || info.size > kMaxPackSize)
            return std::unexpected(std::string("Invalid UI pack"));
        auto file = TRY(open_read(program_folder / info.file));
        auto length = TRY(file_length(file));
        if (length != info.size)
            return std::unexpected(std::string("Incomplete UI pack"));
        auto digest = TRY(base::sha256_fd_hex(file.get()));
        if (digest != info.sha256)
            return std::unexpected(std::string("UI pack signature binding mismatch"));
        if (::lseek(file.get(), 0, SEEK_SET) < 0)
            return std::unexpected(system_error());
        unsigned char header[12];
        TRY(read_exact_or_error(file.get(), header, sizeof header));
        if (std::memcmp(header, kMagic.data(), kMagic.size()) != 0)
            return std::unexpected(std::string("Unknown UI pack format"));
        std::uint64_t index_length = little_endian_32(header + 8);
        if (index_length > kMaxIndexLength || index_length + 12 > info.size)
            return std::unexpected(std::string("Invalid UI pack index"));
        std::string index(static_cast<std::size_t>(index_length), '\0');
        TRY(read_exact_or_error(file.get(), reinterpret_cast<unsigned char*>(index.data()), index.size()));
        auto entries = TRY(base::json::from_text<std::vector<Entry>>(index));
        if (entries.size() > kMaxAssetsPerPack)
            return std::unexpected(std::string("Too many UI assets"));
        std::uint64_t expected_offset = 0;
        std::uint64_t data_area = info.size - 12 - index_length;
        for (auto& entry : entries) {
            if (!valid_name(entry.name) || entry.offset != expected_offset || entry.size > kMaxPackSize
                || entry.stored == 0 || entry.stored > kMaxPackSize || entry.sha256.size() != 64)
                return std::unexpected(std::string("Invalid UI asset index"));
            std::uint64_t end = 0;
            if (__builtin_add_overflow(entry.offset, entry.stored, &end)
                || __builtin_add_overflow(total, entry.size, &total))
                return std::unexpected(std::string("UI asset overflow"));
            if (total > kMaxTotalSize || end > data_area)
                return std::unexpected(std::string("UI assets exceed limits"));
            UiAsset asset { entry.name, std::move(entry.sha256), entry.offset + 12 + index_length, entry.size,
                entry.stored, number };
            if (!table.emplace(std::move(entry.name), std::move(asset)).second)
                return std::unexpected(std::string("Duplicate UI asset"));
            expected_offset = end;
        }
        if (12 + index_length + expected_offset != info.size)
            return std::unexpected(std::string("UI pack has trailing bytes"));
        files.push_back(std::make_unique<UiBundle::PackFile>(std::move(file)));
    }
    for (std::string_view entry_page : { "/index.html", "/scanner.html", "/scanner-tags.html" })
        if (!table.contains(std::string(entry_page)))
            return std::unexpected(std::string("UI entry point missing"));
    return std::make_unique<UiBundle>(std::move(files), std::move(table));
}

// A file of base::kept::ui_packs or their description.
std::expected<std::string, std::string> read_limited(const std::filesystem::path& path, std::uint64_t limit)
{
    auto bytes = base::read_file(path, static_cast<std::size_t>(limit));
    if (!bytes) {
        if (bytes.error().kind == base::ReadFailure::Kind::too_large)
            return std::unexpected(std::string("UI metadata exceeds limit"));
        return std::unexpected(std::move(bytes.error().message));
    }
    return std::move(*bytes);
}

bool valid_version(std::string_view trusted_comment, std::string_view version)
{
    return signing::binds_version(trusted_comment, version);
}

std::expected<VerifiedRuntime, std::string> verify_runtime(std::string_view public_key,
    const signing::Version& application_version, const std::filesystem::path& executable)
{
    if (!executable.has_parent_path())
        return std::unexpected(std::string("Application folder unavailable"));
    std::filesystem::path folder = executable.parent_path();

    auto description = read_limited(folder / "ui-runtime.json", 65'536);
    if (!description)
        return std::unexpected(description.error());
    auto signature_bytes = read_limited(folder / "ui-runtime.json.sig", 8'192);
    if (!signature_bytes)
        return std::unexpected(signature_bytes.error());
    TRY(base::check_utf8(*signature_bytes));

    auto key_text = TRY(base::decode_base64_text(public_key));
    auto key = TRY(signing::parse_public_key(key_text));
    auto signature_text = TRY(base::decode_base64_text(*signature_bytes));
    auto signature = TRY(signing::parse_signature(signature_text));
    TRY(signing::verify(key, signature, *description));

    auto descriptor = TRY(base::json::from_text<Descriptor>(*description));
    if (descriptor.schema != 1 || descriptor.packs.size() != 2)
        return std::unexpected(std::string("Invalid signed UI version"));
    if (!valid_version(signature.trusted_comment, descriptor.version))
        return std::unexpected(std::string("Invalid signed UI version"));

    auto core = TRY(base::sha256_file_hex(executable));
    if (core != descriptor.core_sha256)
        return std::unexpected(std::string("UI package belongs to another native core"));

    auto version = signing::parse_version(descriptor.version);
    if (!version)
        return std::unexpected(std::string("Invalid UI version"));
    if (*version < application_version)
        return std::unexpected(std::string("UI package is older than its native core"));

    auto bundle = open(folder, pack_infos(descriptor.packs));
    if (!bundle)
        return std::unexpected(bundle.error());
    return VerifiedRuntime { std::move(*bundle), descriptor.version, std::move(*version) };
}

std::expected<std::filesystem::path, std::string> running_executable()
{
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return std::unexpected(error.message());
    return path;
}

}
