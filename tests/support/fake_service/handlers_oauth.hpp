// The service's web sign-in page of the fake: "connect?auth_request_id=..." signs the fake's user
// in and answers with the callback link a browser would be sent to (302 with Location, and the
// link as the body). Tests follow it instead of a browser.
#pragma once

#include <optional>
#include <string>

namespace quilta::fake {

class FakeService;

// The code the page hands out for a sign-in with `state`; the token endpoint accepts any code.
std::string sign_in_code_for(const std::string& state);

void install_oauth_pages(FakeService& service);

// GETs `page_url` (the address handed to the browser) and returns the callback link of its
// answer, or none when the page did not redirect.
std::optional<std::string> follow_sign_in_page(const std::string& page_url);

}  // namespace quilta::fake
