/*
 * Raises the main window using only the ShellPort and MainWindow interfaces, with no GTK
 * dependency.
 */
#include "app/application.hpp"

namespace quilta::app {

void show_and_focus_main_window(ShellPort& shell,
                                const std::function<void(std::string_view, const std::string&)>& on_error) {
    MainWindow* window = shell.get_main_window();
    if (!window) return;
    // An empty on_error drops the failure, as calling an empty std::function would throw
    // std::bad_function_call.
    if (auto shown = window->show(); !shown && on_error) on_error("show", shown.error().message);
    if (auto focused = window->set_focus(); !focused && on_error) on_error("focus", focused.error().message);
}

}  // namespace quilta::app
