#pragma once

#include <functional>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

// The unprivileged user (and group) a test drops to when it runs as root.
inline constexpr uid_t kNobody = 65534;

// Runs `body` in a child process that has dropped from root to `kNobody` and answers the exit
// status `body` gave, or -1 when the drop or the child failed. For checks that the superuser's
// privileges would hide; the child reports through its status, since test assertions made there
// never reach the test.
inline int run_unprivileged(const std::function<int()>& body)
{
    pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 || ::geteuid() == 0)
            ::_exit(125);
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 125)
        return -1;
    return WEXITSTATUS(status);
}

}
