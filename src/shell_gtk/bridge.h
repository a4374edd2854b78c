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

// The script injected at document start into app pages; it defines window.__TOLLENBROOK__ and
// the dispatch function events are delivered through.
std::string_view bridge_script();

// The script message handler's name and the dispatch call the back end makes per event, with
// `event` and `payload` (JSON text) passed as arguments.
inline constexpr const char* kMessageHandler = "tollenbrook";
std::string_view dispatch_call();

}
