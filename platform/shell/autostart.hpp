// Starting the program with the user's session: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/<identifier>.desktop) that runs this executable with no arguments.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace quilta::shell {

// The executable path quoted for a desktop entry's Exec key.
std::string desktop_exec_quote(const std::filesystem::path& executable);
// Creates the parent folders and writes `text` through a temporary file and a rename.
VoidResult write_desktop_entry(const std::filesystem::path& entry, std::string_view text);

std::filesystem::path autostart_entry_path();
std::string autostart_entry_text(std::string_view name, const std::filesystem::path& executable);

// The entry is written atomically (temporary file, then rename).
VoidResult enable_autostart(const std::filesystem::path& entry, std::string_view name, const std::filesystem::path& executable);
VoidResult disable_autostart(const std::filesystem::path& entry);
bool autostart_enabled(const std::filesystem::path& entry);

}  // namespace quilta::shell
