#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

// The test front-end: asks for the snapshot, renders its settings, exercises the bridge and
// reports what the page shows through a command.
constexpr const char* kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Test front-end</title>
<script>window.inlineRan = true;</script>
<script src="app.js"></script></head>
<body style="background:#0d1008;color:#e0e0e0;font:16px sans-serif"><h1>Settings</h1><div id="out"></div></body></html>
)";

constexpr const char* kApp = R"(
const tb = window.__TOLLENBROOK__;
const out = (text) => { const p = document.createElement('p'); p.textContent = text; document.getElementById('out').appendChild(p); };
window.addEventListener('DOMContentLoaded', async () => {
  try {
    const snapshot = await tb.invoke('get_snapshot');
    out('language: ' + snapshot.settings.language);
    out('volume: ' + snapshot.settings.volume);
    try { await tb.invoke('fails', { why: 'test' }); out('fails: resolved'); } catch (e) { out('fails: ' + e); }
    out('bytes: ' + await tb.invoke('bytes', new Uint8Array([1, 2, 250])));
    out('inline script: ' + (window.inlineRan === true ? 'ran' : 'blocked'));
    out('new window: ' + (window.open('index.html') ? 'opened' : 'refused'));
    const greeting = new Promise((resolve) => tb.listen('greeting', (e) => resolve(e.payload)));
    await tb.invoke('ready_for_event');
    const payload = await greeting;
    out('event: ' + payload.text);
    try { await tb.invoke('plugin:window|close'); out('close: allowed'); } catch (e) { out('close: refused'); }
    out('visible: ' + await tb.invoke('plugin:window|is_visible'));
  } catch (e) {
    out('failure: ' + e);
  }
  await tb.invoke('report_dom', { text: [...document.getElementById('out').children].map((p) => p.textContent).join('\n') });
});
)";

// Delivered as a value: quotes, a closing script tag and a template hole must arrive unchanged.
constexpr const char* kTricky = "it's \"quoted\" </script> ${hole} `tick`";

TEST(Page, RendersTheAnswerOfACommandAndReportsItsText)
{
    auto backend = shell_gtk_test::open_backend();
    ASSERT_NE(backend, nullptr);

    std::string dom_text;
    std::string png;
    std::vector<std::uint8_t> bytes_seen;
    auto setup = [&](const shell::AppHandle& app) -> Result<void> {
        auto main = app.create_window(*app.context().window_config("main"));
        if (!main)
            return std::unexpected(main.error());
        return {};
    };
    auto handler = [&](shell::Invoke& call) {
        if (call.command == "get_snapshot")
            call.responder.resolve({ { "settings", { { "language", "de" }, { "volume", 70 } } } });
        else if (call.command == "fails")
            call.responder.reject("the test says no");
        else if (call.command == "bytes") {
            if (auto* body = std::get_if<std::vector<std::uint8_t>>(&call.payload))
                bytes_seen = *body;
            call.responder.resolve(static_cast<int>(bytes_seen.size()));
        } else if (call.command == "ready_for_event") {
            EXPECT_TRUE(call.app_handle()
                            .emit_to("main", "greeting", base::json::Value { { "text", kTricky } })
                            .has_value());
            call.responder.resolve(nullptr);
        } else if (call.command == "report_dom") {
            auto text = call.argument("text");
            dom_text = text && (*text)->is_string() ? (*text)->get<std::string>() : "(no text)";
            call.responder.resolve(nullptr);
            auto app = call.app_handle();
            backend->snapshot_png("main", [&png, app](Result<std::string> shot) {
                if (shot)
                    png = std::move(*shot);
                else
                    ADD_FAILURE() << shot.error();
                (void)app.exit(0);
            });
        } else
            return false;
        return true;
    };
    auto code = shell_gtk_test::run_shell(
        backend, { { "/index.html", kIndex }, { "/app.js", kApp } }, setup, handler);
    ASSERT_TRUE(code.has_value()) << code.error();
    EXPECT_EQ(*code, 0);

    EXPECT_EQ(dom_text,
        std::string("language: de\nvolume: 70\nfails: the test says no\nbytes: 3\n"
                    "inline script: blocked\nnew window: refused\nevent: ")
            + kTricky + "\nclose: refused\nvisible: true");
    EXPECT_EQ(bytes_seen, (std::vector<std::uint8_t> { 1, 2, 250 }));

    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    auto artifacts = std::filesystem::path(TB_BINARY_DIR) / "test-artifacts" / "shell_gtk";
    std::filesystem::create_directories(artifacts);
    std::ofstream(artifacts / "main-window.png", std::ios::binary) << png;
}

