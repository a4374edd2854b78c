#include "platform/protected_file.h"

#include "base/app_data.h"
#include "base/atomic_file.h"
#include "base/error.h"
#include "base/file.h"
#include "base/hex.h"
#include "base/kept_files.h"
#include "base/unique_fd.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <mutex>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

    constexpr std::string_view kSaveError = "group.saveSession";
    constexpr std::string_view kMagic = "TBPF";
    constexpr unsigned char kVersion = 2;
    constexpr std::size_t kHeaderSize = 5;
    constexpr std::size_t kNonceSize = 12;
    constexpr std::size_t kTagSize = 16;
    constexpr std::size_t kKeySize = 32;

    // Wiped when it goes out of scope so the key does not linger in freed memory.
    struct Key {
        std::array<unsigned char, kKeySize> bytes {};
        Key() = default;
        Key(const Key&) = delete;
        Key& operator=(const Key&) = delete;
        ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    };

    using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

    std::optional<std::filesystem::path> key_path()
    {
        auto folder = base::local_app_data_folder();
        if (!folder)
            return std::nullopt;
        return base::kept::protected_key.in(*folder);
    }

    // Each refusal or repair of a key file is told on the standard error once per process: a
    // refused key silently disables every protected write, and the check runs on every access.
    void report_once(const std::filesystem::path& path, const std::string& what)
    {
        static std::mutex mutex;
        static std::set<std::string> told;
        std::string line = "protected files: the key file " + path.string() + " " + what;
        std::lock_guard lock(mutex);
        if (told.insert(line).second)
            std::fprintf(stderr, "%s\n", line.c_str());
    }

    // Why a key file whose status is `info` cannot be trusted; nothing when it can (its mode aside).
    std::optional<std::string> distrust(const struct stat& info)
    {
        if (!S_ISREG(info.st_mode))
            return "is refused: it is not a regular file";
        if (info.st_uid != ::geteuid())
            return "is refused: it is owned by user " + std::to_string(info.st_uid) + ", not by user "
                + std::to_string(::geteuid());
        if (info.st_size != static_cast<off_t>(kKeySize))
            return "is refused: it holds " + std::to_string(info.st_size) + " bytes, not "
                + std::to_string(kKeySize);
        return std::nullopt;
    }

    // Loads the key. Only a regular file of this user is trusted, and only with mode 0600: one of
    // this user's with another mode (restored from a backup, copied with its mode) is set back to
    // 0600 first, and one of another user's, or of any other size (damage), is refused.
    bool load_key(const std::filesystem::path& path, Key& key)
    {
        struct stat named { };
        if (::lstat(path.c_str(), &named) != 0) {
            if (errno != ENOENT)
                report_once(path, std::string("is refused: ") + std::strerror(errno));
            return false;
        }
        if (auto why = distrust(named)) {
            report_once(path, *why);
            return false;
        }
        base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!fd) {
            report_once(path, std::string("is refused: ") + std::strerror(errno));
            return false;
        }
        struct stat info { };
        if (::fstat(fd.get(), &info) != 0) {
            report_once(path, std::string("is refused: ") + std::strerror(errno));
            return false;
        }
        if (auto why = distrust(info)) {
            report_once(path, *why);
            return false;
        }
        if ((info.st_mode & 07777) != 0600) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
            if (::fchmod(fd.get(), 0600) != 0) {
                report_once(path,
                    std::string("is refused: its mode ") + mode
                        + " could not be set to 0600: " + std::strerror(errno));
                return false;
            }
            report_once(path, std::string("had mode ") + mode + "; set back to 0600");
        }
        bool trusted = true;
        std::size_t got = 0;
        while (trusted && got < kKeySize) {
            auto read = ::read(fd.get(), key.bytes.data() + got, kKeySize - got);
            if (read < 0 && errno == EINTR)
                continue;
            if (read <= 0)
                trusted = false;
            else
                got += static_cast<std::size_t>(read);
        }
        if (!trusted)
            OPENSSL_cleanse(key.bytes.data(), key.bytes.size());
        return trusted;
    }

    // Makes the key file exist. The new key is written and flushed under a name of its own and then linked
    // to the key name, which fails when another process or thread got there first: every racer ends up
    // with the one key that won, and no reader ever sees a partly written key file.
    bool create_key(const std::filesystem::path& path)
    {
        if (!base::create_parent_folders(path))
            return false;
        Key fresh;
        std::array<unsigned char, 8> suffix {};
        if (RAND_bytes(fresh.bytes.data(), kKeySize) != 1 || RAND_bytes(suffix.data(), suffix.size()) != 1)
            return false;
        std::string name = path.filename().string() + "." + base::hex(suffix);
        auto temporary = path.parent_path() / (name + ".tmp");
        std::string_view bytes(reinterpret_cast<const char*>(fresh.bytes.data()), kKeySize);
        bool linked = false;
        if (base::write_file_durably(temporary, bytes, base::FileAccess::Private))
            linked = ::link(temporary.c_str(), path.c_str()) == 0 || errno == EEXIST;
        ::unlink(temporary.c_str());
        if (linked)
            base::flush_folder(path.parent_path());
        return linked;
    }

    bool obtain_key(bool create, Key& key)
    {
        auto path = key_path();
        if (!path)
            return false;
        if (load_key(*path, key))
            return true;
        // Only a missing key is made; a damaged one is left alone so that no file protected under it is
        // given up on a guess.
        struct stat info { };
        if (!create || ::lstat(path->c_str(), &info) == 0 || errno != ENOENT)
            return false;
        return create_key(*path) && load_key(*path, key);
    }

    // The role as more associated data, behind the header.
    using Update = int (*)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);
    bool add_role(EVP_CIPHER_CTX* context, std::string_view role, Update update)
    {
        if (role.empty() || role.size() > 255)
            return false;
        int length = 0;
        return update(context, nullptr, &length, reinterpret_cast<const unsigned char*>(role.data()),
                   static_cast<int>(role.size()))
            == 1;
    }

    std::optional<std::string> protect_bytes(std::string_view plain, std::string_view role, const Key& key)
    {
        if (plain.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
            return std::nullopt;
        std::string blob(kHeaderSize + kNonceSize + plain.size() + kTagSize, '\0');
        auto* out = reinterpret_cast<unsigned char*>(blob.data());
        std::memcpy(out, kMagic.data(), kMagic.size());
        out[4] = kVersion;
        unsigned char* nonce = out + kHeaderSize;
        unsigned char* cipher = nonce + kNonceSize;
        if (RAND_bytes(nonce, kNonceSize) != 1)
            return std::nullopt;

        CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
        int length = 0;
        if (!context
            || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1
            || EVP_EncryptUpdate(context.get(), nullptr, &length, out, kHeaderSize) != 1
            || !add_role(context.get(), role, EVP_EncryptUpdate))
            return std::nullopt;
        if (!plain.empty()
            && EVP_EncryptUpdate(context.get(), cipher, &length,
                   reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()))
                != 1)
            return std::nullopt;
        if (EVP_EncryptFinal_ex(context.get(), cipher + plain.size(), &length) != 1
            || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, cipher + plain.size()) != 1)
            return std::nullopt;
        return blob;
    }

    std::optional<std::string> unprotect_bytes(std::string_view blob, std::string_view role, const Key& key)
    {
        if (blob.size() < kHeaderSize + kNonceSize + kTagSize || blob.substr(0, kMagic.size()) != kMagic
            || static_cast<unsigned char>(blob[4]) != kVersion
            || blob.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
            return std::nullopt;
        const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
        const unsigned char* nonce = in + kHeaderSize;
        const unsigned char* cipher = nonce + kNonceSize;
        std::size_t cipher_size = blob.size() - kHeaderSize - kNonceSize - kTagSize;
        std::array<unsigned char, kTagSize> tag {};
        std::memcpy(tag.data(), cipher + cipher_size, kTagSize);

        std::string plain(cipher_size, '\0');
        CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
        int length = 0;
        if (!context
            || EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1
            || EVP_DecryptUpdate(context.get(), nullptr, &length, in, kHeaderSize) != 1
            || !add_role(context.get(), role, EVP_DecryptUpdate))
            return std::nullopt;
        if (cipher_size > 0
            && EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                   cipher, static_cast<int>(cipher_size))
                != 1)
            return std::nullopt;
        if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1
            || EVP_DecryptFinal_ex(
                   context.get(), reinterpret_cast<unsigned char*>(plain.data()) + cipher_size, &length)
                != 1) {
            OPENSSL_cleanse(plain.data(), plain.size());
            return std::nullopt;
        }
        return plain;
    }

}

std::optional<std::string> read_protected_file(const std::filesystem::path& path, std::string_view role)
{
    auto blob = base::read_file(path, base::kStateFileLimit);
    if (!blob)
        return std::nullopt;
    Key key;
    if (!obtain_key(false, key))
        return std::nullopt;
    return unprotect_bytes(*blob, role, key);
}

std::expected<void, std::string> write_protected_file(
    const std::filesystem::path& path, std::string_view role, std::string_view bytes)
{
    Key key;
    if (!obtain_key(true, key))
        return base::error_message(kSaveError);
    auto blob = protect_bytes(bytes, role, key);
    if (!blob)
        return base::error_message(kSaveError);
    if (!base::write_file_atomically(path, *blob, "next", base::FileAccess::Private))
        return base::error_message(kSaveError);
    return {};
}

}
