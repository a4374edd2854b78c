// Loaded into the program by a test (LD_PRELOAD): hands the tray indicator library the session
// bus it asks for only TB_DELAYED_BUS_MS milliseconds after the bus is there, as a loaded machine
// may, so that the library hears of the StatusNotifier watcher before it has its connection.

#include <gio/gio.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

namespace {

struct Delayed {
    GAsyncReadyCallback callback;
    gpointer data;
    GObject* source = nullptr;
    GAsyncResult* result = nullptr;
};

bool asked_by_the_indicator(void* caller)
{
    Dl_info info {};
    return dladdr(caller, &info) != 0 && info.dli_fname && std::strstr(info.dli_fname, "appindicator");
}

}

extern "C" void g_bus_get(
    GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data)
{
    using Real = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
    static auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_bus_get"));
    const char* delay = std::getenv("TB_DELAYED_BUS_MS");
    if (!delay || !asked_by_the_indicator(__builtin_return_address(0))) {
        real(type, cancellable, callback, data);
        return;
    }
    real(
        type, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer pending) {
            auto* delayed = static_cast<Delayed*>(pending);
            delayed->source = source ? G_OBJECT(g_object_ref(source)) : nullptr;
            delayed->result = G_ASYNC_RESULT(g_object_ref(result));
            g_timeout_add(
                static_cast<guint>(std::atoi(std::getenv("TB_DELAYED_BUS_MS"))),
                [](gpointer pending) -> gboolean {
                    auto* delayed = static_cast<Delayed*>(pending);
                    delayed->callback(delayed->source, delayed->result, delayed->data);
                    if (delayed->source)
                        g_object_unref(delayed->source);
                    g_object_unref(delayed->result);
                    delete delayed;
                    return G_SOURCE_REMOVE;
                },
                delayed);
        },
        new Delayed { callback, data });
}

// Only the program itself: its web processes and helpers start without it.
__attribute__((constructor)) static void keep_to_this_process() { unsetenv("LD_PRELOAD"); }
