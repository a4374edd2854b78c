#include "shell/authority.h"

#include "base/result.h"

#include <algorithm>
#include <functional>

namespace shell {

namespace {

    struct ModuleTable {
        const char* key;
        const char* module;
        std::vector<const char*> operations;
        std::vector<const char*> defaults; // operations allowed by the default set
    };

    std::string hyphenated(std::string_view operation)
    {
        std::string text(operation);
        std::replace(text.begin(), text.end(), '_', '-');
        return text;
    }

    Manifest manifest_from(const ModuleTable& table)
    {
        Manifest manifest { table.key, table.module, {}, {} };
        for (const char* operation : table.operations) {
            manifest.permissions.push_back({ "allow-" + hyphenated(operation), { operation }, {} });
            manifest.permissions.push_back({ "deny-" + hyphenated(operation), {}, { operation } });
        }
        for (const char* operation : table.defaults)
            manifest.default_set.push_back("allow-" + hyphenated(operation));
        return manifest;
    }

    // The manifest key and permission name of a reference: "core:event:default" names "default" of
    // "core:event"; a bare name belongs to the manifest that holds the reference.
    std::pair<std::string, std::string> split_reference(std::string_view reference, std::string_view home)
    {
        auto colon = reference.rfind(':');
        if (colon == std::string_view::npos)
            return { std::string(home), std::string(reference) };
        return { std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1)) };
    }

    struct Resolution {
        std::set<std::string> allowed;
        std::set<std::string> denied;
    };

    Result<void> collect(const std::vector<Manifest>& manifests, std::string_view reference,
        std::string_view home, Resolution& into, int depth)
    {
        if (depth > 8)
            return base::error_message("permission " + std::string(reference) + " refers to itself");
        auto [key, name] = split_reference(reference, home);
        auto manifest = std::find_if(
            manifests.begin(), manifests.end(), [&](const Manifest& m) { return m.key == key; });
        if (manifest == manifests.end())
            return base::error_message(
                "unknown permission manifest " + key + " in " + std::string(reference));
        if (name == "default") {
            for (const auto& entry : manifest->default_set)
                if (auto ok = collect(manifests, entry, manifest->key, into, depth + 1); !ok)
                    return ok;
            return {};
        }
        auto permission = std::find_if(manifest->permissions.begin(), manifest->permissions.end(),
            [&](const Permission& p) { return p.name == name; });
        if (permission == manifest->permissions.end())
            return base::error_message("unknown permission " + key + ":" + name);
        for (const auto& operation : permission->allow)
            into.allowed.insert("plugin:" + manifest->module + "|" + operation);
        for (const auto& operation : permission->deny)
            into.denied.insert("plugin:" + manifest->module + "|" + operation);
        return {};
    }

}

Result<Authority> Authority::resolve(
    const std::vector<Manifest>& manifests, const std::vector<Capability>& capabilities)
{
    Authority authority;
    authority.m_manifests = manifests;
    for (const auto& capability : capabilities) {
        Resolution resolution;
        for (const auto& reference : capability.permissions)
            TRY(collect(manifests, reference, "", resolution, 0));
        for (const auto& operation : resolution.allowed) {
            if (resolution.denied.contains(operation))
                continue;
            auto& grant = authority.m_grants[operation];
            grant.operation = operation;
            grant.windows.insert(capability.windows.begin(), capability.windows.end());
        }
    }
    return authority;
}

bool Authority::allows(std::string_view operation, std::string_view window_label, bool app_origin) const
{
    if (!app_origin)
        return false;
    auto grant = m_grants.find(operation);
    return grant != m_grants.end() && grant->second.windows.contains(std::string(window_label));
}

std::vector<Manifest> standard_manifests()
{
    static const std::vector<ModuleTable> tables = {
        { "core:app", "app",
            { "version", "name", "identifier", "app_show", "app_hide", "default_window_icon",
                "set_app_theme" },
            { "version", "name", "identifier" } },
        { "core:event", "event", { "emit", "emit_to", "listen", "unlisten" },
            { "emit", "emit_to", "listen", "unlisten" } },
        { "core:image", "image", { "new", "from_bytes", "from_path", "rgba", "size" },
            { "new", "from_bytes", "from_path", "rgba", "size" } },
        { "core:menu", "menu",
            { "new", "append", "prepend", "insert", "remove", "items", "popup", "set_as_app_menu" },
            { "new", "append", "prepend", "insert", "remove", "items", "popup" } },
        { "core:path", "path", { "resolve_directory", "resolve", "normalize", "join", "dirname", "basename" },
            { "resolve_directory", "resolve", "normalize", "join", "dirname", "basename" } },
        { "core:resources", "resources", { "close" }, { "close" } },
        { "core:tray", "tray", { "new", "set_icon", "set_menu", "set_tooltip", "set_visible" },
            { "new", "set_icon", "set_menu", "set_tooltip", "set_visible" } },
        { "core:webview", "webview",
            { "create_webview", "create_webview_window", "webview_close", "set_webview_size",
                "set_webview_position", "set_webview_focus", "set_webview_zoom",
                "set_webview_background_color", "print", "internal_toggle_devtools" },
            {} },
        { "core:window", "window",
            { "create", "show", "hide", "close", "destroy", "set_focus", "unminimize", "minimize",
                "is_visible", "is_focused", "is_minimized", "start_dragging", "set_size", "set_min_size",
                "set_position", "center", "inner_size", "outer_size", "outer_position", "scale_factor",
                "current_monitor", "primary_monitor", "available_monitors", "set_always_on_top",
                "set_ignore_cursor_events", "set_focusable", "set_background_color", "request_user_attention",
                "set_title", "title" },
            { "is_visible", "is_focused", "is_minimized", "inner_size", "outer_size", "outer_position",
                "scale_factor", "current_monitor", "primary_monitor", "available_monitors", "title" } },
        { "dialog", "dialog", { "open", "save", "message", "ask", "confirm" },
            { "message", "ask", "confirm" } },
        { "global-shortcut", "global-shortcut",
            { "register", "register_all", "unregister", "unregister_all", "is_registered" }, {} },
        { "notification", "notification", { "notify", "is_permission_granted", "request_permission" },
            { "notify", "is_permission_granted", "request_permission" } },
        { "updater", "updater", { "check", "download", "install", "download_and_install" },
            { "check", "download", "install", "download_and_install" } },
    };
    std::vector<Manifest> manifests;
    Manifest core { "core", "core", {}, {} };
    for (const auto& table : tables)
        if (std::string_view(table.key).starts_with("core:"))
            core.default_set.push_back(std::string(table.key) + ":default");
    manifests.push_back(std::move(core));
    for (const auto& table : tables)
        manifests.push_back(manifest_from(table));
    return manifests;
}

}
