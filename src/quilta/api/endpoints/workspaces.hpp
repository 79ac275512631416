// The account's workspace listing: one request answers the whole list.
#pragma once

#include <string>

#include "quilta/api/response.hpp"
#include "quilta/records/listings.hpp"

namespace quilta::api {

// GET "v1.0/workspaces/all", decoded row by row.
rt::Task<ApiResult<records::AllWorkspacesResponse>> all_workspaces(std::string access_token);

}  // namespace quilta::api
