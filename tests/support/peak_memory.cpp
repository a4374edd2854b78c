#include "support/peak_memory.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <malloc.h>

namespace {

std::atomic<long long> g_held { 0 };
std::atomic<long long> g_peak { 0 };

void add(long long bytes)
{
    long long now = g_held.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    long long peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) { }
}

void sub(long long bytes) { g_held.fetch_sub(bytes, std::memory_order_relaxed); }

}

#if defined(__SANITIZE_ADDRESS__)

// The sanitizer owns the heap: its hooks see every allocation, and it knows each block's size.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, std::size_t), void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}

namespace {

void on_malloc(const volatile void*, std::size_t size) { add(static_cast<long long>(size)); }

void on_free(const volatile void* p)
{
    if (p)
        sub(static_cast<long long>(__sanitizer_get_allocated_size(p)));
}

// Blocks from before the hooks were installed are released uncounted; a window measures only
// differences, so that does not matter.
const bool g_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;

}

#else

// Without the sanitizer the allocation functions themselves are replaced; they forward to the C
// library's own and count the usable size of each block.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t size)
{
    void* p = __libc_malloc(size);
    if (p)
        add(static_cast<long long>(malloc_usable_size(p)));
    return p;
}

void* calloc(std::size_t n, std::size_t size)
{
    void* p = __libc_calloc(n, size);
    if (p)
        add(static_cast<long long>(malloc_usable_size(p)));
    return p;
}

void* realloc(void* old, std::size_t size)
{
    long long before = old ? static_cast<long long>(malloc_usable_size(old)) : 0;
    void* p = __libc_realloc(old, size);
    if (p) {
        sub(before);
        add(static_cast<long long>(malloc_usable_size(p)));
    } else if (size == 0) {
        sub(before);
    }
    return p;
}

void* memalign(std::size_t alignment, std::size_t size)
{
    void* p = __libc_memalign(alignment, size);
    if (p)
        add(static_cast<long long>(malloc_usable_size(p)));
    return p;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, std::size_t alignment, std::size_t size)
{
    void* p = memalign(alignment, size);
    if (!p)
        return 12; // ENOMEM
    *out = p;
    return 0;
}

void free(void* p)
{
    if (p) {
        sub(static_cast<long long>(malloc_usable_size(p)));
        __libc_free(p);
    }
}
}

namespace {
const bool g_installed = true;
}

#endif

namespace test_support {

PeakMemory::PeakMemory() { restart(); }

void PeakMemory::restart()
{
    (void)g_installed;
    m_base = g_held.load(std::memory_order_relaxed);
    g_peak.store(m_base, std::memory_order_relaxed);
}

std::size_t PeakMemory::peak() const
{
    long long above = g_peak.load(std::memory_order_relaxed) - m_base;
    std::size_t peak = above > 0 ? static_cast<std::size_t>(above) : 0;
    static const bool wanted = std::getenv("TOLLENBROOK_PEAK_REPORT") != nullptr;
    if (wanted) {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::fprintf(stderr, "peak memory: %s.%s: peak %zu bytes, held %zu bytes\n",
            test ? test->test_suite_name() : "?", test ? test->name() : "?", peak, held());
    }
    return peak;
}

std::size_t PeakMemory::held() const
{
    long long above = g_held.load(std::memory_order_relaxed) - m_base;
    return above > 0 ? static_cast<std::size_t>(above) : 0;
}

}
