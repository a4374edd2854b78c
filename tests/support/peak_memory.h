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
    PeakMemory(const PeakMemory&) = delete;
    PeakMemory& operator=(const PeakMemory&) = delete;

    void restart();
    // Most bytes held above the opening level at any moment in the window (0 if never above it).
    // With TOLLENBROOK_PEAK_REPORT set, each call also writes it and the bytes held now to the
    // standard error stream under the test's name, so that the figures a test bounds can be read
    // off a run.
    std::size_t peak() const;
    // Bytes held now above the opening level (0 if less are held now).
    std::size_t held() const;

private:
    long long m_base = 0;
};

constexpr std::size_t MiB = std::size_t { 1 } << 20;

}

// Older spelling, kept while branches that use it land.
namespace support = test_support;