// A page of another origin in an app window: the bridge is not injected, and a direct message
// to the handler is refused for commands and built-in operations alike.
constexpr const char* kForeign = R"(<!doctype html><html><body><script>
const port = window.webkit.messageHandlers.tollenbrook;
const call = (command, payload) => port.postMessage({ command, payload: JSON.stringify(payload) })
  .then(() => command + ' resolved', (e) => command + ' rejected: ' + (e instanceof Error ? e.message : e));
Promise.all([call('get_snapshot', {}), call('plugin:event|listen', { event: 'greeting' })]).then((results) => {
  document.title = 'bridge ' + typeof window.__TOLLENBROOK__ + ' | ' + results.join(' | ');
});
</script></body></html>)";

TEST(Page, AForeignOriginCannotCallAnything)
{
    auto backend = shell_gtk_test::open_backend();
    ASSERT_NE(backend, nullptr);

    int commands_seen = 0;
    std::string title;
    auto setup = [&](const shell::AppHandle& app) -> Result<void> {
        auto main = app.create_window(*app.context().window_config("main"));
        if (!main)
            return std::unexpected(main.error());
        if (auto loaded = backend->load_foreign_html("main", kForeign, "http://127.0.0.1:9/"); !loaded)
            return loaded;
        shell_gtk_test::poll_until([&, app] {
            auto now = backend->page_title("main");
            if (!now || !now->starts_with("bridge"))
                return false;
            title = *now;
            (void)app.exit(0);
            return true;
        });
        return {};
    };
    auto handler = [&](shell::Invoke&) {
        ++commands_seen;
        return false;
    };
    auto code = shell_gtk_test::run_shell(
        backend, { { "/index.html", "<!doctype html><title>app</title>" } }, setup, handler);
    ASSERT_TRUE(code.has_value()) << code.error();

    EXPECT_EQ(commands_seen, 0);
    EXPECT_EQ(title,
        "bridge undefined"
        " | get_snapshot rejected: Command get_snapshot not allowed from origin http://127.0.0.1:9"
        " | plugin:event|listen rejected: plugin:event|listen not allowed on window `main` from origin "
        "http://127.0.0.1:9");
}

// Arguments a lenient reader would take are refused at the bridge, and the page is served on.
constexpr const char* kStrictApp = R"(
const port = window.webkit.messageHandlers.tollenbrook;
const send = (command, payload) => port.postMessage({ command, payload })
  .then(() => command + ' taken', (e) => command + ' refused: ' + (e instanceof Error ? e.message : e));
window.addEventListener('DOMContentLoaded', async () => {
  const deep = '{"list":' + '['.repeat(20000) + ']'.repeat(20000) + '}';
    const after = await window.__TOLLENBROOK__.invoke('after').then(() => 'after taken', (e) => 'after refused: ' + e);
  const results = [await send('deep', deep), await send('surrogate', '{"text":"\\ud800"}'), after];
  document.title = 'done | ' + results.join(' | ');
});
)";

std::pair<std::string, std::vector<std::string>> title_and_commands(
    std::map<std::string, std::string, std::less<>> files, std::string_view prefix, bool answer)
{
    auto backend = shell_gtk_test::open_backend();
    if (!backend)
        return {};
    std::string title;
    std::vector<std::string> commands;
    auto setup = [&](const shell::AppHandle& app) -> Result<void> {
        auto main = app.create_window(*app.context().window_config("main"));
        if (!main)
            return std::unexpected(main.error());
        shell_gtk_test::poll_until([&, app] {
            auto now = backend->page_title("main");
            if (!now || !now->starts_with(prefix))
                return false;
            title = *now;
            (void)app.exit(0);
            return true;
        });
        return {};
    };
    auto handler = [&](shell::Invoke& call) {
        commands.push_back(call.command);
        if (!answer)
            return false;
        call.responder.resolve(nullptr);
        return true;
    };
    auto code = shell_gtk_test::run_shell(backend, std::move(files), setup, handler);
    EXPECT_TRUE(code.has_value()) << code.error();
    return { title, commands };
}

TEST(Page, DeepNestingAndBrokenTextAreRefusedAtTheBridge)
{
    auto [title, commands] = title_and_commands(
        { { "/index.html", "<!doctype html><html><head><script src=\"strict.js\"></script></head></html>" },
            { "/strict.js", kStrictApp } },
        "done", true);
    EXPECT_EQ(title,
        "done | deep refused: the command's arguments are not JSON"
        " | surrogate refused: the command's arguments are not JSON | after taken");
    EXPECT_EQ(commands, (std::vector<std::string> { "after" }));
}

