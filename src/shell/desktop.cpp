#include "shell/desktop.h"

#include "base/library.h"
#include "base/result.h"

#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace shell {

bool display_named()
{
    for (const char* name : { "DISPLAY", "WAYLAND_DISPLAY" }) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0')
            return true;
    }
    return false;
}

std::optional<std::string> session_bus_address()
{
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0')
        return std::string(address);
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
        std::string socket = std::string(runtime) + "/bus";
        struct stat info { };
        if (::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == ::getuid())
            return "unix:path=" + socket;
    }
    return std::nullopt;
}

Result<const DesktopModule*> load_desktop_module(
    const std::filesystem::path& path, const base::Sha256Digest& expected)
{
    auto library = TRY(base::load_library(path, expected));
    auto entry = reinterpret_cast<DesktopModuleEntry>(base::find_symbol(library, kDesktopModuleEntry));
    const DesktopModule* module = entry ? entry() : nullptr;
    if (!module || !module->display_available || !module->create || !module->message_boxes) {
        base::release_library(library);
        return std::unexpected(path.string() + ": not a desktop module of this program");
    }
    return module;
}

}
