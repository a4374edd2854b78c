// The entry lives in namespace `main` (main/entry.h), which cannot share a translation unit with
// the global function of the same name; this file only hands the arguments over.

#include <csignal>

int tollenbrook_main(int argc, char** argv);

int main(int argc, char** argv)
{
    // A peer that resets a connection while the program writes to it (a TLS alert, a reply, a
    // pipe to a child that has ended) must give that write an error, not end the program. Set
    // before any thread starts, so every thread and library sees it.
    std::signal(SIGPIPE, SIG_IGN);
    return tollenbrook_main(argc, argv);
}
