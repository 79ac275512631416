// What the program gives the tray and what the tray reports back: the menu, the icon events and
// the platform side that builds them. The program's handlers implement none of the platform; the
// StatusNotifier tray (tray.hpp) does, and tests put a fake behind the same interface.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"

namespace quilta::shell {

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
    // Shows `text` as the menu's first entry (not one to click) and as the icon's title, or takes
    // it away again when empty. Main thread only; nothing before the tray is registered.
    virtual void set_status(const std::string& text) = 0;
};

}  // namespace quilta::shell
