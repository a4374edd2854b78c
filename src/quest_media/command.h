#pragma once

// The two quest media commands as the command table calls them.

#include "base/result.h"
#include "shell/app.h"

#include <string>

namespace quest_media {

// Each runs on the blocking pool; anything that escapes is answered "quest.mediaUnavailable".
Result<shell::RawJson> quest_reference_media(const shell::Window& caller, std::string id);
Result<shell::RawJson> quest_reference_image(const shell::Window& caller, std::string url);

}
