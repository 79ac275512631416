// Where a call that needs the user's access token takes it from. The application state holds the
// login session and implements this, so the client need not know the state.
#pragma once

#include <string>

#include "runtime/error.hpp"

namespace quilta::api {

class AccessTokenSource {
public:
    virtual ~AccessTokenSource() = default;
    // The current access token, or why there is none.
    virtual Result<std::string> require_access_token() const = 0;
};

}  // namespace quilta::api
