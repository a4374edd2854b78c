#include "raid_reader/diagnostics_log.h"

#include "base/atomic_file.h"
#include "base/file.h"
#include "base/kept_files.h"
#include "base/unique_fd.h"

#include <fcntl.h>

namespace raid_reader {

void append_log(const Result<std::filesystem::path>& log_folder, const base::json::Value& event)
{
    if (!log_folder)
        return;
    std::error_code failed;
    std::filesystem::path folder = *log_folder / "diagnostics";
    std::filesystem::create_directories(folder, failed);
    if (failed)
        return;
    std::filesystem::path current = folder / base::kept::raid_reader_log.name();
    std::uintmax_t size = std::filesystem::file_size(current, failed);
    if (!failed && size > kLogLimit) {
        std::filesystem::path previous = folder / base::kept::raid_reader_previous_log.name();
        std::filesystem::remove(previous, failed);
        std::filesystem::rename(current, previous, failed);
    }
    auto opened = base::open_for_append(current);
    if (!opened)
        return;
    base::UniqueFd file = std::move(*opened);
    // One write per line keeps the lines of two readers logging at once whole.
    (void)base::write_all(
        file.get(), event.dump(-1, ' ', false, base::json::Value::error_handler_t::replace) + "\n");
}

void log_event(const shell::AppHandle& app, const base::json::Value& event)
{
    append_log(app.app_log_dir(), event);
}

}
