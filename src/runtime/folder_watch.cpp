#include "runtime/folder_watch.h"

#include "base/thread_name.h"
#include "base/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace runtime {

namespace {

    std::string system_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

    // Closed-after-writing rather than created: a file is taken once the game has finished writing
    // it, and its modification time is then final. Moves into the folder arrive complete. Creations
    // name what may never be closed here (a hard link); removals let the runtime forget a file
    // without looking at every file it knows.
    constexpr std::uint32_t kWatchMask
        = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR | IN_DONT_FOLLOW;

    WatchItem::Change change_of(std::uint32_t mask)
    {
        if (mask & (IN_DELETE | IN_MOVED_FROM))
            return WatchItem::Change::removed;
        if (mask & IN_CREATE)
            return WatchItem::Change::created;
        return WatchItem::Change::finished;
    }

}

bool WatchChannel::send(WatchItem item, std::stop_token stop)
{
    std::unique_lock lock(m_mutex);
    if (!m_room.wait(lock, stop, [this] { return m_items.size() < m_capacity; }))
        return false;
    m_items.push_back(std::move(item));
    return true;
}

std::optional<WatchItem> WatchChannel::try_receive()
{
    std::optional<WatchItem> item;
    {
        std::lock_guard lock(m_mutex);
        if (m_items.empty())
            return std::nullopt;
        item = std::move(m_items.front());
        m_items.pop_front();
    }
    m_room.notify_one();
    return item;
}

std::size_t WatchChannel::size() const
{
    std::lock_guard lock(m_mutex);
    return m_items.size();
}

struct FolderWatcher::Impl {
    base::UniqueFd inotify;
    base::UniqueFd wake;
    std::filesystem::path folder;
    std::shared_ptr<WatchChannel> channel;
    std::jthread thread;

    void watch(std::stop_token stop);
    bool send(WatchItem item, const std::stop_token& stop) { return channel->send(std::move(item), stop); }
};

void FolderWatcher::Impl::watch(std::stop_token stop)
{
    base::name_this_thread("folder-watch");
    alignas(inotify_event) char buffer[16 * 1024];
    bool watching = true;
    while (!stop.stop_requested()) {
        pollfd fds[2]
            = { { wake.get(), POLLIN, 0 }, { inotify.get(), static_cast<short>(watching ? POLLIN : 0), 0 } };
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            send({ WatchItem::Kind::error, {}, false }, stop);
            return;
        }
        if (fds[0].revents != 0)
            return;
        if ((fds[1].revents & POLLIN) == 0)
            continue;
        ssize_t length = ::read(inotify.get(), buffer, sizeof buffer);
        if (length < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            if (!send({ WatchItem::Kind::error, {}, false }, stop))
                return;
            continue;
        }
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            WatchItem item;
            if (event->mask & IN_Q_OVERFLOW) {
                item.rescan = true;
            } else if (event->mask & IN_IGNORED) {
                // The folder itself went away; the runtime's folder check reports that, and no
                // further event can come from this watch.
                item.kind = WatchItem::Kind::error;
                watching = false;
            } else if (event->len > 0 && (event->mask & IN_ISDIR) == 0) {
                item.paths.push_back((folder / event->name).string());
                item.change = change_of(event->mask);
            } else {
                continue;
            }
            if (!send(std::move(item), stop))
                return;
        }
    }
}

FolderWatcher::FolderWatcher(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

FolderWatcher::~FolderWatcher()
{
    // The stop request wakes a sender waiting for room; the event wakes the poll.
    m_impl->thread.request_stop();
    std::uint64_t one = 1;
    (void)!::write(m_impl->wake.get(), &one, sizeof one);
    m_impl->thread = {};
}

Result<std::unique_ptr<FolderWatcher>> FolderWatcher::start(
    const std::filesystem::path& folder, std::shared_ptr<WatchChannel> channel)
{
    auto impl = std::make_unique<Impl>();
    impl->folder = folder;
    impl->channel = std::move(channel);
    impl->inotify = base::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (impl->inotify.get() < 0)
        return std::unexpected(system_error("inotify_init1"));
    if (::inotify_add_watch(impl->inotify.get(), folder.c_str(), kWatchMask) < 0)
        return std::unexpected(system_error("inotify_add_watch"));
    impl->wake = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (impl->wake.get() < 0)
        return std::unexpected(system_error("eventfd"));
    Impl* self = impl.get();
    impl->thread = std::jthread([self](std::stop_token stop) { self->watch(std::move(stop)); });
    return std::unique_ptr<FolderWatcher>(new FolderWatcher(std::move(impl)));
}

}
