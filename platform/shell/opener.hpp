// Opening URLs and files in the user's applications, and showing an item in the file manager.
// Only argument vectors are used, never a shell command line.
#pragma once

#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace quilta::shell {

// Opens `uri` with the default application (g_app_info_launch_default_for_uri).
VoidResult open_uri(std::string_view uri);

// Shows `path` selected in the file manager through the FileManager1 D-Bus interface; where no
// file manager answers, opens its folder with `xdg-open` instead.
VoidResult reveal_in_file_manager(const std::string& path);

}  // namespace quilta::shell
