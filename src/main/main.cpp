// The entry lives in namespace `main` (main/entry.h), which cannot share a translation unit with
// the global function of the same name; this file only hands the arguments over.

#include <csignal>

#include <malloc.h>

int tollenbrook_main(int argc, char** argv);

int main(int argc, char** argv)
{
    // A peer that resets a connection while the program writes to it (a TLS alert, a reply, a
    // pipe to a child that has ended) must give that write an error, not end the program. Set
    // before any thread starts, so every thread and library sees it.
    std::signal(SIGPIPE, SIG_IGN);
    // Large buffers (an answer of a whole price table, a cache file read whole) are mapped apart
    // and given back when freed. Left to adjust itself, the allocator raises this threshold after
    // the first such buffer is freed and keeps every later one in its heap, so that each answer of
    // some megabytes stays resident after it is sent.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    return tollenbrook_main(argc, argv);
}
