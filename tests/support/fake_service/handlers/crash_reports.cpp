// The crash-reporting service's event endpoint on the root path: a JSON body whose apiKey matches
// the "Bugsnag-Api-Key" header is accepted with 202; anything else is refused with 400 the way the
// service refuses it. Tests script other answers on the path "".
#include "tests/support/fake_service/fake_service.hpp"
#include "tests/support/fake_service/handlers/handlers.hpp"

namespace quilta::fake {

void install_crash_report_handlers(FakeService& service) {
    service.route("POST", "", [](const FakeRequest& req, FakeAccount& account) {
        auto body = Json::parse(req.body, nullptr, false);
        const auto key = req.header("bugsnag-api-key");
        if (body.is_discarded() || !body.is_object() || !key || body.value("apiKey", std::string()) != *key)
            return FakeResponse{400, {}, "Bad Request", "text/plain"};
        account.crash_reports.push_back(std::move(body));
        return FakeResponse{202, {}, "", "text/plain"};
    });
}

}  // namespace quilta::fake
