#pragma once

#include <cstddef>

namespace base {

// Names the calling thread, as debuggers, `top -H` and sanitizer reports show it. The kernel keeps
// at most 15 characters and refuses a longer name outright, so the length is checked when the
// call is compiled rather than lost at run time.
void set_thread_name(const char* name);

template <std::size_t N> void name_this_thread(const char (&name)[N])
{
    static_assert(N <= 16, "a thread name has at most 15 characters");
    set_thread_name(name);
}

}
