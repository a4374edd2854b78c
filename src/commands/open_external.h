#pragma once

// Web links from the front-end open in the user's browser: only http and https links to outside
// hosts, and from the scanner card only pages of the game's public wiki.

#include "base/result.h"
#include "shell/app.h"

#include <string>
#include <string_view>

namespace commands {

// The one host the card window may link to.
inline constexpr std::string_view kWikiHost = "escapefromtarkov.fandom.com";
// Longer link texts are refused.
inline constexpr std::size_t kMaxLinkLength = 4096;

// The link to hand to the opener (the parsed URL's own serialization), or "error.url" for every
// link that is refused, whichever rule refused it.
Result<std::string> checked_link(std::string_view window_label, std::string_view url);

// Starts the desktop's opener ("xdg-open", found on PATH) with the link as its one argument; no
// shell ever sees the text. Fails with "error.url" when the opener cannot be started.
Result<void> start_opener(const std::string& link);

// The command: the link's checks, then the opener.
Result<void> open_external(const shell::Window& caller, const std::string& url);

}
