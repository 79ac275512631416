#include "cloud_filter/names.hpp"

#include <fmt/format.h>

#include "base/paths.hpp"

namespace quilta::cloud_filter {

std::optional<std::string> check_windows_name(std::string_view name) {
    // Covers the empty name, "." and "..", separators and NUL.
    if (auto ok = base::validate_name_component(name); !ok) return ok.error().message;

    for (char c : name) {
        if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos)
            return fmt::format("it contains '{}', which Windows reserves; rename the item on the server to make it "
                               "visible here",
                               c);
    }
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x1F) return fmt::format("it contains the control character U+{:04X}", u);
    }
    if (name.back() == ' ' || name.back() == '.')
        return std::string("it ends with a space or a period, which Windows strips from the stored name");

    std::string_view stem = name.substr(0, name.find('.'));
    if (base::equals_any_ignore_ascii_case(stem, {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                                 "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                                 "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"}))
        return fmt::format("\"{}\" is a reserved Windows device name and cannot be used as a file name", stem);

    if (name.size() > kMaxNameBytes)
        return fmt::format("it is {} bytes long, longer than the {} bytes a file name may have", name.size(),
                           kMaxNameBytes);
    return std::nullopt;
}

}  // namespace quilta::cloud_filter
