#include "shell/context.h"

#include "base/result.h"

#include <algorithm>

namespace shell {

namespace {

    constexpr std::string_view kCsp = "default-src 'self'; script-src 'self'; style-src 'self' "
                                      "'unsafe-inline'; img-src 'self' data: blob:; "
                                      "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:5173 "
                                      "ws://127.0.0.1:5173; object-src 'none'; "
                                      "frame-src 'none'; base-uri 'none'";

    // The page of development channels, which run without the UI packs: the live snapshot as plain
    // text, so tracking can be watched without a front-end. The script is a file of its own because
    // the pages' security policy runs only scripts of the app origin. The scrollbar is drawn by the
    // page: the toolkit's overlay scrollbar fades out after the load in some 100 frames, a burst of
    // drawing in both processes at every start.
    constexpr std::string_view kCompiledIndex = R"(<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Tollenbrook</title><script src="index.js" defer></script>
<style>::-webkit-scrollbar{width:10px}::-webkit-scrollbar-thumb{background:#3a4034;border-radius:5px}</style></head>
<body style="background:#0d1008;color:#d8dccf;font-family:sans-serif">
<p>Tollenbrook is running without its interface files. The live state:</p>
<pre id="snapshot" style="font-family:monospace;white-space:pre-wrap"></pre>
</body>
</html>
)";

    constexpr std::string_view kCompiledScript = R"JS((() => {
  const view = document.getElementById('snapshot');
  const show = (snapshot) => { view.textContent = JSON.stringify(snapshot, null, 2); };
  const bridge = window.__TOLLENBROOK__;
  if (!bridge) { view.textContent = 'No command bridge in this page.'; return; }
  bridge.listen('compass-state', (event) => show(event.payload));
  bridge.invoke('get_snapshot').then(show, (error) => { view.textContent = 'get_snapshot: ' + error; });
})();
)JS";

    class CompiledAssets final : public AssetSource {
    public:
        std::optional<Asset> get(std::string_view path) const override
        {
            if (path.starts_with("/"))
                path.remove_prefix(1);
            if (path == "index.html")
                return Asset { { kCompiledIndex.begin(), kCompiledIndex.end() }, "text/html" };
            if (path == "index.js")
                return Asset { { kCompiledScript.begin(), kCompiledScript.end() }, "text/javascript" };
            return std::nullopt;
        }
    };

    WindowConfig overlay_like(
        std::string label, std::string url, std::string title, double width, double height)
    {
        WindowConfig window;
        window.label = std::move(label);
        window.url = std::move(url);
        window.title = std::move(title);
        window.width = width;
        window.height = height;
        window.resizable = false;
        window.decorations = false;
        window.shadow = false;
        window.transparent = true;
        window.background_color = Color { 0, 0, 0, 0 };
        window.always_on_top = true;
        window.skip_taskbar = true;
        window.visible = false;
        window.focus = false;
        return window;
    }

    std::vector<WindowConfig> window_definitions()
    {
        WindowConfig main;
        main.label = "main";
        main.url = "index.html";
        main.title = "Tollenbrook";
        main.width = 1540;
        main.height = 960;
        main.min_size = LogicalSize { 980, 640 };
        main.center = true;
        main.background_color = Color { 13, 16, 8, 255 };

        auto overlay = overlay_like("overlay", "index.html?overlay=1", "Tollenbrook Minimap", 340, 400);
        overlay.focusable = false;
        auto tactical
            = overlay_like("tactical", "index.html?tactical=1", "Tollenbrook Tactical Map", 1280, 820);
        auto scanner = overlay_like("scanner", "scanner.html", "Tollenbrook", 400, 540);
        auto tags = overlay_like("scanner-tags", "scanner-tags.html", "Tollenbrook", 400, 300);
        tags.focusable = false;
        return { main, overlay, tactical, scanner, tags };
    }

}

std::shared_ptr<const AssetSource> compiled_assets()
{
    static const auto source = std::make_shared<const CompiledAssets>();
    return source;
}

const WindowConfig* AppContext::window_config(std::string_view label) const
{
    auto found = std::find_if(
        windows.begin(), windows.end(), [&](const WindowConfig& w) { return w.label == label; });
    return found == windows.end() ? nullptr : &*found;
}

Capability app_capability()
{
    return { "default", { "main", "overlay", "scanner", "scanner-tags", "tactical" },
        { "core:event:default", "core:window:allow-is-visible", "core:window:allow-start-dragging" } };
}

Result<AppContext> app_context(std::shared_ptr<const AssetSource> assets, const UpdaterSettings& updater)
{
    auto authority = TRY(Authority::resolve(standard_manifests(), { app_capability() }));

    AppContext context;
    context.product_name = "Tollenbrook";
    context.version = "0.10.128";
    context.identifier = "local.tollenbrook.desktop";
    context.package = { "Tollenbrook", "0.10.128", 0, 10, 128, "", "Desktop companion for Escape from Tarkov",
        "tollenbrook" };
    context.windows = window_definitions();
    context.content_security_policy = std::string(kCsp);
    context.dev_url = "http://127.0.0.1:5173/";
    context.facility_settings["updater"] = base::json::Value {
        { "endpoints", base::json::Value::array({ updater.endpoint }) },
        { "pubkey", updater.public_key },
        { "requireSignedVersion", true },
        { "windows", base::json::Value { { "installMode", "quiet" } } },
    };
    context.assets = std::move(assets);
    context.authority = std::move(authority);
    return context;
}

}
