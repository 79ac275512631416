// One page of a folder listing as the service sends it. Folder listings are strict: a single
// node that does not decode fails the whole page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/record.hpp"

namespace quilta::records {

// The position within a listing that is read page by page. The cursor is optional text, separate
// from the has_more flag.
struct Pagination {
    bool has_more = false;
    std::optional<std::string> next_cursor;
    // The only number in this record, and the only field marked lenient().
    std::int32_t page_size = 0;

    static auto describe() {
        using namespace quilta::json;
        return record("Pagination", field("has_more", &Pagination::has_more),
                      field("next_cursor", &Pagination::next_cursor),
                      field("page_size", &Pagination::page_size).lenient());
    }
};

// A listed file; notes share this shape.
struct File {
    std::string id;
    std::string name;
    std::string parent;
    std::string version;
    std::string created;
    std::string modified;
    bool restricted = false;
    bool dmca = false;
    bool locked = false;
    // Kept as raw JSON, so the shape of the lock details isn't checked here and can't fail the
    // page for that reason.
    std::optional<json::Json> lock_info;
    // Held in 64 bits, so sizes above 2 GiB fit, and marked lenient() below, unlike the text and
    // flag fields.
    std::int64_t size = 0;
    // Declared without or_default() here, as is hash_algo, whereas ContentNode gives both a
    // default.
    std::string hash;
    std::string hash_algo;
    std::string mimetype;
    std::string mimecategory;
    std::optional<json::Json> metadata;

    static auto describe() {
        using namespace quilta::json;
        // The names given here are the JSON member names; a new member must be added to this list
        // as well, or it is neither read nor written.
        return record("File", field("id", &File::id), field("name", &File::name), field("parent", &File::parent),
                      field("version", &File::version), field("created", &File::created),
                      field("modified", &File::modified), field("restricted", &File::restricted),
                      field("dmca", &File::dmca), field("locked", &File::locked),
                      field("lock_info", &File::lock_info), field("size", &File::size).lenient(),
                      field("hash", &File::hash), field("hash_algo", &File::hash_algo),
                      field("mimetype", &File::mimetype), field("mimecategory", &File::mimecategory),
                      field("metadata", &File::metadata));
    }
};

// Shares its first members with File, but has no size, hash or media type and adds the share
// members. The two are separate records, so a change to a common member has to be made in both.
struct Folder {
    std::string id;
    std::string name;
    std::string parent;
    std::string version;
    std::string created;
    std::string modified;
    bool restricted = false;
    bool dmca = false;
    bool locked = false;
    std::optional<json::Json> lock_info;
    // Optional, so "not stated" stays distinct from false; callers must test for a value before
    // reading it.
    std::optional<bool> is_share_root;
    std::optional<std::string> share_id;

    static auto describe() {
        using namespace quilta::json;
        return record("Folder", field("id", &Folder::id), field("name", &Folder::name),
                      field("parent", &Folder::parent), field("version", &Folder::version),
                      field("created", &Folder::created), field("modified", &Folder::modified),
                      field("restricted", &Folder::restricted), field("dmca", &Folder::dmca),
                      field("locked", &Folder::locked), field("lock_info", &Folder::lock_info),
                      field("is_share_root", &Folder::is_share_root), field("share_id", &Folder::share_id));
    }
};

// The numeric values 0, 1 and 2 are used as indexes into the tag names in listing.cpp, so a
// reordering or a new entry must be made in both places.
enum class NodeType { File, Folder, Note };

// A listed child, tagged by its member "type"; a note carries a File record.
struct Node {
    // Must fit the alternative in record: Folder goes with a Folder, File and Note with a File.
    // The defaults agree, since a default variant holds its first alternative.
    NodeType type = NodeType::File;
    std::variant<File, Folder> record;

    // Null for a folder. A non-null result doesn't tell a file from a note; check type for that.
    const File* file() const { return std::get_if<File>(&record); }      // files and notes
    // Null for files and notes. The pointer refers into this node and is valid only while the node
    // lives and record isn't reassigned.
    const Folder* folder() const { return std::get_if<Folder>(&record); }

    static json::Decoded<Node> decode(const json::Json& v);
    static json::OrderedJson encode(const Node& node);
    // A plain record description can't choose between two shapes by tag, so the pair of functions
    // above is registered instead.
    static auto describe() { return json::custom<Node>(&Node::decode, &Node::encode); }
};

struct NodesContainer {
    // A plain vector and not a PartialList, which is what makes one bad node fail the page instead
    // of being set aside.
    std::vector<Node> items;

    static auto describe() {
        using namespace quilta::json;
        return record("NodesContainer", field("items", &NodesContainer::items));
    }
};

// The nodes sit one level down, in nodes.items, with pagination beside them:
// {"nodes":{"items":[...]},"pagination":{...}}.
struct PagedNodesResponse {
    NodesContainer nodes;
    Pagination pagination;

    static auto describe() {
        using namespace quilta::json;
        return record("PagedNodesResponse", field("nodes", &PagedNodesResponse::nodes),
                      field("pagination", &PagedNodesResponse::pagination));
    }
};

// Gives callers one compiled entry point for a whole page; a failure in any node or in the
// pagination is returned as the error, with no partial result.
json::Decoded<PagedNodesResponse> decode_paged_nodes(const json::Json& body);

}  // namespace quilta::records
