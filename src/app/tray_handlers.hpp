// The tray: its menu ("Show", separator, "Quit"), the building step of start-up, and the two
// handlers the tray calls on the main thread. The platform part (the notification-area icon and
// its menu widgets) sits behind TrayPlatform, so the handlers run with synthetic events in tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/application.hpp"

namespace quilta::app {

inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kTrayShowId = "show";
inline constexpr std::string_view kTrayQuitId = "quit";

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    enum class Button { Left, Right, Middle };
    enum class ButtonState { Up, Down };
    Kind kind = Kind::Click;
    Button button = Button::Left;
    ButtonState state = ButtonState::Up;
    double x = 0, y = 0;
};

struct TrayMenuEntry {
    std::string id;     // empty for the separator
    std::string label;  // empty for the separator
    bool separator() const { return id.empty(); }
};

// The three entries in their order.
std::vector<TrayMenuEntry> tray_menu_entries();

struct TraySpec {
    std::string id;
    std::string tooltip;
    std::vector<TrayMenuEntry> menu;
    std::function<void(std::string_view item_id)> on_menu;
    std::function<void(const TrayIconEvent&)> on_icon;
};

struct IconSize {
    int width = 0, height = 0;
};

class TrayPlatform {
public:
    virtual ~TrayPlatform() = default;
    // The application's default window icon, or none.
    virtual std::optional<IconSize> default_window_icon() = 0;
    // Builds the menu and the icon and registers it; the error says which part failed.
    virtual VoidResult register_tray(const TraySpec& spec) = 0;
};

// Step 9 of start-up. An error ends start-up.
VoidResult build_tray(const Application& app, TrayPlatform& platform);

void handle_tray_menu_event(const Application& app, std::string_view item_id);
void handle_tray_icon_event(const Application& app, const TrayIconEvent& event);

}  // namespace quilta::app
