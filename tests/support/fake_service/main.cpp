// Runs the fake service on a given port until interrupted, for manual and end-to-end runs:
//   fake_service [--port N] [--threads N]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/fake_service/fake_service.hpp"

namespace {
// Turns the command line into service options, builds the service and blocks in wait() until
// SIGINT or SIGTERM makes the handler call stop() through this pointer.
quilta::fake::FakeService* running = nullptr;
void on_signal(int) {
    if (running) running->stop();
}
}  // namespace

int main(int argc, char** argv) {
    quilta::fake::ServiceOptions options;
    options.port = 8787;
    options.threads = 64;
    // Flags and values are read in pairs; the bound i + 1 < argc keeps argv[i + 1] in range.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--port") == 0) options.port = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--threads") == 0) options.threads = static_cast<unsigned>(std::atoi(argv[i + 1]));
        else {
            std::fprintf(stderr, "usage: fake_service [--port N] [--threads N]\n");
            return 2;
        }
    }
    quilta::fake::FakeService service(options);
    running = &service;
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::printf("fake service listening on %s\n", service.base_url().c_str());
    // A piped stdout is fully buffered, so without the flush a waiting script would not see this
    // line while the service runs.
    std::fflush(stdout);
    service.wait();
    return 0;
}
