// Texts from the file system or the network that must become valid UTF-8 before they are written
// where only UTF-8 is allowed (JSON, the database's text columns, log fields).
#pragma once

#include <string>
#include <string_view>

namespace quilta::base {

bool is_valid_utf8(std::string_view bytes);

// Replaces ill-formed UTF-8 with U+FFFD, one replacement per maximal ill-formed subpart.
std::string sanitize_utf8(std::string_view bytes);

}  // namespace quilta::base
