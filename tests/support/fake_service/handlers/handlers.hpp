// Endpoint groups of the fake service, one file each. A new group adds its install function here
// and to install_all_handlers (handlers.cpp).
#pragma once

namespace quilta::fake {

class FakeService;

void install_ping_handlers(FakeService& service);
void install_crash_report_handlers(FakeService& service);

void install_all_handlers(FakeService& service);

}  // namespace quilta::fake
