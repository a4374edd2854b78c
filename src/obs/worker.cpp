#include "base/error.h"
#include "base/thread_name.h"
#include "client_control/policy.h"
#include "obs/client.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace obs {

class Queue {
public:
    explicit Queue(std::size_t capacity)
        : m_capacity(capacity)
    {
    }

    bool push(ObsMessage& message)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_receiver_gone || m_items.size() >= m_capacity)
                return false;
            m_items.push_back(std::move(message));
        }
        m_ready.notify_one();
        return true;
    }

    std::optional<ObsMessage> pop()
    {
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [&] { return !m_items.empty() || m_senders_gone; });
        if (m_items.empty())
            return std::nullopt;
        auto message = std::move(m_items.front());
        m_items.pop_front();
        return message;
    }

    void close_senders()
    {
        {
            std::lock_guard lock(m_mutex);
            m_senders_gone = true;
        }
        m_ready.notify_all();
    }

    // What was still waiting is dropped, which closes the replies it carried.
    void close_receiver()
    {
        std::deque<ObsMessage> dropped;
        std::lock_guard lock(m_mutex);
        m_receiver_gone = true;
        dropped.swap(m_items);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<ObsMessage> m_items;
    std::size_t m_capacity;
    bool m_senders_gone = false;
    bool m_receiver_gone = false;
};

// Shared by every copy of one sender; the last copy to go closes the queue's sending side.
struct QueueSender::Core {
    std::shared_ptr<Queue> queue;
    ~Core()
    {
        if (queue)
            queue->close_senders();
    }
};

bool QueueSender::try_send(ObsMessage message) const { return m_core && m_core->queue->push(message); }

QueueReceiver::QueueReceiver(std::shared_ptr<Queue> queue)
    : m_queue(std::move(queue))
{
}

QueueReceiver::~QueueReceiver()
{
    if (m_queue)
        m_queue->close_receiver();
}

std::optional<ObsMessage> QueueReceiver::receive() { return m_queue->pop(); }

std::pair<QueueSender, QueueReceiver> make_queue(std::size_t capacity)
{
    auto queue = std::make_shared<Queue>(capacity);
    QueueSender sender;
    // Built in place: a temporary Core would close the queue as it went.
    sender.m_core = std::make_shared<QueueSender::Core>();
    sender.m_core->queue = queue;
    return { std::move(sender), QueueReceiver(queue) };
}

namespace {

    // The display duration in whole seconds, 15 when the options hold none.
    MonotonicClock::duration freshness(const Value& options)
    {
        std::uint64_t seconds = 15;
        if (options.is_object()) {
            if (auto found = options.find("duration"); found != options.end() && found->is_number_unsigned())
                seconds = found->get<std::uint64_t>();
        }
        return std::chrono::seconds(seconds);
    }

    bool overlay_enabled(const Value& options)
    {
        if (!options.is_object())
            return false;
        auto found = options.find("enabled");
        return found != options.end() && found->is_boolean() && found->get<bool>();
    }

    void answer(ObsMessage& message, ReplyOutcome outcome)
    {
        if (message.reply)
            message.reply->set_value(std::move(outcome));
    }

    void mark(const SharedStatus& status, std::string_view text)
    {
        *status->lock_taking_over() = std::string(text);
    }

}

void worker_thread(QueueReceiver receiver, SharedRecord record, SharedStatus status, WorkerOptions options)
{
    base::name_this_thread("obs-worker");
    auto made = client(options.service);
    if (!made)
        return;
    Client& client = **made;
    while (auto message = receiver.receive()) {
        if (!options.enabled("obsOverlay")) {
            answer(*message, base::error_message(kNetwork));
            continue;
        }
        Stored copy = *record->read_taking_over();
        if (message->kind != "settings") {
            auto now = options.now();
            auto age = now > message->sentAt ? now - message->sentAt : MonotonicClock::duration::zero();
            if (age > freshness(copy.options))
                continue;
        }
        if (!copy.paired())
            continue;
        if (!overlay_enabled(copy.options) && message->kind != "settings" && message->kind != "preview")
            continue;
        auto published = publish(client, copy, message->kind, message->payload);
        mark(status, published ? "sent" : "offline");
        answer(*message, published ? ReplyOutcome(std::move(*published)) : base::error_message(kNetwork));
    }
}

void queue_result(Obs& obs, Value payload, std::string_view kind)
{
    if (!obs.enabled("obsOverlay"))
        return;
    if (!obs.sender.try_send(
            ObsMessage { std::string(kind), std::move(payload), MonotonicClock::now(), nullptr }))
        mark(obs.status, "offline");
}

Result<std::shared_ptr<Obs>> start(const std::optional<std::filesystem::path>& app_data_folder)
{
    return start(app_data_folder, service());
}

Result<std::shared_ptr<Obs>> start(const std::optional<std::filesystem::path>& app_data_folder, Service where)
{
    auto loaded = load(app_data_folder);
    auto [sender, receiver] = make_queue();
    auto obs = std::make_shared<Obs>();
    obs->sender = std::move(sender);
    obs->path = std::move(loaded.path);
    obs->record = std::make_shared<base::Guarded<Stored>>(std::move(loaded.record));
    obs->status = std::make_shared<base::Guarded<std::string>>("ready");
    obs->service = std::move(where);
    obs->enabled = [](std::string_view feature) { return client_control::enabled(feature); };
    try {
        std::thread(worker_thread, std::move(receiver), obs->record, obs->status,
            WorkerOptions { obs->service, obs->enabled })
            .detach();
    } catch (const std::system_error&) {
        return base::error_message("failed to spawn thread");
    }
    return obs;
}

}
