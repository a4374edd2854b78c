#pragma once

// Pieces of the back end that need no display: the page-side bridge script, the origin of a URL
// and the rules that decide which loads a window accepts.

#include <string>
#include <string_view>

namespace shell_gtk {

// "scheme://host[:port]" of an absolute URL in lower case, or "null" when it has no host.
std::string origin_of(std::string_view url);

// The URL that a window definition's page names: relative pages resolve below the app origin.
std::string page_url(std::string_view page);

// Whether a window may load this URL: only the app origin, and about:blank for empty frames.
bool navigation_allowed(std::string_view url);

// The script injected at document start into the top frame of app pages; it defines
// window.__TOLLENBROOK__ and the dispatch function events are delivered through.
std::string_view bridge_script();

// The random key, new in every process, that the bridge script sends with each message. The
// message handler is reachable from every frame of a page, frames of other origins included, and
// the view's address names only the top frame's origin: a message without the key did not come
// from the bridge of the app page.
std::string_view bridge_key();

// The script message handler's name and the dispatch call the back end makes per event, with
// `event` and `payload` (JSON text) passed as arguments.
inline constexpr const char* kMessageHandler = "tollenbrook";
std::string_view dispatch_call();

}
