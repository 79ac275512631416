/*
 * Gathers the endpoint groups so that one call registers them on a service.
 */
#include "tests/support/fake_service/handlers/handlers.hpp"

namespace quilta::fake {

void install_all_handlers(FakeService& service) {
    install_ping_handlers(service);
    install_crash_report_handlers(service);
}

}  // namespace quilta::fake
