// Deep links come from any program on the machine (a second instance's arguments): the link
// parser, the history route, the argument reading and the sign-in's reading of a callback link
// take whatever bytes they are given.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/deep_link.hpp"
#include "authorization/lifecycle_internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quilta;
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto url = app::parse_url(text)) {
        // What the parser writes back is a link it reads the same way.
        const auto href = url->href();
        auto again = app::parse_url(href);
        if (!again || again->href() != href) __builtin_trap();
        if (url->query) (void)app::parse_form_urlencoded(*url->query);
    }
    (void)app::history_route_for(text);
    const std::vector<std::string> argv{"quilta_desktop", text};
    (void)app::redact_argv_for_log(argv);
    (void)app::pick_instance_link(argv);
    (void)app::facility_link_from_argv(argv);
    if (auto parsed = authorization::detail::parse_absolute_url(text)) (void)authorization::detail::parse_form_query(parsed->query);
    (void)authorization::detail::trim_unicode_whitespace(text);
    return 0;
}
