// Which IPC commands the window may call. Plugin commands ("plugin:NAME|command") are granted to
// the main window for the program's own content only, from one resolved table; the program's own
// commands are not listed in the table, but they too are accepted only from the main window
// showing the program's own origin, since its pages display service-supplied text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"

namespace quilta::context {

struct Grant {
    bool local = true;                      // only the program's own content
    std::vector<std::string> window_labels;  // glob patterns
    std::vector<std::string> webview_labels; // glob patterns (none)
    std::optional<std::uint64_t> scope_id;
};

struct Scope {
    std::vector<std::string> allow;  // the "url" values
    std::vector<std::string> deny;
};

struct PermissionTables {
    std::map<std::string, std::vector<Grant>, std::less<>> allowed;
    std::map<std::string, std::vector<Grant>, std::less<>> denied;
    std::map<std::uint64_t, Scope> command_scopes;
    std::map<std::string, Scope, std::less<>> global_scopes;
    bool app_commands_governed = false;
};

// Hosts behind the HTTP scope (build settings).
struct ScopeHosts {
    std::string service_domain = "quilta.com";
    std::string development_domain = "quilta.dev";
    std::string release_host = "releases.quilta.com";
};

PermissionTables build_permission_tables(const ScopeHosts& hosts = {});

// Who sent an IPC message.
struct CallOrigin {
    std::string window_label;
    std::string webview_label;
    bool own_content = false;  // the page is the program's own origin
};

struct Admitted {
    std::vector<std::uint64_t> scope_ids;  // command scopes of the admitted grants
    const Scope* global_scope = nullptr;   // the plugin's global scope, if any
};

inline constexpr std::string_view kMainWindowLabel = "main";

// The access decision for one message; refusals read "Command {key} not allowed by ACL".
Result<Admitted> decide_access(const PermissionTables& tables, std::string_view key, const CallOrigin& origin);
std::string not_allowed_message(std::string_view key);

// `*` stands for any run of characters, `?` for one.
bool glob_match(std::string_view pattern, std::string_view text);

// The opener's rule: a URL opens only when it matches the global scope of "opener".
VoidResult check_open_url(const PermissionTables& tables, std::string_view url, std::string_view with = {});

// The HTTP rule: a URL whose scheme and host match a pattern of the scope ("https://*.d" any
// sub-domain, "https://d" the host itself), on the pattern's port (none named: the scheme's
// default), at any path.
VoidResult check_http_url(const Scope& scope, std::string_view url);

}  // namespace quilta::context
