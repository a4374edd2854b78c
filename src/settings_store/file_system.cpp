#include "settings_store/file_system.h"

#include "base/atomic_file.h"
#include "base/file.h"
#include "base/kept_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace settings_store {

namespace {

    class RealFileSystem final : public FileSystem {
    public:
        Result<std::optional<std::string>> read_file(const std::filesystem::path& path) override
        {
            // Both files have the same cap (base::kept::settings, base::kept::settings_backup).
            static_assert(base::kept::settings.cap == base::kept::settings_backup.cap);
            auto bytes = base::read_file(path, base::kept::settings.cap);
            if (bytes)
                return std::optional<std::string>(std::move(*bytes));
            const auto& failure = bytes.error();
            if (failure.kind == base::ReadFailure::Kind::missing)
                return std::optional<std::string>();
            const char* what
                = failure.kind == base::ReadFailure::Kind::open_failed ? "cannot open " : "cannot read ";
            return std::unexpected(what + path.string() + ": " + failure.message);
        }

        Result<void> create_folders(const std::filesystem::path& folder) override
        {
            std::error_code error;
            std::filesystem::create_directories(folder, error);
            if (error)
                return std::unexpected("cannot create folder " + folder.string() + ": " + error.message());
            return {};
        }

        Result<void> write_file_durably(const std::filesystem::path& path, std::string_view bytes) override
        {
            return base::write_file_durably(path, bytes);
        }

        Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) override
        {
            return base::replace_file(from, to);
        }
    };

}

FileSystem& real_file_system()
{
    static RealFileSystem instance;
    return instance;
}

}
