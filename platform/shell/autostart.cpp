/*
 * Turns start at login on and off by creating or removing one desktop entry, and treats the
 * presence of that file as the setting. Enabling builds the text with a quoted executable path and
 * hands it to write_desktop_entry, which the deep link registration uses as well.
 */
#include "platform/shell/autostart.hpp"

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "context/app_identity.hpp"

namespace quilta::shell {

std::filesystem::path autostart_entry_path() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // An empty XDG_CONFIG_HOME counts as unset, so both cases fall back to .config under HOME.
    std::filesystem::path base = xdg && *xdg ? xdg : std::filesystem::path(home ? home : "") / ".config";
    return base / "autostart" / fmt::format("{}.desktop", context::kAppIdentifier);
}

std::string desktop_exec_quote(const std::filesystem::path& executable) {
    // Exec quoting per the desktop entry format: the whole path in double quotes, with `"`, `` ` ``,
    // `$` and `\` escaped, so a path with spaces or shell characters stays one argument.
    std::string quoted = "\"";
    for (char c : executable.string()) {
        // The backslash goes in before the character: /opt/a$b becomes "/opt/a\$b", with the
        // quotes included.
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

VoidResult write_desktop_entry(const std::filesystem::path& entry, std::string_view text) {
    std::error_code ec;
    std::filesystem::create_directories(entry.parent_path(), ec);
    if (ec) return fail(ec.message());
    // The temporary file sits beside the entry, so the rename stays within one file system and
    // replaces an older entry in one step.
    auto tmp = entry;
    tmp += ".tmp";
    {
        // The inner scope closes the stream before the rename below.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) return fail(fmt::format("cannot write {}", tmp.string()));
    }
    std::filesystem::rename(tmp, entry, ec);
    if (ec) return fail(ec.message());
    return {};
}

std::string autostart_entry_text(std::string_view name, const std::filesystem::path& executable) {
    return fmt::format("[Desktop Entry]\nType=Application\nName={}\nExec={}\nX-GNOME-Autostart-enabled=true\n", name,
                       desktop_exec_quote(executable));
}

VoidResult enable_autostart(const std::filesystem::path& entry, std::string_view name, const std::filesystem::path& executable) {
    if (auto written = write_desktop_entry(entry, autostart_entry_text(name, executable)); !written)
        return fail(fmt::format("Failed to enable autostart: {}", written.error().message));
    return {};
}

VoidResult disable_autostart(const std::filesystem::path& entry) {
    std::error_code ec;
    // Removing a file that does not exist sets no error, so disabling twice succeeds.
    std::filesystem::remove(entry, ec);
    if (ec) return fail(fmt::format("Failed to disable autostart: {}", ec.message()));
    return {};
}

bool autostart_enabled(const std::filesystem::path& entry) {
    std::error_code ec;
    // Only the file's existence and type are looked at, not its content. A missing file or a
    // failed query gives false.
    return std::filesystem::is_regular_file(entry, ec);
}

}  // namespace quilta::shell
