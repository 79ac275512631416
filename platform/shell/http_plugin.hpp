// The front end's HTTP client ("plugin:http|..."). A request is described by `fetch`, sent by
// `fetch_send` on a thread of its own (never the GTK thread), its body handed over by
// `fetch_read_body`, or dropped by `fetch_cancel`. Only URLs inside the command scopes the
// permission tables attached to the admitted call are requested; redirects are followed here,
// hop by hop, so a redirect to a host outside the scope is refused before anything is sent there.
//
//   fetch {clientConfig: {method, url, headers: [[name, value]...] or {name: value}, data: [bytes] | null,
//          connectTimeout (ms), maxRedirections}}                 -> rid
//   fetch_send {rid} -> {status, statusText, url, headers: [[name, value]...], rid}
//   fetch_read_body {rid} -> [bytes]
//   fetch_cancel {rid} -> null
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "context/permissions.hpp"
#include "ipc/dispatcher.hpp"

namespace quilta::shell {

class HttpPlugin {
public:
    // Runs one blocking request; the default starts a thread of its own for it.
    using Runner = std::function<void(std::function<void()>)>;
    explicit HttpPlugin(Runner runner = {});
    ~HttpPlugin();
    HttpPlugin(const HttpPlugin&) = delete;
    HttpPlugin& operator=(const HttpPlugin&) = delete;

    // `admitted` is the access decision of the call; its scope ids name scopes of `tables`.
    void handle(const std::string& command, const nlohmann::json& args, const ipc::Reply& reply,
                const context::Admitted& admitted, const context::PermissionTables& tables);

    struct Request;

private:
    std::shared_ptr<Request> find(const nlohmann::json& args, const ipc::Reply& reply);

    Runner runner_;
    std::mutex mutex_;
    std::map<std::int64_t, std::shared_ptr<Request>> requests_;
    std::int64_t next_rid_ = 1;
};

// The URL of a redirect's Location resolved against the URL it answered; empty when it cannot be.
std::string resolve_redirect(const std::string& base, const std::string& location);

}  // namespace quilta::shell
