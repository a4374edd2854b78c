#include "shell/desktop.h"

#include "base/library.h"
#include "base/result.h"

#include <cstdlib>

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
