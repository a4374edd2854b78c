#pragma once

#include <cstddef>

namespace base {

// A hint for a buffer of many megabytes that is about to be filled once: back it with large pages
// where the system offers them, so filling it takes one page fault per 2 MiB instead of one per
// 4 KiB. Only a hint: it never fails and never changes the buffer's content.
void advise_large_buffer(void* data, std::size_t size);

}
