// The assembled program updates itself (run under Xvfb): with a temporary HOME and install folder
// and its update endpoint and key pointed at the fake release host, install_update posted through
// the page's bridge fetches, verifies and swaps in a 0.6.2 package; the loop then ends as quitting
// does, and the restart names the new folder's program.
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/app_run.hpp"
#include "context/app_identity.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/updater.hpp"
#include "tests/support/fake_service/releases.hpp"

namespace quilta {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(UpdateEndToEnd, InstallUpdateFromThePageSwapsTheInstallAndRestartsIntoIt) {
    const auto root = fs::temp_directory_path() / ("quilta-update-e2e-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const auto home = root / "home", install = root / "opt" / "quilta-desktop";
    fs::create_directories(home);
    fs::create_directories(install);
    setenv("HOME", home.c_str(), 1);
    // The single-instance lock lives here: a run elsewhere on the machine is not this one's first instance.
    fs::create_directories(home / "run");
    setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) unsetenv(v);
    std::ofstream(install / "install.json")
        << nlohmann::json{{"product", "quilta-desktop"}, {"version", std::string(context::kVersion)}, {"target", "linux"}, {"arch", "x86_64"}}
               .dump();
    std::ofstream(install / "quilta_desktop") << "old build";
    fs::permissions(install / "quilta_desktop", fs::perms(0755));

    fake::FakeService service;
    fake::FakeReleaseHost host(service);
    fake::TestSigner signer("\x21\x22\x23\x24\x25\x26\x27\x28");
    auto package = fake::make_tar_gz(fake::package_entries("0.6.2", "#!/bin/sh\necho 0.6.2\n"));
    auto signature = signer.signature(package);
    auto url = host.add_package("quilta-desktop-0.6.2-linux-x86_64.tar.gz", std::move(package));
    host.set_manifest("stable", fake::FakeReleaseHost::manifest("0.6.2", url, signature, "Fixes"));
    setenv("QUILTA_UPDATE_URL", host.endpoint().c_str(), 1);
    setenv("QUILTA_UPDATE_PUBKEY", signer.public_key_setting().c_str(), 1);

    std::optional<fs::path> restarted;
    app::RunHooks hooks;
    hooks.updater_settings = [&](shell::UpdaterSettings& s) { s.install_folder = install; };
    hooks.exec_restart = [&](const fs::path& program) { restarted = program; };
    hooks.ready = [&](shell::Shell& s, ipc::Dispatcher&) {
        // A guard against an installation that never ends the loop: a code the test rejects.
        g_timeout_add_seconds(120, +[](gpointer data) -> gboolean {
            static_cast<shell::Shell*>(data)->exit(3);
            return G_SOURCE_REMOVE;
        }, &s);
        s.set_page_loaded_hook([](shell::Shell& shell) {
            shell.evaluate_script("window.webkit.messageHandlers.quilta.postMessage({id: 910001, cmd: 'install_update', args: {}});");
        });
    };
    char arg0[] = "quilta_desktop";
    char* argv[] = {arg0, nullptr};
    const int code = app::run_application(1, argv, hooks);

    EXPECT_EQ(code, 0);
    EXPECT_EQ(restarted, std::optional<fs::path>(install / "quilta_desktop"));
    EXPECT_EQ(nlohmann::json::parse(read_file(install / "install.json"))["version"], "0.6.2");
    EXPECT_EQ(read_file(install / "quilta_desktop"), "#!/bin/sh\necho 0.6.2\n");
    EXPECT_FALSE(fs::exists(install.parent_path() / ".quilta-desktop.update"));
    EXPECT_FALSE(fs::exists(home / ".config" / "com.quilta.desk" / "session.json")) << "the run ended cleanly";
    EXPECT_EQ(service.count(fake::FakeReleaseHost::manifest_path("stable")), 1u);
    EXPECT_EQ(service.count(fake::FakeReleaseHost::package_path("quilta-desktop-0.6.2-linux-x86_64.tar.gz")), 1u);
    fs::remove_all(root);
}

}  // namespace
}  // namespace quilta
