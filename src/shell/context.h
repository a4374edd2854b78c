#pragma once

// The application context the shell is built with: identity, window definitions, the pages'
// security policy, facility settings, the asset source and the permission authority.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/authority.h"
#include "shell/types.h"

namespace shell {

// Pages are served from this origin; only its pages may call commands.
inline constexpr std::string_view kAppOrigin = "tollenbrook://localhost";

// One front-end file as the shell serves it.
struct Asset {
    std::vector<std::uint8_t> bytes;
    std::string media_type;
};

// Where the windows' pages come from. `get` receives the path of a request (with a leading "/",
// without the query) and answers the file or nothing; it may be called on any thread.
class AssetSource {
public:
    virtual ~AssetSource() = default;
    virtual std::optional<Asset> get(std::string_view path) const = 0;
    // Exactly the file under `key` (a path with its leading "/"), without the page fallbacks of
    // `get`; nothing when the source holds no such file or offers no exact look-up.
    virtual std::optional<std::vector<std::uint8_t>> read(std::string_view key) const
    {
        (void)key;
        return std::nullopt;
    }
};

// The one page compiled into the program, "/index.html", served outside the production channel.
std::shared_ptr<const AssetSource> compiled_assets();

// One window definition. Sizes are logical pixels; the page is relative to the front-end's root.
struct WindowConfig {
    std::string label;
    std::string url;
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<LogicalSize> min_size;
    std::optional<LogicalSize> max_size;
    std::optional<PhysicalPosition> position;
    bool create_at_start = false;
    bool center = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool focus = true; // takes the focus when created
    bool focusable = true;
    bool transparent = false;
    bool maximized = false;
    bool visible = true;
    bool decorations = true;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    bool shadow = true;
    bool drag_drop = true;
    std::optional<Color> background_color;
    // The window's icon; a window created without one gets the application's default icon.
    std::optional<Image> icon;
    // Webview options.
    bool incognito = false;
    bool zoom_hotkeys = false;
    bool browser_extensions = false;
    bool secure_scheme = false;
    bool scripts_disabled = false;
};

struct PackageInfo {
    std::string name;
    std::string version;
    unsigned major = 0;
    unsigned minor = 0;
    unsigned patch = 0;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    PackageInfo package;
    std::vector<WindowConfig> windows;
    std::string content_security_policy;
    std::string dev_url;
    // Settings per facility, by facility name ("updater").
    std::map<std::string, base::json::Value> facility_settings;
    std::optional<Image> default_icon;
    std::shared_ptr<const AssetSource> assets;
    Authority authority;

    // The definition with exactly this label, or null.
    const WindowConfig* window_config(std::string_view label) const;
};

// The updater's endpoint and public key: the same values as the built-in client configuration's,
// which the caller takes from there so that the two never differ.
struct UpdaterSettings {
    std::string endpoint; // an HTTPS URL whose path is "/latest.json"
    std::string public_key; // base64 of a minisign public-key file
};

// The program's context: identity "Tollenbrook" "0.10.128" "local.tollenbrook.desktop", the five
// window definitions, the security policy, the "updater" settings and the authority that grants
// the five windows the event operations, "is_visible" and "start_dragging". Fails only when the
// authority does not resolve, which the entry point treats as a failed context build.
Result<AppContext> app_context(std::shared_ptr<const AssetSource> assets, const UpdaterSettings& updater);

// The capability the program's context resolves against the standard manifests.
Capability app_capability();

}
