// "current/ping/": the reachability check of the connectivity monitor and the stall probe.
#include "tests/support/fake_service/fake_service.hpp"
#include "tests/support/fake_service/handlers/handlers.hpp"

namespace quilta::fake {

void install_ping_handlers(FakeService& service) {
    service.route("GET", "current/ping/", [](const FakeRequest&, FakeAccount& account) {
        ++account.pings;
        return FakeResponse::ok();
    });
}

}  // namespace quilta::fake
