#include "notifications/notifications.h"

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/file.h"
#include "base/kept_files.h"
#include "base/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <system_error>

namespace notifications {

namespace {

    // Makes the size check, the restart and the append one step for every writer of the process.
    std::mutex& log_lock()
    {
        static std::mutex lock;
        return lock;
    }

}

void log_notification(const Result<std::filesystem::path>& local_data_folder, std::string_view message)
{
    std::string echo(message);
    echo.push_back('\n');
    std::fwrite(echo.data(), 1, echo.size(), stderr);

    std::lock_guard guard(log_lock());
    if (!local_data_folder)
        return;
    std::error_code ignored;
    std::filesystem::create_directories(*local_data_folder, ignored);
    std::filesystem::path file = base::kept::notification_log.in(*local_data_folder);
    std::error_code size_error;
    std::uintmax_t size = std::filesystem::file_size(file, size_error);
    if (!size_error && size > kNotificationLogLimit)
        std::filesystem::remove(file, ignored);

    auto opened = base::open_for_append(file);
    if (!opened)
        return;
    base::UniqueFd fd = std::move(*opened);
    std::string line = std::to_string(now_ms() / 1000);
    line.push_back(' ');
    line.append(message);
    line.push_back('\n');
    // A line that cannot be written is lost, like the log itself.
    (void)base::write_all(fd.get(), line);
}

}
