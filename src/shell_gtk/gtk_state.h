#pragma once

// The GTK back end's shared state: the main-thread queue, the one web context and the windows by
// label. Internal to the back end; its window and its facilities share it with the back end.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell_gtk/gtk_backend.h"
#include "shell_gtk/gtk_facilities.h"

namespace shell_gtk {

class GtkShellWindow;

shell::Monitor describe_monitor(GdkMonitor* monitor);

struct Backend::State : std::enable_shared_from_this<Backend::State> {
    Options options;
    std::weak_ptr<shell::BackendHost> host;
    bool opened = false;

    std::mutex queue_mutex;
    std::deque<std::function<void()>> queue;
    bool drain_scheduled = false;
    bool ended = false;
    bool running = false;
    std::thread::id main_thread;

    WebKitWebContext* web_context = nullptr;
    WebKitSettings* settings = nullptr;
    std::map<std::string, GtkShellWindow*, std::less<>> windows;
#ifdef TOLLENBROOK_TEST_HOOKS
    std::string foreign_load_allowed;
    // Events handed to each window's page, kept only once the record is switched on.
    bool recording_deliveries = false;
    std::map<std::string, std::vector<shell::Event>, std::less<>> delivered;
#endif

    Tray tray;
    GlobalShortcuts shortcuts;
    Dialogs dialogs;
    Notifications notifications;

    State(Options o)
        : options(std::move(o))
        , tray(*this)
        , shortcuts(*this)
        , dialogs(*this)
        , notifications(*this)
    {
    }

    std::shared_ptr<shell::BackendHost> locked_host() const { return host.lock(); }

    bool on_main_thread()
    {
        std::lock_guard lock(queue_mutex);
        return running && std::this_thread::get_id() == main_thread;
    }

    static gboolean drain(gpointer data)
    {
        auto* self = static_cast<State*>(data);
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard lock(self->queue_mutex);
            self->drain_scheduled = false;
            if (self->ended)
                return G_SOURCE_REMOVE;
            tasks.swap(self->queue);
        }
        for (auto& task : tasks) {
            {
                std::lock_guard lock(self->queue_mutex);
                if (self->ended)
                    break;
            }
            task();
        }
        return G_SOURCE_REMOVE;
    }

    bool post(std::function<void()> task)
    {
        std::lock_guard lock(queue_mutex);
        if (ended)
            return false;
        queue.push_back(std::move(task));
        if (running && !drain_scheduled) {
            drain_scheduled = true;
            g_idle_add_full(G_PRIORITY_DEFAULT, drain, this, nullptr);
        }
        return true;
    }

    // The one web context of the process, made before the first view.
    WebKitWebContext* context_for_views();
};

}
