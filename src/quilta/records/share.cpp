#include "quilta/records/share.hpp"

#include "quilta/records/listings.hpp"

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

Decoded<PartialList<ShareDetails>> decode_share_list(const Json& value) {
    if (!value.is_array()) return json::decode_failure(json::invalid_type(value, "a sequence"));
    PartialList<ShareDetails> out;
    for (const auto& row : value) {
        auto share = decode_share_details(row);
        if (share) {
            out.items.push_back(std::move(*share));
            continue;
        }
        Json shown = row;
        if (shown.is_object()) shown.erase("password");
        out.dropped.push_back(make_dropped_row(shown, std::move(share.error().message)));
    }
    return out;
}

}  // namespace quilta::records
