#include "notifications/identity.h"

#include "base/atomic_file.h"
#include "base/embedded.h"
#include "base/error.h"
#include "base/file.h"
#include "base/hex.h"
#include "base/kept_files.h"
#include "base/sha256.h"
#include "notifications/notifications.h"

#include <glib.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>

TB_DECLARE_EMBEDDED(tb_notification_icon);

namespace notifications {

namespace {

    // Writes `bytes` to `path` unless it holds exactly them already, so a start leaves the file alone
    // in the common case. Only as much is read as is compared: a larger file differs.
    Result<void> write_if_different(const std::filesystem::path& path, std::string_view bytes)
    {
        if (auto current = base::read_file(path, bytes.size()); current && *current == bytes)
            return {};
        return base::write_file_atomically(path, bytes);
    }

    // A value of the desktop entry's string type: backslashes and line breaks escaped.
    std::string escape_string_value(std::string_view text)
    {
        std::string out;
        for (char c : text) {
            switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out.push_back(c);
            }
        }
        return out;
    }

    // One argument of an Exec line in double quotes: the characters that keep a meaning inside the
    // quotes are backslash-escaped, and a per cent sign is doubled so it is no field code.
    std::string quote_exec_argument(std::string_view argument)
    {
        std::string out = "\"";
        for (char c : argument) {
            if (c == '"' || c == '`' || c == '$' || c == '\\')
                out.push_back('\\');
            if (c == '%')
                out.push_back('%');
            out.push_back(c);
        }
        out.push_back('"');
        return out;
    }

}

std::string activator_class_id(std::string_view identifier)
{
    std::string input(identifier);
    input += ".notification-activator";
    auto digest = base::sha256(input);
    std::string digits = base::hex(std::span(digest).first(16), base::HexCase::upper);
    // Built in place: a chain of concatenated pieces trips a false overlap warning of g++ at -O3.
    std::string id = "{";
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20)
            id.push_back('-');
        id.push_back(digits[i]);
    }
    id.push_back('}');
    return id;
}

std::span<const unsigned char> notification_icon()
{
    return base::embedded_bytes(tb_notification_icon, tb_notification_icon_size);
}

std::string desktop_entry_text(const NotificationIdentity& identity, std::string_view class_id)
{
    std::string text = "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Name=" + escape_string_value(identity.display_name) + "\n";
    text += "Icon=" + escape_string_value((identity.local_data_folder / "notification-icon.png").string())
        + "\n";
    text += "Exec="
        + escape_string_value(quote_exec_argument(identity.executable.string()) + " --toast-activated")
        + "\n";
    // Present for the notification service, not as a menu entry.
    text += "NoDisplay=true\n";
    text += "X-GNOME-UsesNotifications=true\n";
    text += "X-Tollenbrook-Activator=" + std::string(class_id) + "\n";
    return text;
}

Result<std::filesystem::path> applications_folder()
{
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/')
        return std::filesystem::path(data) / "applications";
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
        return std::filesystem::path(home) / ".local" / "share" / "applications";
    return base::error_message("the user's data folder is unknown: neither XDG_DATA_HOME nor HOME is set");
}

Result<std::filesystem::path> executable_path()
{
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return base::error_message(error.message() + " (os error " + std::to_string(error.value()) + ")");
    return path;
}

Result<void> register_identity(const NotificationIdentity& identity,
    const Result<std::shared_ptr<DesktopNotifications>>& notifications, std::function<void()> on_activate)
{
    // The program name is what the desktop matches against the desktop entry of the same id.
    g_set_prgname(identity.identifier.c_str());

    std::error_code error;
    std::filesystem::create_directories(identity.local_data_folder, error);
    if (error)
        return base::error_message(error.message() + " (os error " + std::to_string(error.value()) + ")");

    auto icon = notification_icon();
    std::string_view icon_bytes(reinterpret_cast<const char*>(icon.data()), icon.size());
    if (auto written
        = write_if_different(base::kept::notification_icon.in(identity.local_data_folder), icon_bytes);
        !written)
        return written;

    std::string class_id = activator_class_id(identity.identifier);
    // base::kept::desktop_entry: the identifier names the entry.
    std::filesystem::path entry = identity.applications_folder / (identity.identifier + ".desktop");
    if (auto written = write_if_different(entry, desktop_entry_text(identity, class_id)); !written)
        return written;

    if (!notifications)
        return base::error_message(notifications.error());
    return start_activation_server(*notifications, std::move(on_activate));
}

}
