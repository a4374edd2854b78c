#include "base/library.h"

#include "base/file.h"
#include "base/hex.h"
#include "base/unique_fd.h"

#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>

namespace base {

Result<Library> load_library(const std::filesystem::path& path, const std::optional<Sha256Digest>& expected)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::unexpected(path.string() + ": " + system_error_text(errno));
    if (expected) {
        auto digest = sha256_fd_hex(fd.get());
        if (!digest || *digest != hex(*expected))
            return std::unexpected(path.string() + ": the library is not the one expected");
    }
    auto through = "/proc/self/fd/" + std::to_string(fd.get());
    void* handle = ::dlopen(through.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* message = ::dlerror();
        return std::unexpected(
            path.string() + ": " + (message ? message : "the library could not be loaded"));
    }
    return Library { handle };
}

void release_library(Library library) { ::dlclose(library.handle); }

void* find_symbol(Library library, const char* name) { return ::dlsym(library.handle, name); }

}
