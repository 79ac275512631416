// Container listings decoded row by row: a row that does not decode is set aside with its reason,
// only a listing whose own shape is wrong fails.
#pragma once

#include "json/record.hpp"
#include "quilta/partial_list.hpp"
#include "quilta/records/share.hpp"
#include "quilta/records/workspace.hpp"

namespace quilta::records {

struct AllWorkspacesResponse {
    PartialList<WorkspaceDetails> workspaces;

    static auto describe() {
        using namespace quilta::json;
        auto d = record("AllWorkspacesResponse",
                        field("workspaces", &AllWorkspacesResponse::workspaces)
                            .with(&decode_partial_list<WorkspaceDetails>));
        d.expecting_length = "struct AllWorkspacesResponse with 1 element";
        return d;
    }
};

struct UserSharesResponse {
    PartialList<ShareDetails> shares;

    static auto describe() {
        using namespace quilta::json;
        return record("UserSharesResponse",
                      field("shares", &UserSharesResponse::shares).with(&decode_partial_list<ShareDetails>));
    }
};

struct WorkspaceSharesResponse {
    PartialList<ShareDetails> shares;
    OffsetPagination pagination;

    static auto describe() {
        using namespace quilta::json;
        return record("WorkspaceSharesResponse",
                      field("shares", &WorkspaceSharesResponse::shares).with(&decode_partial_list<ShareDetails>),
                      field("pagination", &WorkspaceSharesResponse::pagination));
    }
};

}  // namespace quilta::records
