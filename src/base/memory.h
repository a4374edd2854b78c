#pragma once

#include <cstddef>

namespace base {

// Makes the pages of a part of a buffer that is about to be written ready in one call, where the
// system can, instead of one page fault per 4 KiB as the writing reaches them. Large pages are not
// asked for: where memory is fragmented the system compacts it at each of their faults, which
// costs more than the faults they save. Only a hint: it never fails and never changes the content.
void prepare_pages(void* data, std::size_t size);

}