// An app page that embeds a frame of another origin: the frame gets no bridge, and what it posts
// to the handler itself reaches no command, whether or not the frame was let load at all.
constexpr const char* kFramedApp = R"(
const frame = `<!doctype html><script>
const report = (text) => parent.postMessage(text, '*');
const bridge = 'bridge ' + typeof window.__TOLLENBROOK__;
const handlers = window.webkit && window.webkit.messageHandlers;
if (!handlers || !handlers.tollenbrook) report(bridge + ' | no handler');
else handlers.tollenbrook.postMessage({ command: 'from_frame', payload: '{}' })
  .then(() => report(bridge + ' | from_frame taken'),
        (e) => report(bridge + ' | from_frame refused: ' + (e instanceof Error ? e.message : e)));
<\/script>`;
window.addEventListener('message', (e) => { document.title = 'frame: ' + e.data; });
window.addEventListener('DOMContentLoaded', async () => {
  await window.__TOLLENBROOK__.invoke('top');
  const element = document.createElement('iframe');
  element.src = 'data:text/html,' + encodeURIComponent(frame);
  document.body.appendChild(element);
  setTimeout(() => { if (!document.title.startsWith('frame: ')) document.title = 'frame: silent'; }, 3000);
});
)";

TEST(Page, AFrameOfAnotherOriginGetsNoBridge)
{
    // The policy lets frames and inline scripts load, so only the bridge stands in the way.
    auto allow_frames = [](shell::AppContext& context) {
        context.content_security_policy = "default-src * data: 'unsafe-inline'; frame-src * data:";
    };
    auto backend = shell_gtk_test::open_backend();
    ASSERT_NE(backend, nullptr);
    std::string title;
    std::vector<std::string> commands;
    auto setup = [&](const shell::AppHandle& app) -> Result<void> {
        auto main = app.create_window(*app.context().window_config("main"));
        if (!main)
            return std::unexpected(main.error());
        shell_gtk_test::poll_until([&, app] {
            auto now = backend->page_title("main");
            if (!now || !now->starts_with("frame: "))
                return false;
            title = *now;
            (void)app.exit(0);
            return true;
        });
        return {};
    };
    auto handler = [&](shell::Invoke& call) {
        commands.push_back(call.command);
        call.responder.resolve(nullptr);
        return true;
    };
    auto code = shell_gtk_test::run_shell(backend,
        { { "/index.html",
              "<!doctype html><html><head><script src=\"framed.js\"></script></head><body></body></html>" },
            { "/framed.js", kFramedApp } },
        setup, handler, {}, allow_frames);
    ASSERT_TRUE(code.has_value()) << code.error();
    EXPECT_EQ(commands, (std::vector<std::string> { "top" }));
    if (title != "frame: silent") {
        EXPECT_EQ(title,
            "frame: bridge undefined | from_frame refused: Command from_frame not allowed from a frame "
            "without the bridge");
    }
}

// The page of development channels asks for the snapshot, then follows "compass-state".
TEST(Page, TheCompiledPageShowsTheSnapshotAndFollowsTheBroadcast)
{
    auto backend = shell_gtk_test::open_backend();
    ASSERT_NE(backend, nullptr);
    auto compiled = shell::compiled_assets();
    auto text = [&](const char* path) {
        auto asset = compiled->get(path);
        return asset ? std::string(asset->bytes.begin(), asset->bytes.end()) : std::string();
    };
    std::vector<std::string> commands;
    std::vector<shell::Event> delivered;
    auto setup = [&](const shell::AppHandle& app) -> Result<void> {
        backend->record_deliveries();
        auto main = app.create_window(*app.context().window_config("main"));
        if (!main)
            return std::unexpected(main.error());
        return {};
    };
    auto handler = [&](shell::Invoke& call) {
        commands.push_back(call.command);
        if (call.command != "get_snapshot")
            return false;
        call.responder.resolve(base::json::Value { { "status", "status.ready" } });
        auto app = call.app_handle();
        (void)app.emit("compass-state", base::json::Value { { "status", "status.tracking" } });
        shell_gtk_test::poll_until([&, app] {
            for (auto& event : backend->take_delivered("main"))
                delivered.push_back(event);
            if (delivered.empty())
                return false;
            (void)app.exit(0);
            return true;
        });
        return true;
    };
    auto code = shell_gtk_test::run_shell(backend,
        { { "/index.html", text("/index.html") }, { "/index.js", text("/index.js") } }, setup, handler);
    ASSERT_TRUE(code.has_value()) << code.error();
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(commands, std::vector<std::string> { "get_snapshot" });
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].name, "compass-state");
    EXPECT_EQ(delivered[0].payload_json, R"({"status":"status.tracking"})");
}

}
