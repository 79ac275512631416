// The application context: the fixed configuration the program is built with (product, version,
// identifier, the one window "main", plugin settings), the embedded front end and the IPC
// permission tables. Built once on its own thread before the shell starts; read-only afterwards.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/assets.hpp"
#include "context/permissions.hpp"
#include "runtime/error.hpp"

namespace quilta::context {

struct WindowSettings {
    std::string label = "main";
    std::string page = "index.html";
    std::string title = "Quilta";
    int width = 800, height = 600;
    bool visible = false;  // created hidden; start-up shows it when no login was restored
    bool resizable = true, maximizable = true, minimizable = true, closable = true, decorations = true;
    bool focus = true, drag_and_drop = true;
};

struct SemVer {
    unsigned major = 0, minor = 0, patch = 0;
    std::string pre, build;  // without their "-" and "+"
};
// SemVer 2.0.0: identifiers of [0-9A-Za-z-], none empty, numeric pre-release ones without a
// leading zero.
Result<SemVer> parse_semver(std::string_view text);

// Precedence (major, minor, patch; a pre-release below its release; identifiers one by one,
// numeric below alphanumeric, a shorter list first), then the build metadata the same way, only
// to break a tie. Negative, zero or positive.
int compare_semver(const SemVer& a, const SemVer& b);

struct PackageDetails {
    std::string display_name = "Quilta";
    SemVer version;
    std::string authors = "you";
    std::string description = "quilta desktop sync app";
    std::string package_name = "quilta-desktop";
};

struct AppConfig {
    std::string product_name, version, identifier;
    std::vector<WindowSettings> windows;
    std::string dev_url = "http://localhost:1420/";
    std::string dist_dir = "../build";
    nlohmann::json plugins;  // {"deep-link": {...}, "updater": {...}}
};

// Deployment values the configuration is made from (build settings).
inline constexpr std::string_view kReleaseHost = "releases.quilta.com";
inline constexpr std::string_view kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRTdCQjM5QzkyQURDMDhFOQpSV1RwQ053cXlUbTc1OEFGSEtMUGpIWUx5"
    "Nmp4THJjNFZwMUVrb0c4Qmk3cVlsemhnZmVyM29ISw==";
inline constexpr std::string_view kDeepLinkScheme = "quilta";

// Raw RGBA pixels, rows top to bottom, compiled in from the 32 x 32 image of icons/icon.ico.
struct WindowIcon {
    const std::uint8_t* rgba = nullptr;
    unsigned width = 0, height = 0;

    std::span<const std::uint8_t> pixels() const { return {rgba, rgba ? std::size_t(width) * height * 4 : 0}; }
};
WindowIcon embedded_window_icon();  // 32 x 32

struct AppContext {
    AppConfig config;
    const AssetSet* assets = nullptr;
    WindowIcon default_window_icon;  // the window's and the tray's icon
    PackageDetails package;
    PermissionTables permissions;

    const WindowSettings& main_window() const { return config.windows.front(); }
};

Result<AppContext> generate_app_context(const AssetSet& assets);

}  // namespace quilta::context
