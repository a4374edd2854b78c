#include <algorithm>

#include "fixture.h"

namespace {

TEST(AppContext, IdentityPolicyAndFacilitySettings)
{
    auto context = shell_test::test_context();
    EXPECT_EQ(context.product_name, "Tollenbrook");
    EXPECT_EQ(context.version, "0.10.128");
    EXPECT_EQ(context.identifier, "local.tollenbrook.desktop");
    EXPECT_EQ(context.package.major, 0u);
    EXPECT_EQ(context.package.minor, 10u);
    EXPECT_EQ(context.package.patch, 128u);
    EXPECT_EQ(context.content_security_policy,
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: "
        "blob:; "
        "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:5173 ws://127.0.0.1:5173; object-src "
        "'none'; frame-src 'none'; base-uri 'none'");
    EXPECT_EQ(context.dev_url, "http://127.0.0.1:5173/");
    EXPECT_EQ(context.facility_settings.at("updater"),
        (base::json::Value { { "endpoints", { "https://updates.invalid/latest.json" } }, { "pubkey", "key" },
            { "requireSignedVersion", true }, { "windows", { { "installMode", "quiet" } } } }));
    EXPECT_FALSE(context.default_icon.has_value());
}

TEST(AppContext, FiveWindowDefinitionsInOrder)
{
    auto context = shell_test::test_context();
    std::vector<std::string> labels;
    for (const auto& window : context.windows)
        labels.push_back(window.label);
    EXPECT_EQ(
        labels, (std::vector<std::string> { "main", "overlay", "tactical", "scanner", "scanner-tags" }));

    struct Row {
        const char* label;
        const char* url;
        const char* title;
        double width, height;
        bool decorated, transparent, on_top, skip_taskbar, visible, focus, focusable;
    };
    const Row rows[] = {
        { "main", "index.html", "Tollenbrook", 1540, 960, true, false, false, false, true, true, true },
        { "overlay", "index.html?overlay=1", "Tollenbrook Minimap", 340, 400, false, true, true, true, false,
            false, false },
        { "tactical", "index.html?tactical=1", "Tollenbrook Tactical Map", 1280, 820, false, true, true, true,
            false, false, true },
        { "scanner", "scanner.html", "Tollenbrook", 400, 540, false, true, true, true, false, false, true },
        { "scanner-tags", "scanner-tags.html", "Tollenbrook", 400, 300, false, true, true, true, false, false,
            false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto* window = context.window_config(row.label);
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->url, row.url);
        EXPECT_EQ(window->title, row.title);
        EXPECT_EQ(window->width, row.width);
        EXPECT_EQ(window->height, row.height);
        EXPECT_EQ(window->decorations, row.decorated);
        EXPECT_EQ(window->shadow, row.decorated);
        EXPECT_EQ(window->resizable, row.decorated);
        EXPECT_EQ(window->center, row.decorated);
        EXPECT_EQ(window->transparent, row.transparent);
        EXPECT_EQ(window->always_on_top, row.on_top);
        EXPECT_EQ(window->skip_taskbar, row.skip_taskbar);
        EXPECT_EQ(window->visible, row.visible);
        EXPECT_EQ(window->focus, row.focus);
        EXPECT_EQ(window->focusable, row.focusable);
        EXPECT_FALSE(window->create_at_start);
        EXPECT_TRUE(window->maximizable && window->minimizable && window->closable && window->drag_drop);
        auto expected = row.transparent ? shell::Color { 0, 0, 0, 0 } : shell::Color { 13, 16, 8, 255 };
        EXPECT_EQ(window->background_color, expected);
    }
    EXPECT_EQ(context.window_config("main")->min_size, (shell::LogicalSize { 980, 640 }));
    EXPECT_EQ(context.window_config("scanner-pin-1"), nullptr);
}

TEST(AppContext, CompiledAssetsServeOnlyTheIndexPageAndItsScript)
{
    auto assets = shell::compiled_assets();
    auto index = assets->get("/index.html");
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->media_type, "text/html");
    EXPECT_FALSE(index->bytes.empty());
    auto script = assets->get("/index.js");
    ASSERT_TRUE(script.has_value());
    EXPECT_EQ(script->media_type, "text/javascript");
    EXPECT_FALSE(assets->get("/scanner.html").has_value());
}

TEST(Authority, TheProgramsCapabilityResolvesToSixGrants)
{
    auto context = shell_test::test_context();
    std::vector<std::string> operations;
    for (const auto& [operation, grant] : context.authority.grants()) {
        operations.push_back(operation);
        EXPECT_EQ(grant.windows,
            (std::set<std::string> { "main", "overlay", "scanner", "scanner-tags", "tactical" }));
        EXPECT_TRUE(grant.webviews.empty());
    }
    EXPECT_EQ(operations,
        (std::vector<std::string> { "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen",
            "plugin:event|unlisten", "plugin:window|is_visible", "plugin:window|start_dragging" }));
    EXPECT_EQ(context.authority.manifests().size(), 14u);
}

TEST(Authority, ResolutionRules)
{
    auto manifests = shell::standard_manifests();
    EXPECT_EQ(
        shell::Authority::resolve(manifests, { { "x", { "main" }, { "core:event:allow-shout" } } }).error(),
        "unknown permission core:event:allow-shout");
    EXPECT_EQ(shell::Authority::resolve(manifests, { { "x", { "main" }, { "camera:default" } } }).error(),
        "unknown permission manifest camera in camera:default");
    // A deny wins over the allow of a default set.
    auto denied = shell::Authority::resolve(
        manifests, { { "x", { "main" }, { "core:event:default", "core:event:deny-emit" } } });
    ASSERT_TRUE(denied.has_value());
    EXPECT_FALSE(denied->allows("plugin:event|emit", "main", true));
    EXPECT_TRUE(denied->allows("plugin:event|listen", "main", true));
    EXPECT_FALSE(denied->allows("plugin:event|listen", "main", false));
    // "core:default" reaches through to the modules' default sets.
    auto core = shell::Authority::resolve(manifests, { { "x", { "main" }, { "core:default" } } });
    ASSERT_TRUE(core.has_value());
    EXPECT_TRUE(core->allows("plugin:app|version", "main", true));
    EXPECT_FALSE(core->allows("plugin:window|hide", "main", true));
}

}
