#include "shell_gtk/bridge.h"

#include <algorithm>
#include <cctype>
#include <string>

#include <glib.h>

#include "shell/context.h"

namespace shell_gtk {

namespace {

    std::string lower(std::string_view text)
    {
        std::string out(text);
        std::ranges::transform(
            out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return out;
    }

}

std::string origin_of(std::string_view url)
{
    // GLib's parser takes the authority apart; credentials never reach the origin.
    GUri* uri = g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, nullptr);
    if (uri == nullptr)
        return "null";
    const char* scheme = g_uri_get_scheme(uri);
    const char* host = g_uri_get_host(uri);
    std::string origin = "null";
    if (scheme != nullptr && host != nullptr && *host != '\0') {
        std::string name = lower(host);
        // IPv6 literals come back without their brackets.
        if (name.find(':') != std::string::npos)
            name = "[" + name + "]";
        origin = lower(scheme) + "://" + name;
        if (int port = g_uri_get_port(uri); port != -1)
            origin += ":" + std::to_string(port);
    }
    g_uri_unref(uri);
    return origin;
}

std::string page_url(std::string_view page)
{
    if (page.find("://") != std::string_view::npos)
        return std::string(page);
    while (page.starts_with('/'))
        page.remove_prefix(1);
    return std::string(shell::kAppOrigin) + "/" + std::string(page);
}

bool navigation_allowed(std::string_view url)
{
    return url == "about:blank" || origin_of(url) == shell::kAppOrigin;
}

std::string_view bridge_script()
{
    // Kept out of reach of page scripts' replacements: the object is frozen and its properties
    // are neither writable nor configurable.
    static constexpr std::string_view script = R"JS((() => {
  if (window.__TOLLENBROOK__) return;
  const port = window.webkit.messageHandlers.tollenbrook;
  const handlers = new Map();
  const base64 = (bytes) => {
    let binary = '';
    for (let i = 0; i < bytes.length; i += 0x8000)
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(binary);
  };
  const text = (error) => (error instanceof Error ? error.message : String(error));
  const invoke = (command, args) => {
    let body = null;
    if (args instanceof ArrayBuffer) body = new Uint8Array(args);
    else if (ArrayBuffer.isView(args)) body = new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
    const message = { command: String(command) };
    if (body) message.bytes = base64(body);
    else message.payload = JSON.stringify(args === undefined ? {} : args);
    return port.postMessage(message).then(
      (answer) => JSON.parse(answer),
      (error) => { throw text(error); });
  };
  const listen = (event, handler) =>
    invoke('plugin:event|listen', { event }).then((id) => { handlers.set(id, { event, handler }); return id; });
  const unlisten = (event, id) => { handlers.delete(id); return invoke('plugin:event|unlisten', { event, eventId: id }); };
  const emit = (event, payload) => invoke('plugin:event|emit', { event, payload });
  const emitTo = (target, event, payload) => invoke('plugin:event|emit_to', { target, event, payload });
  const dispatch = (event, payload) => {
    for (const [id, entry] of handlers)
      if (entry.event === event) {
        try { entry.handler({ event, id, payload }); } catch (error) { console.error(error); }
      }
  };
  Object.defineProperty(window, '__TOLLENBROOK__', {
    value: Object.freeze({ invoke, listen, unlisten, emit, emitTo }), writable: false, configurable: false });
  Object.defineProperty(window, '__tollenbrook_dispatch', { value: dispatch, writable: false, configurable: false });
})();
)JS";
    return script;
}

std::string_view dispatch_call()
{
    return "if (typeof window.__tollenbrook_dispatch === 'function')"
           " window.__tollenbrook_dispatch(event, JSON.parse(payload));";
}

}
