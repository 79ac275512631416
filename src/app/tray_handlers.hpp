// The tray: its menu ("Show", separator, "Quit"), the building step of start-up, and the two
// handlers the tray calls on the main thread. The platform part (the notification-area icon and
// its menu widgets) sits behind the shell's TrayPlatform, so the handlers run with synthetic
// events in tests.
#pragma once

#include <string_view>
#include <vector>

#include "app/application.hpp"
#include "platform/shell/tray_platform.hpp"

namespace quilta::app {

inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kTrayShowId = "show";
inline constexpr std::string_view kTrayQuitId = "quit";

// The tray's platform side is the shell's interface; the assembly fills it and handles its events.
using shell::IconSize;
using shell::TrayIconEvent;
using shell::TrayMenuEntry;
using shell::TrayPlatform;
using shell::TraySpec;

// The three entries in their order.
std::vector<TrayMenuEntry> tray_menu_entries();

// Step 9 of start-up. An error ends start-up.
VoidResult build_tray(const Application& app, TrayPlatform& platform);

void handle_tray_menu_event(const Application& app, std::string_view item_id);
void handle_tray_icon_event(const Application& app, const TrayIconEvent& event);

}  // namespace quilta::app
