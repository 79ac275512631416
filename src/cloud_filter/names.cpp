/*
 * Tells why a text cannot serve as a single file or folder name, or returns nothing when it can;
 * the first rule broken gives the reason.
 */
#include "cloud_filter/names.hpp"

#include <fmt/format.h>

namespace quilta::cloud_filter {

std::optional<std::string> check_windows_name(std::string_view name) {
    if (name.empty()) return std::string("the name is empty");
    if (name == "." || name == "..")
        return fmt::format("\"{}\" is not a name \u2014 it refers to a directory relative to this one", name);
    if (name.find('/') != std::string_view::npos)
        return std::string("it contains '/', which separates directories rather than naming one");
    // Linux could store these, but they break terminals, logs and most tools.
    for (char c : name) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
        // character without this cast.
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x1F) return fmt::format("it contains the control character U+{:04X}", u);
    }
    if (name.size() > kMaxNameBytes)
        return fmt::format("it is longer than the {} bytes a Linux file name may hold", kMaxNameBytes);
    return std::nullopt;
}

}  // namespace quilta::cloud_filter
