// The tray icon on the desktop's StatusNotifier host (libayatana-appindicator3). The hosts open
// the menu on any click and report no icon clicks, so "Show" in the menu (and a second start)
// bring the window back.
#pragma once

#include <memory>

#include "context/app_config.hpp"
#include "platform/shell/tray_platform.hpp"

namespace quilta::shell {

// Sets the application's 32 x 32 window icon (else a built-in one) as every window's default
// icon, the one the tray shows; false when none could be made.
bool install_default_window_icon(const context::WindowIcon& icon);

// The platform tray; main thread only. It lives until the process ends.
std::unique_ptr<TrayPlatform> make_status_notifier_tray();

}  // namespace quilta::shell
