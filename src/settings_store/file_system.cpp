#include "settings_store/file_system.h"

#include "base/atomic_file.h"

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
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                if (errno == ENOENT)
                    return std::optional<std::string>();
                return std::unexpected("cannot open " + path.string() + ": " + std::strerror(errno));
            }
            std::string bytes;
            char buffer[16384];
            for (;;) {
                ssize_t count = ::read(fd, buffer, sizeof buffer);
                if (count < 0) {
                    if (errno == EINTR)
                        continue;
                    int error = errno;
                    ::close(fd);
                    return std::unexpected("cannot read " + path.string() + ": " + std::strerror(error));
                }
                if (count == 0)
                    break;
                bytes.append(buffer, static_cast<std::size_t>(count));
            }
            ::close(fd);
            return std::optional<std::string>(std::move(bytes));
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
