// The fake service in a forked child, so that neither its threads nor its memory count in the
// benchmark's own figures. Start it before any thread of the benchmark runs.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "tests/support/fake_service/fake_service.hpp"

namespace quilta::bench {

// Serves until the child is killed; `arrange` sets the service up in the child first. Gives the
// child's pid and fills `port`.
inline pid_t start_child_service(const fake::ServiceOptions& options, const std::function<void(fake::FakeService&)>& arrange,
                                 int& port) {
    int fds[2];
    if (::pipe(fds) != 0) std::exit(1);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        fake::FakeService service(options);
        arrange(service);
        int p = service.port();
        if (::write(fds[1], &p, sizeof(p)) != sizeof(p)) std::_Exit(1);
        ::close(fds[1]);
        service.wait();
        std::_Exit(0);
    }
    ::close(fds[1]);
    if (::read(fds[0], &port, sizeof(port)) != sizeof(port)) std::exit(1);
    ::close(fds[0]);
    return pid;
}

}  // namespace quilta::bench
