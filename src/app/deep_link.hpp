// Deep links ("quilta://callback", "quilta://history") and the second instance's arguments.
// The URL parser follows the WHATWG URL rules for non-special schemes, which is all the program's
// own scheme needs: an opaque host, a path of segments, a query and a fragment, each
// percent-encoded by its set; queries are read as application/x-www-form-urlencoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/application.hpp"
#include "runtime/error.hpp"

namespace quilta::app {

// A parsed URL of a non-special scheme. Texts are in their written (percent-encoded) form.
struct Url {
    std::string scheme;                 // lower case
    std::optional<std::string> host;    // none: no authority ("scheme:path")
    std::string username, password;
    std::optional<std::uint16_t> port;
    std::vector<std::string> path;      // segments; unused when the path is opaque
    std::optional<std::string> opaque_path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // The path as written back: "/a/b", "" for no segments, or the opaque path.
    std::string path_text() const;
    // The whole URL as the parser writes it back.
    std::string href() const;
};

// Errors name what was wrong: "relative URL without a base", "invalid port number",
// "invalid domain character", "special scheme not supported".
Result<Url> parse_url(std::string_view input);

// application/x-www-form-urlencoded parsing: "+" is a space, escapes decoded, invalid UTF-8
// replaced by U+FFFD; empty pieces skipped.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

// Percent-encodes every byte outside A-Z a-z 0-9 "-" "." "_" "~", so the result is inert in any
// part of a URL.
std::string percent_encode_component(std::string_view text);

inline constexpr std::string_view kCallbackPrefix = "quilta://callback";
inline constexpr std::string_view kHistoryPrefix = "quilta://history";

// The in-app route for a history link, or the reason there is none. The values from the query
// are percent-encoded again before they go into the route, so a link cannot add parameters.
struct HistoryRoute {
    std::string path;
};
struct HistoryLinkProblem {
    enum class Kind { Unparsable, MissingLocalId } kind;
    std::string error;  // the parser's error for Unparsable
};
std::variant<HistoryRoute, HistoryLinkProblem> history_route_for(std::string_view link);

// The argument list as it may be logged: the query and fragment of every callback link (which
// carry the one-time sign-in code) replaced by "[redacted]".
std::vector<std::string> redact_argv_for_log(const std::vector<std::string>& argv);

// Which link, if any, a second instance's arguments (program path first) carry: the first
// callback link, else the first history link.
struct InstanceLink {
    enum class Kind { None, Callback, History } kind = Kind::None;
    std::string link;
};
InstanceLink pick_instance_link(const std::vector<std::string>& argv);

// The link a second instance hands to the deep-link facility: exactly one argument after the
// program path that parses as a URL of the scheme "quilta". The facility records it and tells
// the front end ("deep-link://new-url"); the program routes it through handle_new_instance only.
std::optional<std::string> facility_link_from_argv(const std::vector<std::string>& argv);

// What the running instance does with a second instance's arguments: the deep-link facility's
// part (record the link, tell the front end with "deep-link://new-url") and then
// handle_new_instance. The facility's event is not fed back to handle_open_url_event, so each
// link is acted upon once.
void route_second_instance(const Application& app, const std::vector<std::string>& argv, const std::string& cwd);

// Handlers. handle_new_instance and handle_history_deep_link run on the main thread;
// handle_oauth_callback_link runs as a detached task on the application's executor.
void handle_new_instance(const Application& app, const std::vector<std::string>& argv, const std::string& cwd);
void handle_open_url_event(const Application& app, const std::vector<std::string>& links);
rt::Task<void> handle_oauth_callback_link(Application app, std::string link);
void handle_history_deep_link(const Application& app, std::string_view link);

// The deep-link facility's state on this platform: the last link a second instance brought.
void record_current_deep_link(std::string link);
std::optional<std::string> current_deep_link();

}  // namespace quilta::app
