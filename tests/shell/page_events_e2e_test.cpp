// The window's page exists only from the window's first show, and ends a while after the window
// was hidden. Events sent to it meanwhile are kept (the latest of each name) and reach the page
// once it subscribed to them, after the awaited calls a real layout makes first.
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "context/app_config.hpp"
#include "context/assets.hpp"
#include "platform/shell/plugins.hpp"
#include "platform/shell/shell.hpp"

namespace quilta {
namespace {

// Subscribes to "navigate-to" only after two round trips, as the layout does after its first
// calls, and reports every event it receives back as a command.
constexpr std::string_view kPage = R"(<!doctype html><html><body><script type="module">
const pending = new Map();
let next = 1;
const invoke = (cmd, args = {}) => new Promise((resolve, reject) => {
  const id = next++;
  pending.set(id, { resolve, reject });
  window.webkit.messageHandlers.quilta.postMessage({ id, cmd, args });
});
let listening = false;
window.__quiltaIpc = {
  reply(id, ok, value) { const p = pending.get(id); if (p) { pending.delete(id); ok ? p.resolve(value) : p.reject(value); } },
  event(name, payload) { if (listening) invoke("page_saw", { name, payload }); },
};
await invoke("page_first");
await invoke("page_second");
await invoke("plugin:event|listen", { event: "navigate-to" });
listening = true;
await invoke("page_listening");
</script></body></html>)";

struct PageAssets {
    std::vector<std::uint8_t> compressed;
    std::vector<context::AssetEntry> table;
    context::AssetSet set;

    explicit PageAssets(std::string_view html) : compressed(BrotliEncoderMaxCompressedSize(html.size())) {
        std::size_t size = compressed.size();
        BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, html.size(),
                              reinterpret_cast<const std::uint8_t*>(html.data()), &size, compressed.data());
        compressed.resize(size);
        table.push_back({"/index.html", compressed.data(), compressed.size()});
        set.table = table;
    }
};

struct Seen {
    bool view_before_show = true;
    bool released_after_hide = false;
    int loads = 0;
    int subscriptions = 0;
    std::vector<std::string> navigations;  // payloads of "navigate-to", in arrival order
};

TEST(WindowPage, EventsSentBeforeThePageSubscribedReachItOnceItDoes) {
    PageAssets assets(kPage);
    auto context = context::generate_app_context(assets.set);
    ASSERT_TRUE(context) << context.error().message;
    int argc = 0;
    char** argv = nullptr;
    shell::Shell s(*context, &argc, &argv);
    shell::install_plugins(s);
    s.set_page_release_delay(std::chrono::milliseconds(0));
    Seen seen;

    s.set_invoke_handler([&](ipc::IpcCall& call) {
        if (call.command == "page_listening" && ++seen.subscriptions == 1) {
            // Subscribed and past what was kept: this one goes straight to it.
            s.emit("navigate-to", "/live");
        } else if (call.command == "page_saw" && call.args.value("name", "") == "navigate-to") {
            seen.navigations.push_back(call.args.value("payload", ""));
            if (seen.navigations.size() == 2) {
                // Hidden, the page ends at once here; what comes meanwhile waits for the next page.
                s.hide_main_window();
                shell::post_to_main([&] {
                    seen.released_after_hide = s.web_view() == nullptr;
                    s.emit("navigate-to", "/while-released");
                    shell::post_to_main([&] { s.show_main_window(); });
                });
            }
            if (seen.navigations.size() == 3) s.exit(0);
        }
        call.reply.resolve(ipc::Json(nullptr));
        return true;
    });
    s.set_page_loaded_hook([&](shell::Shell&) { ++seen.loads; });
    s.set_setup_hook([&](shell::Shell& shell) {
        g_timeout_add_seconds(60, +[](gpointer data) -> gboolean {
            static_cast<shell::Shell*>(data)->exit(3);
            return G_SOURCE_REMOVE;
        }, &shell);
        seen.view_before_show = shell.web_view() != nullptr;
        // Sent while no page exists: only the latest of a name is kept.
        shell.emit("navigate-to", "/old");
        shell.emit("navigate-to", "/history/7");
        shell::post_to_main([&shell] { shell.show_main_window(); });
    });

    EXPECT_EQ(s.run(), 0);
    EXPECT_FALSE(seen.view_before_show);
    EXPECT_TRUE(seen.released_after_hide);
    EXPECT_EQ(seen.loads, 2);
    EXPECT_EQ(seen.navigations, (std::vector<std::string>{"/history/7", "/live", "/while-released"}));
}

}  // namespace
}  // namespace quilta
