// The share listings: the user's own shares in one answer, and a workspace's shares in pages of
// 100 by offset.
#pragma once

#include <string>

#include "quilta/api/response.hpp"
#include "quilta/records/listings.hpp"

namespace quilta::api {

inline constexpr std::int64_t kWorkspaceSharesPageSize = 100;
inline constexpr int kWorkspaceSharesMaxRequests = 100;

// GET "v1.0/user/me/list/shares/".
rt::Task<ApiResult<PartialList<records::ShareDetails>>> user_shares(std::string access_token);

struct WorkspaceShares {
    PartialList<records::ShareDetails> shares;
    bool cut_short = false;  // the last allowed page still said there was more
};

// GET "v1.0/workspace/{}/list/shares/" page by page, at most 100 requests; the offset moves by
// the `limit` each answer echoes.
rt::Task<ApiResult<WorkspaceShares>> workspace_shares(std::string access_token, std::string workspace_id);

}  // namespace quilta::api
