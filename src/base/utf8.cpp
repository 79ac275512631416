#include "base/utf8.hpp"

#include "json/utf8.hpp"

namespace quilta::base {

// The checks live with the JSON writer, the lowest layer that needs them.
bool is_valid_utf8(std::string_view bytes) { return json::is_valid_utf8(bytes); }
std::string sanitize_utf8(std::string_view bytes) { return json::replace_invalid_utf8(bytes); }

}  // namespace quilta::base
