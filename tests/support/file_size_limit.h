#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <csignal>

namespace test_support {

// While it lives, a write of this process past `bytes` into a regular file fails with EFBIG
// instead of ending the process: the disk that is full, without a mount. (The program clears a
// folder or a pipe out of a file's way, so a full disk is the failure a test can still arrange.)
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        m_signal = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_previous);
        rlimit limit = m_previous;
        limit.rlim_cur = std::min(bytes, m_previous.rlim_max);
        m_set = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_signal);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool set() const { return m_set; }

private:
    rlimit m_previous {};
    void (*m_signal)(int) = SIG_DFL;
    bool m_set = false;
};

}
