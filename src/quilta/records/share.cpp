/*
 * Decodes one share row through ShareDetails' field table and supplies the reader for its secret
 * text, which turns null into an empty optional and refuses other non-strings.
 */
#include "quilta/records/share.hpp"

namespace quilta::records {

namespace {
std::string_view kind_of(const Json& v) {
    switch (v.type()) {
        case Json::value_t::boolean: return "boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer";
        case Json::value_t::number_float: return "floating point";
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        // Null and strings are dealt with before kind_of is called, so this case is left for rarer
        // kinds such as binary.
        default: return "value";
    }
}
}  // namespace

Decoded<std::optional<std::string>> deserialize_secret_text(const Json& v) {
    if (v.is_null()) return std::optional<std::string>();
    if (!v.is_string()) return json::decode_failure(json::invalid_type(kind_of(v), "a string"));
    return std::optional<std::string>(v.get<std::string>());
}

Decoded<ShareDetails> decode_share_details(const Json& row) { return json::decode<ShareDetails>(row); }

}  // namespace quilta::records
