/*
 * Builds the table of granted plugin commands and decides whether a window may send a command,
 * whether a URL may be opened, and whether an HTTP URL falls inside a scope.
 * build_permission_tables produces the tables; decide_access looks a command key up in them and
 * returns the scope ids of the grants that fit, plus a pointer to the plugin's global scope.
 * check_open_url finds its scope in the tables itself, while check_http_url is handed one, such as
 * an entry of command_scopes. The checks only read the tables, and a plugin command or URL that
 * matches nothing is refused.
 */
#include "context/permissions.hpp"

#include <fmt/format.h>

namespace quilta::context {
namespace {

// The views point at string literals, which live as long as the program. Filling them from
// temporary strings would leave them dangling.
struct Namespace {
    std::string_view key_prefix;  // "plugin:window|"
    std::vector<std::string_view> commands;
};

// Built once, on the first call, and shared by reference afterwards. Each prefix ends in the bar,
// so plain joining gives the lookup key: "plugin:store|" and "get" become "plugin:store|get".
const std::vector<Namespace>& granted_commands() {
    static const std::vector<Namespace> table = {
        {"plugin:app|", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version", "version"}},
        {"plugin:autostart|", {"disable", "enable", "is_enabled"}},
        {"plugin:deep-link|", {"get_current"}},
        {"plugin:dialog|", {"ask", "confirm", "message", "open", "save"}},
        {"plugin:event|", {"emit", "emit_to", "listen", "unlisten"}},
        {"plugin:image|", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"plugin:menu|", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                          "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
                          "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                          "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
        {"plugin:notification|", {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                                  "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
                                  "register_action_types", "register_listener", "remove_active", "request_permission",
                                  "show"}},
        {"plugin:opener|", {"open_url", "reveal_item_in_dir"}},
        {"plugin:os|", {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}},
        {"plugin:path|", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"plugin:resources|", {"close"}},
        {"plugin:store|", {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload",
                           "reset", "save", "set", "values"}},
        {"plugin:tray|", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                          "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"plugin:updater|", {"check", "download", "download_and_install", "install"}},
        {"plugin:webview|", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"plugin:window|", {"available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
                            "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
                            "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                            "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                            "outer_position", "outer_size", "primary_monitor", "scale_factor", "theme", "title"}},
    };
    return table;
}

// Order of the HTTP default set: each command gets its own scope, numbered from 1.
constexpr std::string_view kHttpCommands[] = {"fetch", "fetch_cancel", "fetch_read_body", "fetch_send"};

// Without a scope, decide_access admits the call but adds no scope id for this grant. The braces
// fill Grant by position, so reordering its fields would break this line.
Grant main_grant(std::optional<std::uint64_t> scope = std::nullopt) {
    return Grant{true, {std::string(kMainWindowLabel)}, {}, scope};
}

// These are views into the parsed text, which must outlive them. An empty port makes
// check_http_url use the scheme's default.
struct ParsedUrl {
    std::string_view scheme, host, port, rest;
};

std::optional<ParsedUrl> parse_url(std::string_view url) {
    auto colon = url.find("://");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    ParsedUrl out;
    out.scheme = url.substr(0, colon);
    auto after = url.substr(colon + 3);
    // The authority is cut off first, so that a colon or an @ later in the path or query is not
    // taken for a port or credentials.
    auto end = after.find_first_of("/?#");
    auto authority = after.substr(0, end);
    out.rest = end == std::string_view::npos ? std::string_view{} : after.substr(end);
    if (authority.find('@') != std::string_view::npos) return std::nullopt;  // no credentials in scoped URLs
    auto close = !authority.empty() && authority[0] == '[' ? authority.find(']') : std::string_view::npos;  // IPv6 literal
    auto pc = authority.rfind(':');
    // Colons inside the brackets belong to the address. In "[::1]" the last colon comes before the
    // bracket, so there is no port; in "[::1]:8080" it comes after, and the port is "8080".
    if (close != std::string_view::npos && (pc == std::string_view::npos || pc < close)) pc = std::string_view::npos;
    if (pc != std::string_view::npos) {
        out.host = authority.substr(0, pc);
        out.port = authority.substr(pc + 1);
    } else {
        out.host = authority;
    }
    if (out.host.empty()) return std::nullopt;
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // The casts matter: std::tolower is undefined for negative values, which a plain char may hold
    // for bytes above 127.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

bool host_matches(std::string_view pattern, std::string_view host) {
    if (pattern.substr(0, 2) == "*.") {
        // The dot stays in the suffix so that only whole labels match. For "*.quilta.dev" the host
        // "api.quilta.dev" matches, "myquilta.dev" does not, and "quilta.dev" is too short, which
        // is why the bare domain needs a pattern of its own.
        auto suffix = pattern.substr(1);  // ".domain"
        return host.size() > suffix.size() && iequals(host.substr(host.size() - suffix.size()), suffix);
    }
    return iequals(pattern, host);
}

}  // namespace

// Matches greedily and backtracks to the latest star only, so it needs neither recursion nor
// allocation. With "a*bc" and "abbc", the star first takes nothing, "b" matches, then "c" fails
// against the second "b"; the star is widened by one character and "bc" matches the end.
bool glob_match(std::string_view p, std::string_view t) {
    std::size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
    while (ti < t.size()) {
        if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
            ++pi;
            ++ti;
        } else if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = ti;
        } else if (star != std::string_view::npos) {
            pi = star + 1;
            ti = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    // The text is used up here, so whatever remains of the pattern after trailing stars is
    // unmatched and means failure.
    return pi == p.size();
}

PermissionTables build_permission_tables(const ScopeHosts& hosts) {
    PermissionTables t;
    for (const auto& ns : granted_commands())
        for (auto c : ns.commands) t.allowed[fmt::format("{}{}", ns.key_prefix, c)].push_back(main_grant());
    Scope http;
    http.allow = {fmt::format("https://*.{}", hosts.development_domain), fmt::format("https://{}", hosts.development_domain),
                  fmt::format("https://*.{}", hosts.service_domain), fmt::format("https://{}", hosts.service_domain),
                  fmt::format("https://{}", hosts.release_host)};
    std::uint64_t id = 1;
    for (auto c : kHttpCommands) {
        // Ids follow the order of kHttpCommands, so "fetch" gets 1 and "fetch_send" gets 4. The id
        // stored here and the one in the grant must agree, or the scope could not be found from
        // the admitted id.
        t.command_scopes[id] = http;
        t.allowed[fmt::format("plugin:http|{}", c)].push_back(main_grant(id));
        ++id;
    }
    // The key is the bare plugin name, the form in which decide_access and check_open_url look it
    // up.
    t.global_scopes["opener"] = Scope{{"mailto:*", "tel:*", "http://*", "https://*"}, {}};
    return t;
}

std::string not_allowed_message(std::string_view key) { return fmt::format("Command {} not allowed by ACL", key); }

Result<Admitted> decide_access(const PermissionTables& tables, std::string_view key, const CallOrigin& origin) {
    // Every grant is local to the main window; the program's own commands get the same gate.
    if (key.substr(0, 7) != "plugin:") {
        if (!origin.own_content || origin.window_label != kMainWindowLabel) return fail(not_allowed_message(key));
        return Admitted{};
    }
    auto it = tables.allowed.find(key);
    Admitted admitted;
    bool any = false;
    if (it != tables.allowed.end()) {
        for (const auto& g : it->second) {
            if (g.local && !origin.own_content) continue;
            bool window_ok = false;
            // One fitting label pattern is enough for the grant.
            for (const auto& p : g.window_labels) window_ok = window_ok || glob_match(p, origin.window_label);
            if (!window_ok) continue;
            any = true;
            // There is no early exit, because every fitting grant may contribute its own scope id.
            if (g.scope_id) admitted.scope_ids.push_back(*g.scope_id);
        }
    }
    if (!any) return fail(not_allowed_message(key));
    // Takes the name between "plugin:" (7 characters) and the bar: in "plugin:opener|open_url" the
    // bar is at 13, so 6 characters are kept, "opener".
    auto plugin = key.substr(7, key.find('|') == std::string_view::npos ? std::string_view::npos : key.find('|') - 7);
    // The pointer refers into the tables, so the result must not outlive them or the removal of
    // that entry.
    if (auto gs = tables.global_scopes.find(plugin); gs != tables.global_scopes.end()) admitted.global_scope = &gs->second;
    return admitted;
}

// The with argument only adds to the refusal text and plays no part in the decision.
VoidResult check_open_url(const PermissionTables& tables, std::string_view url, std::string_view with) {
    auto refused = [&] {
        return fail(fmt::format("Not allowed to open url {}{}", url, with.empty() ? std::string() : fmt::format(" with {}", with)));
    };
    auto it = tables.global_scopes.find(std::string_view("opener"));
    if (it == tables.global_scopes.end()) return refused();
    // Deny patterns run first, so a URL matching both lists is refused.
    for (const auto& d : it->second.deny)
        if (glob_match(d, url)) return refused();
    for (const auto& a : it->second.allow)
        if (glob_match(a, url)) return {};
    return refused();
}

VoidResult check_http_url(const Scope& scope, std::string_view url) {
    auto refused = [&] { return fail(fmt::format("url not allowed on the configured scope: {}", url)); };
    auto u = parse_url(url);
    if (!u) return refused();
    // A pattern without a port stands for the scheme's default port only.
    auto port_of = [](const ParsedUrl& p) -> std::string_view {
        if (!p.port.empty()) return p.port;
        return iequals(p.scheme, "https") ? "443" : iequals(p.scheme, "http") ? "80" : "";
    };
    for (const auto& entry : scope.allow) {
        auto p = parse_url(entry);
        if (!p || !iequals(p->scheme, u->scheme) || port_of(*p) != port_of(*u)) continue;
        if (host_matches(p->host, u->host)) return {};
    }
    return refused();
}

}  // namespace quilta::context
