#include "platform/input_hook.h"

namespace platform {

InputHookFactory& session_input_hook()
{
    static InputHookFactory factory = []() -> Result<std::unique_ptr<InputHook>> {
        return std::unexpected(std::string("no input hook on this desktop"));
    };
    return factory;
}

}
