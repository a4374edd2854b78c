#include "base/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace base {

void prepare_pages(void* data, std::size_t size)
{
#ifdef __linux__
    // Linux 5.14 and later; older systems refuse the advice and the faults come as before.
    constexpr int kPopulateWrite = 23; // MADV_POPULATE_WRITE
    constexpr std::uintptr_t kPage = 4096;
    if (size == 0)
        return;
    auto start = reinterpret_cast<std::uintptr_t>(data) & ~(kPage - 1);
    auto end = reinterpret_cast<std::uintptr_t>(data) + size;
    (void)::madvise(reinterpret_cast<void*>(start), end - start, kPopulateWrite);
#else
    (void)data;
    (void)size;
#endif
}

}
