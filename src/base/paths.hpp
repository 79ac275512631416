// Where the program keeps its files, and the small checks that guard path forming.
//
//   application data        $XDG_CONFIG_HOME/<app id>       (default ~/.config/<app id>)
//   local application data  $XDG_DATA_HOME/<app id>         (default ~/.local/share/<app id>)
//   log directory           $XDG_STATE_HOME/<app id>/logs   (default ~/.local/state/<app id>/logs)
//   sync root               $HOME/Quilta
//
// The environment is read at each call. Components appended to a directory must each be one name:
// anything that comes from outside the program goes through `validate_name_component` first.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"

namespace quilta::base {

// $HOME, else the password database's home directory of this user; none when neither is known.
std::optional<std::filesystem::path> home_directory();

// $HOME/Quilta; without HOME, the password database's home directory. Never fails.
std::filesystem::path default_sync_root_path();

// The application data directory with `components` appended in order (none: the directory).
// Stops the program when no home directory can be found at all.
std::filesystem::path resolve_app_data_path(std::initializer_list<std::string_view> components = {});
std::filesystem::path resolve_app_data_path(const std::vector<std::string>& components);

// The local application data directory with one component appended.
std::filesystem::path resolve_local_data_path(std::string_view component);

// The log directory, or an error when no home directory can be found.
Result<std::filesystem::path> resolve_log_directory();

// Accepted when `name` can stand as one file-name component; otherwise the reason.
VoidResult validate_name_component(std::string_view name);

// Whether `text` equals one of `names`, ASCII letters compared without regard to case.
bool equals_any_ignore_ascii_case(std::string_view text, std::initializer_list<std::string_view> names);
bool equals_any_ignore_ascii_case(std::string_view text, const std::vector<std::string_view>& names);

enum class ContainerType { Workspace, Share };

// "workspace" / "share" exactly; anything else: "Unknown container type: {}".
Result<ContainerType> parse_container_type(std::string_view text);
std::string_view container_type_text(ContainerType type);

}  // namespace quilta::base
