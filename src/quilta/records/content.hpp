// What the service says about a node's current content and a new upload, and the check whether
// a local edit's base content is still the service's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/record.hpp"

namespace quilta::records {

struct ContentNode {
    std::string id;
    std::string hash;       // empty when the service sends none
    std::string hash_algo;  // likewise

    static auto describe() {
        using namespace quilta::json;
        return record("ContentNode", field("id", &ContentNode::id), field("hash", &ContentNode::hash).or_default(),
                      field("hash_algo", &ContentNode::hash_algo).or_default());
    }
};

struct ContentEnvelope {
    ContentNode node;

    static auto describe() {
        using namespace quilta::json;
        return record("ContentEnvelope", field("node", &ContentEnvelope::node));
    }
};

struct CreateUploadResponse {
    std::string id;

    static auto describe() {
        using namespace quilta::json;
        return record("CreateUploadResponse", field("id", &CreateUploadResponse::id));
    }
};

struct RemoteContentState {
    std::optional<std::string> hash;
    std::string hash_algo;
};

enum class ContentComparison { Same, Differs, NoBase, NoRemoteHash, Incomparable };

std::string_view to_string(ContentComparison c);

// Algorithm names and hashes are compared with ASCII letters folded; other bytes exactly.
ContentComparison compare_content_state(std::string_view base_hash, std::string_view base_hash_algo,
                                        const RemoteContentState& remote);

}  // namespace quilta::records
