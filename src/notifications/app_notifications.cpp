#include "notifications/app_notifications.h"

#include "notifications/notifications.h"

namespace notifications {

std::string display_name(const shell::AppHandle& app)
{
    const std::string& name = app.context().product_name;
    return name.empty() ? std::string("Tollenbrook") : name;
}

void log_notification(const shell::AppHandle& app, std::string_view message)
{
    log_notification(app.app_local_data_dir(), message);
}

void send_toast(const shell::AppHandle& app, std::string_view title, std::string_view body, bool sound)
{
    ToastSource source { display_name(app), app.context().identifier, app.app_local_data_dir(),
        session_notifications() };
    send_toast(source, title, body, sound);
}

}
