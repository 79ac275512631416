/*
 * Describes a JSON value in a short phrase: booleans, numbers and strings show their kind and
 * content, the rest only a fixed word.
 */
#include "ipc/wire.hpp"

namespace quilta::ipc {

std::string unexpected_text(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        // The parser stores non-negative integers as unsigned; read as signed, those above 2^63-1
        // would print as negative.
        case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float: {
            // The reader prints floats with at least one decimal ("1.0", "1.5").
            auto text = nlohmann::json(v.get<double>()).dump();
            return fmt::format("floating point `{}`", text);
        }
        // dump() supplies the quotes and escapes control characters, but throws on invalid UTF-8.
        case nlohmann::json::value_t::string: return fmt::format("string {}", v.dump());
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        // Binary and discarded values end here.
        default: return "value";
    }
}

}  // namespace quilta::ipc
