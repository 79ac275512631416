/*
 * Builds https links from the configured addresses and serves them as two commands; a domain that
 * fails the label check yields the home link instead of an error.
 */
#include "commands/web_links.hpp"

#include <fmt/format.h>

#include "ipc/dispatcher.hpp"

namespace quilta::commands {

std::string home_url(const WebAddresses& web) { return fmt::format("https://{}/", web.app_host); }

bool is_dns_label(std::string_view text) {
    if (text.empty() || text.size() > 63) return false;
    for (char c : text) {
        // Compares plain ASCII ranges, so the locale plays no part: "acme-1" passes, "acme.org"
        // fails at its dot.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string org_settings_url(const WebAddresses& web, std::string_view domain) {
    if (!is_dns_label(domain)) return home_url(web);
    return fmt::format("https://{}.{}/settings/organization", domain, web.web_domain);
}

void register_web_link_commands(ipc::Dispatcher& dispatcher, WebAddresses web) {
    // Each handler keeps its own copy of the addresses, as it outlives this call.
    dispatcher.handle<ipc::cmd::GetHomeUrl>([web](const ipc::CallContext&) { return home_url(web); });
    dispatcher.handle<ipc::cmd::GetOrgSettingsUrl>(
        [web](const ipc::CallContext&, std::string domain) { return org_settings_url(web, domain); });
}

}  // namespace quilta::commands
