#include "settings_store/file_system.h"

#include "base/atomic_file.h"
#include "base/read_file.h"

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
            return base::read_regular_file(path);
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
