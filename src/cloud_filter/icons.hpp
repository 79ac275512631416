// The icons that ship with the program, staged into the application data folder so that the
// sync root's registration and the folder-icon pass find them at one fixed place.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quilta::cloud_filter {

// Staged and compared in this order; each is "{base}.ico".
inline constexpr std::array<std::string_view, 5> kIconBaseNames = {"org", "workspace", "share", "portal", "quilta"};
inline constexpr std::string_view kProductIconBaseName = "quilta";

std::string icon_file_name(std::string_view base_name);

// Where the program looks for its shipped icons.
struct IconLocations {
    // The program's resource folder, when the installation has one.
    std::optional<std::filesystem::path> resource_dir;
    // The running executable; its folder and four ancestors are searched when the resource
    // folder has no icons (a program run from its build tree).
    std::filesystem::path executable;
};

// The running program's: the executable from /proc/self/exe and the resource folder of the
// conventional install layout, "{executable folder}/../share/{app identifier}".
IconLocations program_icon_locations();

// The staged icon folder: "icons" in the application data folder.
std::filesystem::path staged_icons_dir();

// The folder holding the shipped icons ("icons/folders" below the resource folder, else below
// the executable's folder or one of its four nearest ancestors), or none.
std::optional<std::filesystem::path> bundled_icons_dir(const IconLocations& where);

// Copies every shipped icon whose staged copy is missing or differs. Failures are logged, never
// returned: a missing icon only costs the root its own icon.
void ensure_icons_present(const IconLocations& where);

}  // namespace quilta::cloud_filter
