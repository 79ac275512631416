// A static file server for the transfer benchmarks: nginx (Debian's nginx-light) on a free
// loopback port with a config written here, serving chosen paths from files on disk with
// sendfile and passing every other request to a fake service. Not built in: started by the
// benchmark when the program is installed, and the figures that need it are skipped otherwise.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace quilta::bench {

inline int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

inline bool accepts_connections(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

class Nginx {
public:
    // Serves GET requests whose path matches `location_regex` (one capture) from
    // `files_dir/<capture><suffix>`, passes the rest to `upstream_port`. None, with the reason,
    // when nginx is missing or does not start.
    static std::unique_ptr<Nginx> start(const std::filesystem::path& dir, const std::string& location_regex,
                                        const std::filesystem::path& files_dir, const std::string& suffix, int upstream_port,
                                        std::string& why) {
        return launch(dir,
                      "    location ~ " + location_regex + " { alias " + files_dir.string() + "/$1" + suffix + "; }\n" +
                          "    location / { proxy_pass http://127.0.0.1:" + std::to_string(upstream_port) +
                          "; proxy_http_version 1.1; proxy_buffering off; proxy_request_buffering off; }\n",
                      why);
    }
    // Answers every request with 200 and the JSON text `answer`, reading and discarding its body.
    static std::unique_ptr<Nginx> start_discarding(const std::filesystem::path& dir, const std::string& answer, std::string& why) {
        return launch(dir, "    location / { default_type application/json; return 200 '" + answer + "'; }\n", why);
    }
    ~Nginx() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    Nginx() = default;

    // nginx with a config of one server on a free loopback port holding `locations`.
    static std::unique_ptr<Nginx> launch(const std::filesystem::path& dir, const std::string& locations, std::string& why) {
        const char* binary = "/usr/sbin/nginx";
        if (::access(binary, X_OK) != 0) {
            why = "nginx is not installed (apt-get install nginx-light)";
            return nullptr;
        }
        auto n = std::unique_ptr<Nginx>(new Nginx());
        std::filesystem::create_directories(dir);
        n->port_ = free_loopback_port();
        const auto conf = dir / "nginx.conf";
        {
            std::ofstream c(conf);
            const std::string d = dir.string();
            c << "worker_processes 2;\ndaemon off;\nmaster_process on;\nuser root;\npid " << d << "/nginx.pid;\n"
              << "error_log " << d << "/error.log warn;\nevents { worker_connections 512; }\nhttp {\n"
              << "  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  keepalive_requests 100000;\n"
              << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
              << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n  scgi_temp_path " << d << "/scgi;\n"
              << "  default_type application/octet-stream;\n  client_max_body_size 0;\n"
              << "  server {\n    listen 127.0.0.1:" << n->port_ << ";\n" << locations << "  }\n}\n";
        }
        const std::string log = (dir / "error.log").string(), prefix = dir.string(), config = conf.string();
        n->pid_ = ::fork();
        if (n->pid_ == 0) {
            ::execl(binary, binary, "-e", log.c_str(), "-p", prefix.c_str(), "-c", config.c_str(), nullptr);
            std::_Exit(127);
        }
        for (int i = 0; i < 200 && !accepts_connections(n->port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!accepts_connections(n->port_)) {
            why = "nginx did not start (see " + log + ")";
            return nullptr;
        }
        return n;
    }

    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace quilta::bench
