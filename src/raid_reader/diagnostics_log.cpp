#include "raid_reader/diagnostics_log.h"

#include "base/file.h"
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
    std::filesystem::path current = folder / "raid-reader.jsonl";
    std::uintmax_t size = std::filesystem::file_size(current, failed);
    if (!failed && size > kLogLimit) {
        std::filesystem::path previous = folder / "raid-reader.previous.jsonl";
        std::filesystem::remove(previous, failed);
        std::filesystem::rename(current, previous, failed);
    }
    base::UniqueFd file(::open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!file)
        return;
    // One write per line keeps the lines of two readers logging at once whole.
    (void)base::write_all(
        file.get(), event.dump(-1, ' ', false, base::json::Value::error_handler_t::replace) + "\n");
}

void log_event(const shell::AppHandle& app, const base::json::Value& event)
{
    append_log(app.app_log_dir(), event);
}

}
