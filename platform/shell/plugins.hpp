// The shell's plugins reached from the page as "plugin:NAME|command": events, the settings store
// (the same store objects the program's C++ uses), the opener, OS facts, notifications and
// dialogs. Calls arrive here only after the permission tables admitted them.
#pragma once

#include <string>

#include "platform/shell/shell.hpp"

namespace quilta::shell {

void install_plugins(Shell& shell);

// A desktop notification through the session's notification service. Main thread only.
VoidResult show_notification(const std::string& title, const std::string& body);

// "plugin:store|...": the page's view of the settings store; opens only the front end's stores.
void handle_store_call(PluginCall& call);

// OS facts as the front end reads them: "linux" for the OS type and the platform.
struct OsFacts {
    std::string platform, os_type, family, arch, version, exe_extension, locale;
};
OsFacts os_facts();

}  // namespace quilta::shell
