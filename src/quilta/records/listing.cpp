/*
 * Decodes and encodes the tagged nodes of a folder page. The member "type" selects the record that
 * the same JSON object is then decoded as, and encoding puts the tag back in front of that
 * record's members.
 */
#include "quilta/records/listing.hpp"

namespace quilta::records {

namespace {
// The order must match NodeType, because decode casts the index to the enum and encode indexes
// with it.
constexpr std::string_view kNodeTypes[] = {"file", "folder", "note"};
}

json::Decoded<Node> Node::decode(const json::Json& v) {
    auto tag = json::read_tag(v, "type", kNodeTypes, "internally tagged enum Node");
    if (!tag) return tl::unexpected(tag.error());
    Node node;
    node.type = static_cast<NodeType>(*tag);
    if (node.type == NodeType::Folder) {
        auto folder = json::decode<Folder>(v);
        if (!folder) return tl::unexpected(folder.error());
        node.record = std::move(*folder);
    } else {
        // Reached for both "file" and "note"; only node.type keeps them apart afterwards.
        auto file = json::decode<File>(v);
        if (!file) return tl::unexpected(file.error());
        node.record = std::move(*file);
    }
    return node;
}

json::OrderedJson Node::encode(const Node& node) {
    json::OrderedJson out = json::OrderedJson::object();
    out["type"] = std::string(kNodeTypes[static_cast<std::size_t>(node.type)]);
    // The members come from the record held, the tag from node.type, so the two must agree.
    const json::OrderedJson members = std::visit([](const auto& r) { return json::encode(r); }, node.record);
    for (auto it = members.begin(); it != members.end(); ++it) out[it.key()] = *it;
    return out;
}

json::Decoded<PagedNodesResponse> decode_paged_nodes(const json::Json& body) {
    return json::decode<PagedNodesResponse>(body);
}

}  // namespace quilta::records
