// Links from the front end to the service's web site: the home page and an organisation's
// settings page.
#pragma once

#include <string>
#include <string_view>

namespace quilta::ipc { class Dispatcher; }

namespace quilta::commands {

// Deployment settings: the web application's host and the domain under which every
// organisation has its own sub-domain.
struct WebAddresses {
    std::string app_host = "app.quilta.com";
    std::string web_domain = "quilta.com";
};

std::string home_url(const WebAddresses& web);

// "https://{domain}.{web_domain}/settings/organization". `domain` comes from service data shown
// in the page; anything but one DNS label ([A-Za-z0-9-]{1,63}) could steer the link to another
// host, so such a value falls back to the home page.
std::string org_settings_url(const WebAddresses& web, std::string_view domain);

bool is_dns_label(std::string_view text);

void register_web_link_commands(ipc::Dispatcher& dispatcher, WebAddresses web);

}  // namespace quilta::commands
