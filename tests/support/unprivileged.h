#pragma once

// Rules that hang on who owns a file do not bind the superuser, and the tests run as root. A test
// of such a rule runs its checks through `as_unprivileged`: as root, in a child process that has
// handed the named paths to the unprivileged user "nobody" and become that user; otherwise in
// place.

#include <cstdio>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <initializer_list>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace test_support {

inline constexpr uid_t kNobody = 65534;

// Runs `checks`; as root, in a child as "nobody", the owner of `owned` from then on. A check that
// fails in the child fails the calling test (its message shows in the child's output).
template <typename Checks>
void as_unprivileged(std::initializer_list<std::filesystem::path> owned, Checks checks)
{
    if (::geteuid() != 0) {
        checks();
        return;
    }
    for (const auto& path : owned)
        ASSERT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0) << path;
    std::fflush(nullptr);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0
            || ::geteuid() == 0)
            ::_exit(2);
        checks();
        std::fflush(nullptr);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the unprivileged child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a check failed as the unprivileged user; 2: could not become it";
}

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
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0
            || ::geteuid() == 0)
            ::_exit(125);
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 125)
        return -1;
    return WEXITSTATUS(status);
}

}
