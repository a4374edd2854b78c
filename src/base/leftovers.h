#pragma once

// Files and folders of this process's own that must not outlive it (a socket, a lock, an icon's
// folder): removed at exit, at quick_exit and on a signal that ends the process (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT; the signal then ends it as it would have). What ends it otherwise (SIGKILL, a
// crash) leaves them; their owners tidy what an earlier process left.

#include <string>

namespace base {

class Leftover {
public:
    // Notes `file` and, when not empty, the `folder` that holds it (removed once empty, after the
    // file; an empty `file` notes only the folder). Nothing is noted for a path too long to keep or
    // when every place is taken.
    Leftover(const std::string& file, const std::string& folder = {});
    // Notes every folder in `parent` whose name begins with `prefix`, as another library makes
    // them: each loses its file `inner` and goes once empty, then `parent` once empty.
    static Leftover matching(const std::string& parent, const std::string& prefix, const std::string& inner);
    Leftover(Leftover&& other) noexcept;
    ~Leftover();
    Leftover(const Leftover&) = delete;
    Leftover& operator=(const Leftover&) = delete;

    // Removes the file and the folder now, and no longer at the end.
    void remove();
    // Keeps them: they are no longer removed at the end.
    void forget();

private:
    Leftover() = default;
    int m_slot = -1;
};

// Removes every noted file and folder now (what a last step before std::_Exit calls).
void remove_leftovers();

}
