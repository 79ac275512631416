// Stall detection: when requests keep ending with no answer before their time-out, the whole
// connection pool is discarded by putting a freshly built client into the shared slot, and one
// probe on the new client logs whether the service answers that way. Requests already in flight
// finish on the old client.
#pragma once

#include <string>

#include "quilta/api/context.hpp"
#include "quilta/api/error.hpp"
#include "quilta/api/request.hpp"

namespace quilta::api {

// Counts a request that failed for good with `cls`; true when it discarded the pool.
bool track_deadline_stall(ApiContext& ctx, const std::string& cls);
bool track_deadline_stall(const std::string& cls);
void reset_stall_counter(ApiContext& ctx);
void reset_stall_counter();

// For code that sends on the shared client by itself (ping, downloads, event search, long poll).
template <class R>
const R& observe_request_outcome(const R& result) {
    if (result) reset_stall_counter();
    else track_deadline_stall(classify_send_failure(result.error()));
    return result;
}

// GET current/ping/ on `client` without authorisation; only logs what it saw.
rt::Task<void> probe_replacement_connection(std::shared_ptr<ApiContext> ctx, http::ClientHandle client);

}  // namespace quilta::api
