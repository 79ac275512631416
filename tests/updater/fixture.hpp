// A private world for self-update tests: XDG folders of its own (so the settings store is fresh),
// an unpacked install of the running version in a temporary folder, the fake release host and a
// signing key whose public half the updater is configured with.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/settings_store.hpp"
#include "platform/shell/updater.hpp"
#include "tests/support/fake_service/releases.hpp"

namespace quilta::testing {

namespace fs = std::filesystem;

// Gives updater tests a throwaway world and the helpers to inspect it. SetUp builds a folder per
// test, points the XDG variables into it and unpacks a 0.6.1 install there. A test then publishes
// a signed package on the fake host, builds an updater from settings() and compares snapshots of
// the install. The host, the signer and the recorded restarts are shared through the fixture's
// members, so what publish() signs is what settings() can verify.
inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream closes at the end of its statement, so the text is on disk before the mode
// is set. Setting the mode explicitly keeps the umask out of it.
inline void write_file(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(p, mode);
}

// Every entry below `root` as "relative path" -> "mode:content" (folders: "mode:/").
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        // The mode is printed in decimal, so 0755 appears as 493 and 0644 as 420.
        auto mode = std::to_string(st.st_mode & 07777);
        out[fs::relative(e.path(), root).string()] = mode + ":" + (e.is_directory() ? "/" : read_file(e.path()));
    }
    return out;
}

class UpdaterFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep parallel runs apart; the removal below clears what an
        // earlier process with the same id left.
        root = fs::temp_directory_path() / ("quilta-updater-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        for (const char* v : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
            fs::create_directories(root / v);
            setenv(v, (root / v).c_str(), 1);
        }
        install = root / "opt" / "quilta-desktop";
        make_install(install, "0.6.1");
    }
    void TearDown() override {
        std::error_code ec;
        // Tests may leave these folders at 0555, where nothing inside could be deleted, so write
        // permission comes back first. The error codes keep cleanup from throwing.
        fs::permissions(install, fs::perms(0755), ec);
        fs::permissions(install.parent_path(), fs::perms(0755), ec);
        fs::remove_all(root, ec);
    }

    static void make_install(const fs::path& folder, const std::string& version) {
        write_file(folder / "install.json", nlohmann::json{{"product", "quilta-desktop"}, {"version", version}, {"target", "linux"},
                                                            {"arch", "x86_64"}}.dump());
        write_file(folder / "quilta_desktop", "#!/bin/sh\necho old\n", fs::perms(0755));
        // The default test package is expected not to carry this file, so its absence after an
        // update shows the tree was replaced, not overlaid.
        write_file(folder / "only_in_old_build.txt", "old");
    }

    // The store is read from disk once per process; later changes go through its object.
    static void write_settings(const nlohmann::json& content) {
        auto store = base::open_settings_store();
        ASSERT_TRUE(store);
        for (const auto& key : (*store)->keys()) (*store)->remove(key);
        for (const auto& [key, value] : content.items()) (*store)->set(key, value);
        ASSERT_TRUE((*store)->save());
    }

    // The version has to equal the one in install.json, or the builder refuses the folder.
    shell::UpdaterSettings settings(const std::string& version = "0.6.1") {
        shell::UpdaterSettings s;
        s.endpoint = host.endpoint();
        s.pubkey = signer.public_key_setting();
        s.version = version;
        s.install_folder = install;
        s.arch = "x86_64";
        // Records the program instead of replacing the test process. The lambda holds the
        // fixture's address, so the settings must not outlive the test.
        s.restart = [this](const fs::path& program) -> VoidResult {
            restarts.push_back(program);
            return restart_result;
        };
        s.connect_timeout = std::chrono::milliseconds(5000);
        s.manifest_timeout = std::chrono::milliseconds(10000);
        s.stall_timeout = std::chrono::seconds(10);
        return s;
    }

    // Publishes a signed package of `entries` on `channel` as `version`; returns the package URL.
    std::string publish(const std::string& channel, const std::string& version, std::vector<fake::PackageEntry> entries = {},
                        std::optional<std::string> notes = std::nullopt, std::optional<std::string> date = std::nullopt) {
        if (entries.empty()) entries = fake::package_entries(version, "#!/bin/sh\necho " + version + "\n");
        const auto name = "quilta-desktop-" + version + "-linux-x86_64.tar.gz";
        auto package = fake::make_tar_gz(entries);
        // Signed before the bytes are moved into the host on the next line.
        auto signature = signer.signature(package);
        auto url = host.add_package(name, std::move(package));
        host.set_manifest(channel, fake::FakeReleaseHost::manifest(version, url, signature, notes, date));
        return url;
    }

    fs::path root, install;
    fake::FakeService service;
    // Declared after service because members are built in declaration order and the host needs it.
    fake::FakeReleaseHost host{service};
    fake::TestSigner signer{"\x11\x22\x33\x44\x55\x66\x77\x88"};
    std::vector<fs::path> restarts;
    VoidResult restart_result;
};

}  // namespace quilta::testing
