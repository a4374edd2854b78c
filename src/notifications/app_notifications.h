#pragma once

// The notification functions as the rest of the program calls them, with the application handle:
// it gives the product name, the identifier and the local data folder.

#include "base/result.h"
#include "shell/app.h"

#include <string_view>

namespace notifications {

void log_notification(const shell::AppHandle& app, std::string_view message);
void send_toast(const shell::AppHandle& app, std::string_view title, std::string_view body, bool sound);

// The product name the notifications carry: the context's, else "Tollenbrook".
std::string display_name(const shell::AppHandle& app);

}
