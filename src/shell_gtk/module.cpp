// The entry of the desktop module: the one symbol it exports.

#include "shell_gtk/gtk_backend.h"

namespace {

const shell::DesktopModule kModule {
    .display_available = shell_gtk::display_available,
    .create = [](const shell::DesktopOptions& options) -> std::shared_ptr<shell::DesktopBackend> {
        return std::make_shared<shell_gtk::Backend>(options);
    },
    .message_boxes = shell_gtk::standalone_message_boxes,
};

}

extern "C" __attribute__((visibility("default"))) const shell::DesktopModule* tollenbrook_desktop_module()
{
    return &kModule;
}
