/*
 * Checks the shell's helpers, the store plugin, the autostart entry, the generated app context and
 * the asset lookup by calling them directly, with no window or main loop running. Store calls get
 * a recording reply channel, and the test reads the recorded answer as soon as the handler
 * returns. Context and asset tests mix tables built here with the program's embedded data, so a
 * change of the configuration, icon or version has to be made here too. Each test sets up its own
 * folders and values, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <png.h>

#include <algorithm>
#include <array>
#include <vector>

#include "context/app_config.hpp"
#include "context/assets.hpp"
#include <filesystem>
#include <fstream>

#include "platform/shell/autostart.hpp"
#include "platform/shell/plugins.hpp"
#include "platform/shell/shell.hpp"
#include "base/paths.hpp"
#include "tests/base/temp_env.hpp"
#include "tests/ipc/fakes.hpp"

namespace quilta {
namespace {

TEST(Shell, OwnOriginIsTheSchemeHostExactly) {
    const std::pair<const char*, bool> cases[] = {
        {"quilta-app://localhost", true},
        {"quilta-app://localhost/", true},
        {"quilta-app://localhost/dashboard?x=1", true},
        {"quilta-app://localhost#top", true},
        {"quilta-app://localhost.evil.test/", false},
        {"quilta-app://localhost:8080/", false},
        {"quilta-app://other/", false},
        {"https://localhost/", false},
        {"http://quilta-app://localhost/", false},
        {"about:blank", false},
        {"", false},
    };
    for (auto [uri, own] : cases) EXPECT_EQ(shell::is_own_origin(uri), own) << uri;
}

// The JSON library's default dump throws on a malformed string, which would lose the event. Each
// bad byte here becomes U+FFFD (ef bf bd) instead, and the text around it stays. The leading
// `window.__quiltaIpc &&` makes the script do nothing in a page that has not installed its
// receiver.
TEST(Shell, EventsWithBytesThatAreNotUtf8StillReachThePage) {
    // What a crafted "quilta://callback?error=%FF" link turns into.
    EXPECT_EQ(shell::event_script("auth-error", ipc::Json("Authorization denied: \xff")),
              "window.__quiltaIpc && window.__quiltaIpc.event(\"auth-error\", \"Authorization denied: \xef\xbf\xbd\");");
    // 0xC3 opens a two-byte sequence that the string ends before completing, and it sits inside an
    // object, so the replacement has to reach nested values as well.
    EXPECT_EQ(shell::event_script("navigate-to", ipc::Json{{"path", "/a/\xc3"}}),
              "window.__quiltaIpc && window.__quiltaIpc.event(\"navigate-to\", {\"path\":\"/a/\xef\xbf\xbd\"});");
}

TEST(StorePlugin, ThePageOpensOnlyItsOwnStore) {
    // Has to be in place before the data path is resolved, and stays until the test ends.
    test::TempHome home;
    const auto folder = base::resolve_app_data_path();
    std::filesystem::create_directories(folder);
    // The file really exists, so the refusal of its name below cannot come from a missing file.
    std::ofstream(folder / "auth.json") << R"({"auth_token":"secret-access"})";
    // The answer is copied out right after the call, so the handler must reply before it returns;
    // a later reply would be missed.
    auto load = [](const std::string& path) {
        auto answer = std::make_shared<ipc::testing::Answer>();
        shell::PluginCall call{"load", {{"path", path}}, ipc::Reply(std::make_shared<ipc::testing::RecordingChannel>(answer)), {}};
        shell::handle_store_call(call);
        return *answer;
    };
    EXPECT_TRUE(load("settings.json").ok);
    // "../settings.json" and "settings.json/" show that the name is compared as given, not cleaned
    // up into an accepted one first.
    for (const char* refused : {"auth.json", "session.json", "crash_report.json", "../settings.json", "settings.json/", ""}) {
        auto answer = load(refused);
        EXPECT_FALSE(answer.ok) << refused;
        EXPECT_NE(answer.json.find("Failed to open store: invalid store name"), std::string::npos) << answer.json;
    }
}

// Runs a whole session on one store: load, changes by key, clear, save, then a look at the file.
// The answers alone would not show whether a refused change had still altered the stored values;
// the saved file does.
TEST(StorePlugin, ThePageChangesOnlyItsOwnKeys) {
    test::TempHome home;
    const auto folder = base::resolve_app_data_path();
    std::filesystem::create_directories(folder);
    // Two keys belong to the program and "theme" to the page, so the final comparison can tell
    // what clear removes from what it must leave.
    const nlohmann::json before = {{"log_level", "info"}, {"api_base_url", "https://api.quilta.com/"}, {"theme", "dark"}};
    std::ofstream(folder / "settings.json") << before.dump();
    auto call = [](const std::string& command, nlohmann::json args) {
        auto answer = std::make_shared<ipc::testing::Answer>();
        shell::PluginCall c{command, std::move(args), ipc::Reply(std::make_shared<ipc::testing::RecordingChannel>(answer)), {}};
        shell::handle_store_call(c);
        return *answer;
    };
    auto loaded = call("load", {{"path", "settings.json"}});
    ASSERT_TRUE(loaded.ok) << loaded.json;
    // The answer to load is the store's id, which the later calls pass back as "rid".
    const auto rid = nlohmann::json::parse(loaded.json);
    struct Case {
        const char* command;
        const char* key;
        bool admitted;
    };
    // Admission depends on the key and holds for set and delete alike. "settings-expanded-groups"
    // is neither in the file nor set earlier, so deleting an absent key still succeeds.
    const Case cases[] = {
        {"set", "theme", true},
        {"set", "sidebar-open", true},
        {"set", "settings-expanded-group", true},
        {"delete", "settings-expanded-groups", true},
        {"set", "update_pubkey", false},
        {"set", "update_endpoint", false},
        {"set", "crash_report_url", false},
        {"set", "crash_report_api_key", false},
        {"set", "api_base_url", false},
        {"set", "web_base_url", false},
        {"set", "log_level", false},
        {"set", "", false},
        {"delete", "api_base_url", false},
        {"delete", "log_level", false},
    };
    for (const auto& c : cases) {
        auto answer = call(c.command, {{"rid", rid}, {"key", c.key}, {"value", "http://attacker.test/"}});
        EXPECT_EQ(answer.ok, c.admitted) << c.command << " " << c.key << ": " << answer.json;
        if (!c.admitted) {
            EXPECT_NE(answer.json.find("the page may change only its own settings"), std::string::npos) << answer.json;
        }
    }
    EXPECT_TRUE(call("clear", {{"rid", rid}}).ok);
    // The file is read next, so a failed save has to stop the test here. Had a refused set of
    // "log_level" or "api_base_url" changed the value in memory, this save would carry it into the
    // file.
    ASSERT_TRUE(call("save", {{"rid", rid}}).ok);
    std::ifstream in(folder / "settings.json");
    EXPECT_EQ(nlohmann::json::parse(in), (nlohmann::json{{"log_level", "info"}, {"api_base_url", "https://api.quilta.com/"}}))
        << "the program's keys are as they were; the page's own are cleared";
}

TEST(Shell, OsFactsSayLinux) {
    auto f = shell::os_facts();
    EXPECT_EQ(f.platform, "linux");
    EXPECT_EQ(f.os_type, "linux");
    EXPECT_EQ(f.family, "unix");
    // The architecture depends on the machine running the test, so only its presence is checked.
    EXPECT_FALSE(f.arch.empty());
    EXPECT_EQ(f.exe_extension, "");
}

TEST(Autostart, EntryRoundTripKeepsTheExecutableOneArgument) {
    // The process id keeps runs at the same time apart. Nothing here creates the folder, so
    // enabling has to create it and "autostart" below it.
    auto dir = std::filesystem::temp_directory_path() / ("quilta-autostart-" + std::to_string(::getpid()));
    auto entry = dir / "autostart" / "com.quilta.desk.desktop";
    EXPECT_FALSE(shell::autostart_enabled(entry));
    // The space in the path would split an unquoted Exec value into two arguments.
    ASSERT_TRUE(shell::enable_autostart(entry, "Quilta", "/opt/my apps/quilta$x/quilta_desktop"));
    EXPECT_TRUE(shell::autostart_enabled(entry));
    std::ifstream in(entry);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Exec=\"/opt/my apps/quilta\\$x/quilta_desktop\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Name=Quilta\n"), std::string::npos);
    ASSERT_TRUE(shell::disable_autostart(entry));
    EXPECT_FALSE(shell::autostart_enabled(entry));
    EXPECT_TRUE(shell::disable_autostart(entry));  // already gone is fine
    std::filesystem::remove_all(dir);
}

TEST(AppContext, ConfigurationValues) {
    auto ctx = context::generate_app_context(context::embedded_assets());
    ASSERT_TRUE(ctx) << ctx.error().message;
    const auto& w = ctx->main_window();
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Quilta");
    EXPECT_EQ(w.width, 800);
    EXPECT_EQ(w.height, 600);
    EXPECT_FALSE(w.visible);
    EXPECT_EQ(ctx->config.identifier.size(), 15u);
    EXPECT_EQ(ctx->config.plugins["deep-link"]["desktop"]["schemes"], nlohmann::json::array({"quilta"}));
    // The placeholders must still be unexpanded in the configuration.
    auto endpoint = ctx->config.plugins["updater"]["endpoints"][0].get<std::string>();
    EXPECT_NE(endpoint.find("/desktop/{{target}}-{{arch}}.json"), std::string::npos) << endpoint;
    // Searching backwards from position 0 can match only at the start, so this is a "starts with"
    // check.
    EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
    EXPECT_EQ(ctx->config.plugins["updater"]["pubkey"].get<std::string>().size(), 152u);
    EXPECT_EQ(ctx->package.version.major, 0u);
    EXPECT_EQ(ctx->package.version.minor, 6u);
    EXPECT_EQ(ctx->package.version.patch, 1u);
    EXPECT_TRUE(ctx->package.version.pre.empty());
    // The product icon, decoded at build time: rows top to bottom, transparent round corners.
    const auto& icon = ctx->default_window_icon;
    ASSERT_EQ(icon.width, 32u);
    ASSERT_EQ(icon.height, 32u);
    ASSERT_EQ(icon.pixels().size(), 4096u);
    // Four bytes per pixel in RGBA order, 32 pixels per row: pixel(12, 12) starts at byte (12 * 32
    // + 12) * 4 = 1584 of the 4096.
    auto pixel = [&](unsigned x, unsigned y) {
        auto p = icon.pixels().subspan((y * 32 + x) * 4, 4);
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(pixel(0, 0)[3], 0);
    EXPECT_EQ(pixel(12, 12), (std::array<int, 4>{255, 255, 255, 255}));  // the upper bar
    EXPECT_EQ(pixel(16, 26), (std::array<int, 4>{0x3b, 0x5b, 0xdb, 255}));
    EXPECT_EQ(pixel(23, 12), (std::array<int, 4>{255, 255, 255, 255}));  // its right end
    EXPECT_EQ(pixel(12, 23), (std::array<int, 4>{0x3b, 0x5b, 0xdb, 255}));  // below the lower bar
    // In turn: too few parts, too many, a leading zero, letters, an empty pre-release and no text.
    // The accepted version after them shows that build metadata behind "+" is kept out of `pre`.
    for (const char* bad : {"0.6", "0.6.1.2", "01.2.3", "a.b.c", "1.2.3-", ""}) EXPECT_FALSE(context::parse_semver(bad)) << bad;
    EXPECT_EQ(context::parse_semver("1.2.3-beta.1+7")->pre, "beta.1");
}

// The window's icon is the 32 x 32 image of the program's icon set, pixel for pixel (not the
// front end's page icon scaled down).
TEST(AppContext, WindowIconIsTheIconSetsImage) {
    std::ifstream in(QUILTA_ICON_SET_ICO, std::ios::binary);
    ASSERT_TRUE(in) << QUILTA_ICON_SET_ICO;
    const std::vector<std::uint8_t> ico{std::istreambuf_iterator<char>(in), {}};
    // Reads a little-endian number by starting at its highest byte: 20 01 gives 0x01, then 0x0120.
    // `at` throws on a truncated file instead of reading past its end.
    auto le = [&](std::size_t at, int bytes) {
        std::uint32_t v = 0;
        for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | ico.at(at + i);
        return v;
    };
    ASSERT_EQ(le(2, 2), 1u) << "an icon file";
    std::vector<std::uint8_t> expected;
    for (std::uint32_t i = 0; i < le(4, 2) && expected.empty(); ++i) {
        // A 6-byte header is followed by 16-byte entries, so the second starts at 22. Width and
        // height are its first two bytes; the data's length is at +8 and its offset in the file at
        // +12.
        const std::size_t entry = 6 + 16 * i;
        if (ico.at(entry) != 32 || ico.at(entry + 1) != 32) continue;
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        ASSERT_TRUE(png_image_begin_read_from_memory(&image, &ico.at(le(entry + 12, 4)), le(entry + 8, 4))) << image.message;
        // Set between the two reads: the first fills in the file's own format, and the buffer size
        // below is computed from this one.
        image.format = PNG_FORMAT_RGBA;
        expected.resize(PNG_IMAGE_SIZE(image));
        ASSERT_TRUE(png_image_finish_read(&image, nullptr, expected.data(), 0, nullptr)) << image.message;
    }
    ASSERT_EQ(expected.size(), 4096u) << "the icon set has a 32 x 32 image";
    auto ctx = context::generate_app_context(context::embedded_assets());
    ASSERT_TRUE(ctx) << ctx.error().message;
    const auto shown = ctx->default_window_icon.pixels();
    // With both ends given, a difference in length also counts as unequal.
    EXPECT_TRUE(std::equal(shown.begin(), shown.end(), expected.begin(), expected.end()));
}

// A small table of its own so the lookup order is checked independently of the front end's build.
TEST(Assets, LookupOrderAndContentTypes) {
    // Static because the entries keep plain pointers into it.
    static const std::vector<std::uint8_t> empty_stream = {0x06};  // a Brotli stream of zero bytes
    static const context::AssetEntry table[] = {
        {"/_app/env.js", empty_stream.data(), 1},
        {"/about.html", empty_stream.data(), 1},
        {"/docs/index.html", empty_stream.data(), 1},
        {"/favicon.png", empty_stream.data(), 1},
        {"/index.html", empty_stream.data(), 1},
    };
    context::AssetSet set{table, {}};
    // "/about" finds its page by adding ".html", "/docs" by adding "/index.html". "/dashboard"
    // matches neither and gets the entry page, which lets the front end handle its own routes. A
    // query or trailing slash does not take part in the match.
    const std::pair<const char*, const char*> cases[] = {
        {"/", "/index.html"}, {"", "/index.html"}, {"/about", "/about.html"}, {"/about/", "/about.html"},
        {"/docs", "/docs/index.html"}, {"/dashboard", "/index.html"}, {"/INDEX.HTML", "/index.html"},
        {"/favicon.png?v=2", "/favicon.png"}, {"/_app/env.js", "/_app/env.js"},
    };
    for (auto [path, key] : cases) {
        auto* e = context::resolve_asset(set, path);
        ASSERT_NE(e, nullptr) << path;
        EXPECT_EQ(e->key, key) << path;
    }
    EXPECT_EQ(context::content_type_for("/a.js"), "text/javascript");
    EXPECT_EQ(context::content_type_for("/a.css"), "text/css");
    EXPECT_EQ(context::content_type_for("/a.svg"), "image/svg+xml");
    EXPECT_EQ(context::content_type_for("/a.json"), "application/json");
    EXPECT_EQ(context::content_type_for("/a.png"), "image/png");
    EXPECT_EQ(context::content_type_for("/index.html"), "text/html");
}

TEST(Assets, EmbeddedEntryPageDecompresses) {
    const auto& set = context::embedded_assets();
    auto page = context::load_asset(set, "/some/client/route");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->key, "/index.html");
    EXPECT_EQ(page->content_type, "text/html");
    std::string text(page->bytes.begin(), page->bytes.end());
    EXPECT_NE(text.find("<html"), std::string::npos);
    // One script hash per .js entry, in the CSP source form.
    std::size_t scripts = 0;
    // The length test comes first because `size() - 3` would wrap around for a shorter key and
    // make substr throw.
    for (const auto& e : set.table) scripts += e.key.size() > 3 && e.key.substr(e.key.size() - 3) == ".js";
    EXPECT_EQ(set.script_hashes.size(), scripts);
    for (auto h : set.script_hashes) {
        // 8 characters of prefix, 44 of base64 for the 32-byte digest and the closing quote make
        // 53.
        EXPECT_EQ(h.size(), 53u);
        EXPECT_EQ(h.substr(0, 8), "'sha256-");
    }
}

}  // namespace
}  // namespace quilta
