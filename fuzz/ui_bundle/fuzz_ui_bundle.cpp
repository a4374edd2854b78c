// One target for the readers of outside bytes in the UI pack path: the first byte picks the
// reader, the rest is its input.
//   0: a pack file, opened as the only pack and then read asset by asset;
//   1: a signature file and a public-key file (split at the first NUL), decoded and verified;
//   2: a version text, parsed and compared.

#include "assets/assets.h"
#include "base/encoding.h"
#include "base/sha256.h"
#include "signing/minisign.h"
#include "signing/semver.h"
#include "ui_bundle/ui_bundle.h"

#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

const std::filesystem::path& folder()
{
    static const std::filesystem::path path = [] {
        auto p = std::filesystem::temp_directory_path() / ("tb-fuzz-ui-" + std::to_string(::getpid()));
        std::filesystem::create_directories(p);
        return p;
    }();
    return path;
}

void fuzz_pack(std::string_view bytes)
{
    auto path = folder() / "interface.tbpak";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    ::close(fd);
    // The binding holds, so the fuzzer reaches the index and the assets.
    ui_bundle::PackInfo info { "interface.tbpak", bytes.size(), base::sha256_hex(bytes) };
    auto bundle = ui_bundle::open(folder(), { info });
    if (!bundle)
        return;
    auto iterator = (*bundle)->iter();
    while (iterator.next()) { }
    (void)assets::resolve(**bundle, "scanner");
}

void fuzz_signature(std::string_view bytes)
{
    std::size_t split = bytes.find('\0');
    std::string_view signature = bytes.substr(0, split);
    std::string_view key = split == std::string_view::npos ? std::string_view() : bytes.substr(split + 1);
    auto parsed_signature = signing::parse_signature(signature);
    auto parsed_key = signing::parse_public_key(key);
    if (parsed_signature && parsed_key)
        (void)signing::verify(*parsed_key, *parsed_signature, "message");
    if (auto decoded = base::decode_base64_text(signature))
        (void)signing::parse_signature(*decoded);
    (void)ui_bundle::valid_version(signature, key);
}

void fuzz_version(std::string_view bytes)
{
    static const signing::Version application = signing::parse_version("0.10.128").value();
    if (auto version = signing::parse_version(bytes)) {
        (void)(*version < application);
        if (auto again = signing::parse_version(version->text()); !again || *again != *version)
            __builtin_trap();
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        fuzz_pack(input);
        break;
    case 1:
        fuzz_signature(input);
        break;
    default:
        fuzz_version(input);
        break;
    }
    return 0;
}
