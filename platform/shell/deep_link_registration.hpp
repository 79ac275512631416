// Registers the program as the handler of its link scheme: a desktop entry in
// $XDG_DATA_HOME/applications declaring MimeType=x-scheme-handler/<scheme>; and `xdg-mime default`
// naming it, run with an argument vector (never through a shell).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"

namespace quilta::shell {

std::filesystem::path deep_link_entry_path();
std::string deep_link_entry_text(std::string_view name, const std::filesystem::path& executable, std::string_view scheme);

// Runs `argv` (argv[0] looked up on PATH), waits for it; an error names the exit status.
VoidResult run_program(const std::vector<std::string>& argv);

// Writes the entry atomically, then asks xdg-mime to make it the scheme's default handler.
VoidResult register_deep_link_scheme(const std::filesystem::path& entry, std::string_view name,
                                     const std::filesystem::path& executable, std::string_view scheme);

}  // namespace quilta::shell
