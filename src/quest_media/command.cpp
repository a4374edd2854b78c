#include "quest_media/command.h"

#include "base/error.h"
#include "quest_media/quest_media.h"

namespace quest_media {

namespace {

    Result<shell::RawJson> raw(Result<std::string> answer)
    {
        if (!answer)
            return std::unexpected(answer.error());
        return shell::RawJson { std::move(*answer) };
    }

}

Result<shell::RawJson> quest_reference_media(const shell::Window&, std::string id)
{
    try {
        return raw(reference_media_json(id));
    } catch (...) {
        return base::error_message(kUnavailable);
    }
}

Result<shell::RawJson> quest_reference_image(const shell::Window&, std::string url)
{
    try {
        return raw(reference_image_json(url));
    } catch (...) {
        return base::error_message(kUnavailable);
    }
}

}
