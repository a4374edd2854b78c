#include "base/thread_name.h"

#include <pthread.h>

namespace base {

void set_thread_name(const char* name)
{
    // A name is only a label: a thread that cannot carry it works the same.
    ::pthread_setname_np(::pthread_self(), name);
}

}
