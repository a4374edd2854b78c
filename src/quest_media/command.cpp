#include "quest_media/command.h"

#include "base/encoding.h"
#include "base/error.h"
#include "base/overrides.h"
#include "quest_media/quest_media.h"

namespace quest_media {

namespace {

    Result<shell::RawJson> raw(Result<std::string> answer)
    {
        if (!answer)
            return std::unexpected(answer.error());
        return shell::RawJson { std::move(*answer) };
    }

    // The real wiki; builds with the test hooks let TOLLENBROOK_TEST_WIKI_CONNECT_TO (connection
    // overrides, separated by commas) send its host names to a test server trusted through
    // TOLLENBROOK_TEST_WIKI_CA, so the addresses built and checked keep their real form.
    MediaOptions program_options()
    {
        MediaOptions options;
#ifdef TOLLENBROOK_TEST_HOOKS
        if (auto value = base::test_override(base::TestOverride::wiki_ca))
            options.endpoint.ca_file = *value;
        if (auto value = base::test_override(base::TestOverride::wiki_connect_to))
            for (auto entry : base::split_unicode_space(*value, ","))
                options.endpoint.connect_to.emplace_back(entry);
#endif
        return options;
    }

}

Result<shell::RawJson> quest_reference_media(const shell::Window&, std::string id)
{
    try {
        return raw(reference_media_json(id, program_options()));
    } catch (...) {
        return base::error_message(kUnavailable);
    }
}

Result<shell::RawJson> quest_reference_image(const shell::Window&, std::string url)
{
    try {
        return raw(reference_image_json(url, program_options()));
    } catch (...) {
        return base::error_message(kUnavailable);
    }
}

}
