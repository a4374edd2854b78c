#pragma once
// Heap bytes the whole process holds, counted at every allocation and release (operator new, malloc
// and the C libraries' own allocations alike), so that a test can assert a bound on what reading
// one input costs at its worst moment rather than only on its outcome.

#include <cstddef>

namespace test_support {

// A window over the process's heap: its peak is the most held at any moment since it opened (or
// since `restart`), less what was held when it opened. One window at a time.
class PeakMemory {
public:
    PeakMemory();
    // With TOLLENBROOK_PEAK_REPORT set, each window's peak and what it still holds are written to
    // the standard error stream under the test's name when it closes or restarts, so that the
    // figures behind a bound can be read off a run.
    ~PeakMemory();
    PeakMemory(const PeakMemory&) = delete;
    PeakMemory& operator=(const PeakMemory&) = delete;

    void restart();
    // Most bytes held above the opening level at any moment in the window (0 if never above it).
    std::size_t peak() const;
    // Bytes held now above the opening level (0 if less are held now).
    std::size_t held() const;

private:
    void report() const;

    long long m_base = 0;
    bool m_open = false;
};

constexpr std::size_t MiB = std::size_t { 1 } << 20;

}

// Older spelling, kept while branches that use it land.
namespace support = test_support;
