#pragma once

#include <signal.h>
#include <spawn.h>

namespace test_support {

// Spawn attributes that start a program as a user's shell would: every signal at its default
// action and none blocked, whatever the test process ignores or blocks.
class ShellSignals {
public:
    ShellSignals()
    {
        posix_spawnattr_init(&m_attributes);
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&m_attributes, &all);
        posix_spawnattr_setsigmask(&m_attributes, &none);
        posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~ShellSignals() { posix_spawnattr_destroy(&m_attributes); }
    ShellSignals(const ShellSignals&) = delete;
    ShellSignals& operator=(const ShellSignals&) = delete;

    const posix_spawnattr_t* get() const { return &m_attributes; }

private:
    posix_spawnattr_t m_attributes;
};

}
