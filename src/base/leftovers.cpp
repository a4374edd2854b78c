#include "base/leftovers.h"

#include <array>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace base {

namespace {

    // Fixed buffers: the signal handler may only read them, unlink and remove.
    struct Slot {
        std::atomic<bool> used { false };
        // A file and its folder; or, with a prefix, the matching folders in `folder` with their
        // file `file` (a name).
        char file[1024];
        char folder[1024];
        char prefix[256];
    };
    constexpr std::size_t kSlots = 16;
    std::array<Slot, kSlots> g_slots;
    std::mutex g_slots_mutex;

    constexpr std::array kEndingSignals = { SIGINT, SIGTERM, SIGHUP, SIGQUIT };
    // What each signal did before: a program may carry more than one copy of this file (a module
    // loaded at run time with its own), so each copy hands the signal on to the one before it.
    std::array<struct sigaction, kEndingSignals.size()> g_previous {};

    // Appends `name` to `path` (of `used` bytes) in a buffer of `size`; false when it does not fit.
    bool join(char* path, std::size_t size, std::size_t used, const char* name)
    {
        std::size_t length = std::strlen(name);
        if (used + 1 + length + 1 > size)
            return false;
        path[used] = '/';
        std::memcpy(path + used + 1, name, length + 1);
        return true;
    }

    // The folder is read with the system call itself: a signal handler may not use the C
    // library's directory streams.
    void remove_matching(const Slot& slot)
    {
        int folder = ::open(slot.folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0)
            return;
        alignas(8) char entries[4096];
        std::size_t prefix = std::strlen(slot.prefix);
        std::size_t base = std::strlen(slot.folder);
        for (;;) {
            long got = ::syscall(SYS_getdents64, folder, entries, sizeof entries);
            if (got <= 0)
                break;
            for (long at = 0; at < got;) {
                struct Entry {
                    ino64_t inode;
                    off64_t offset;
                    unsigned short length;
                    unsigned char type;
                    char name[1];
                };
                const auto* entry = reinterpret_cast<const Entry*>(entries + at);
                at += entry->length;
                if (std::strncmp(entry->name, slot.prefix, prefix) != 0)
                    continue;
                char path[2048];
                std::memcpy(path, slot.folder, base + 1);
                if (!join(path, sizeof path, base, entry->name))
                    continue;
                std::size_t inner = std::strlen(path);
                char file[2048];
                std::memcpy(file, path, inner + 1);
                if (join(file, sizeof file, inner, slot.file))
                    ::unlink(file);
                ::rmdir(path);
            }
        }
        ::close(folder);
        ::rmdir(slot.folder);
    }

    void remove_slot(Slot& slot)
    {
        if (!slot.used.load())
            return;
        if (slot.prefix[0] != '\0') {
            remove_matching(slot);
            return;
        }
        if (slot.file[0] != '\0')
            ::unlink(slot.file);
        if (slot.folder[0] != '\0')
            ::rmdir(slot.folder);
    }

    void remove_all()
    {
        for (auto& slot : g_slots)
            remove_slot(slot);
    }

    void remove_on_signal(int signal)
    {
        remove_all();
        for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
            if (kEndingSignals[i] == signal) {
                // The signal is blocked while this runs: raised again, it reaches the earlier
                // action (another copy's, or the default that ends the process) once this returns.
                ::sigaction(signal, &g_previous[i], nullptr);
                ::raise(signal);
                return;
            }
        }
    }

    void keep_removal_ready()
    {
        static const bool installed = [] {
            std::atexit(remove_all);
            std::at_quick_exit(remove_all);
            for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
                struct sigaction current { };
                if (::sigaction(kEndingSignals[i], nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
                    continue; // an ignored signal ends nothing
                g_previous[i] = current;
                struct sigaction removal { };
                removal.sa_handler = remove_on_signal;
                sigemptyset(&removal.sa_mask);
                ::sigaction(kEndingSignals[i], &removal, nullptr);
            }
            return true;
        }();
        (void)installed;
    }

}

namespace {

    // The first free place, filled; -1 when a text is too long or no place is free.
    int claim(const std::string& file, const std::string& folder, const std::string& prefix)
    {
        if (file.size() >= sizeof(Slot::file) || folder.size() >= sizeof(Slot::folder)
            || prefix.size() >= sizeof(Slot::prefix))
            return -1;
        keep_removal_ready();
        std::lock_guard lock(g_slots_mutex);
        for (std::size_t i = 0; i < g_slots.size(); ++i) {
            auto& slot = g_slots[i];
            if (slot.used.load())
                continue;
            std::memcpy(slot.file, file.c_str(), file.size() + 1);
            std::memcpy(slot.folder, folder.c_str(), folder.size() + 1);
            std::memcpy(slot.prefix, prefix.c_str(), prefix.size() + 1);
            slot.used.store(true);
            return static_cast<int>(i);
        }
        return -1;
    }

}

Leftover::Leftover(const std::string& file, const std::string& folder)
    : m_slot(claim(file, folder, {}))
{
}

Leftover Leftover::matching(const std::string& parent, const std::string& prefix, const std::string& inner)
{
    Leftover noted;
    if (!prefix.empty())
        noted.m_slot = claim(inner, parent, prefix);
    return noted;
}

Leftover::Leftover(Leftover&& other) noexcept
    : m_slot(std::exchange(other.m_slot, -1))
{
}

Leftover::~Leftover() { forget(); }

void Leftover::remove()
{
    if (m_slot < 0)
        return;
    std::lock_guard lock(g_slots_mutex);
    remove_slot(g_slots[static_cast<std::size_t>(m_slot)]);
    g_slots[static_cast<std::size_t>(m_slot)].used.store(false);
    m_slot = -1;
}

void Leftover::forget()
{
    if (m_slot < 0)
        return;
    std::lock_guard lock(g_slots_mutex);
    g_slots[static_cast<std::size_t>(m_slot)].used.store(false);
    m_slot = -1;
}

void remove_leftovers() { remove_all(); }

}
