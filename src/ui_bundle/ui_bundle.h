#pragma once

#include "assets/assets.h"
#include "shell/context.h"
#include "signing/semver.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// The front-end packs beside the program: their signed description, the packs' verification
// and the asset provider that serves them, re-proving every asset on every read.
namespace ui_bundle {

inline constexpr std::uint64_t kMaxPackSize = 134'217'728;
inline constexpr std::uint64_t kMaxIndexLength = 8'388'608;
inline constexpr std::size_t kMaxAssetsPerPack = 20'000;
inline constexpr std::uint64_t kMaxTotalSize = 536'870'912;
inline constexpr std::string_view kMagic = "TBKPAK1\n";

struct PackInfo {
    std::string file;
    std::uint64_t size = 0;
    std::string sha256;
};

struct UiAsset {
    std::string name;
    std::string sha256;
    std::uint64_t absolute_offset = 0;
    std::uint64_t size = 0;
    std::uint64_t stored = 0;
    std::size_t pack = 0;
};

// The verified packs: the shell serves the windows' pages from them.
class UiBundle final : public shell::AssetSource {
public:
    struct PackFile;

    UiBundle(std::vector<std::unique_ptr<PackFile>> packs, std::unordered_map<std::string, UiAsset> assets);
    ~UiBundle() override;
    UiBundle(const UiBundle&) = delete;
    UiBundle& operator=(const UiBundle&) = delete;

    // A request path, resolved among the keys as `assets::resolve` does.
    std::optional<shell::Asset> get(std::string_view path) const override;
    // Look-up by exact key, and iteration over every asset. An asset that no longer reads back
    // as it was checked is nothing.
    std::optional<assets::Bytes> read(std::string_view key) const override;

    class Iterator {
    public:
        // The next asset that reads successfully; damaged ones are skipped without a trace.
        std::optional<std::pair<std::string_view, assets::Bytes>> next();

    private:
        friend class UiBundle;
        Iterator(const UiBundle& bundle);
        const UiBundle* m_bundle;
        std::unordered_map<std::string, UiAsset>::const_iterator m_at;
    };
    Iterator iter() const { return Iterator(*this); }

    const std::unordered_map<std::string, UiAsset>& table() const { return m_assets; }

private:
    std::vector<std::unique_ptr<PackFile>> m_packs;
    std::unordered_map<std::string, UiAsset> m_assets;
};

// Checks the packs named by the description, in list order, and builds the asset table.
std::expected<std::unique_ptr<UiBundle>, std::string> open(
    const std::filesystem::path& program_folder, const std::vector<PackInfo>& packs);

// Reads one small file whole, refusing it by its length above `limit`.
std::expected<std::string, std::string> read_limited(const std::filesystem::path& path, std::uint64_t limit);

// True when one tab-separated field of the trusted comment is exactly "version:" + version.
bool valid_version(std::string_view trusted_comment, std::string_view version);

struct VerifiedRuntime {
    std::unique_ptr<UiBundle> bundle;
    std::string version_text;
    signing::Version version;
};

// The production start's check of "ui-runtime.json", its signature, the program binding and
// both packs. `public_key` is the updater public key text of the client configuration.
std::expected<VerifiedRuntime, std::string> verify_runtime(std::string_view public_key,
    const signing::Version& application_version, const std::filesystem::path& executable);

// The path the system reports for the running executable.
std::expected<std::filesystem::path, std::string> running_executable();

}
