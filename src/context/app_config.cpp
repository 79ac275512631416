#include "context/app_config.hpp"

#include <charconv>

#include <fmt/format.h>

#include "context/app_identity.hpp"

namespace quilta::context {
namespace {

bool parse_number(std::string_view s, unsigned& out) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    auto bad = [&] { return fail(fmt::format("invalid semantic version: {}", text)); };
    auto rest = text;
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        v.build = std::string(rest.substr(plus + 1));
        rest = rest.substr(0, plus);
        if (v.build.empty()) return bad();
    }
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(rest.substr(dash + 1));
        rest = rest.substr(0, dash);
        if (v.pre.empty()) return bad();
    }
    auto d1 = rest.find('.');
    auto d2 = d1 == std::string_view::npos ? d1 : rest.find('.', d1 + 1);
    if (d2 == std::string_view::npos || rest.find('.', d2 + 1) != std::string_view::npos) return bad();
    if (!parse_number(rest.substr(0, d1), v.major) || !parse_number(rest.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
        !parse_number(rest.substr(d2 + 1), v.patch))
        return bad();
    return v;
}

Result<AppContext> generate_app_context(const AssetSet& assets) {
    AppContext ctx;
    ctx.config.product_name = std::string(kProductName);
    ctx.config.version = std::string(kVersion);
    ctx.config.identifier = std::string(kAppIdentifier);
    WindowSettings main;
    main.title = ctx.config.product_name;
    ctx.config.windows.push_back(main);
    ctx.config.plugins = nlohmann::json::object();
    ctx.config.plugins["deep-link"] = {{"desktop", {{"schemes", {std::string(kDeepLinkScheme)}}}}};
    ctx.config.plugins["updater"] = {
        {"endpoints", {fmt::format("https://{}/desktop/{{{{target}}}}-{{{{arch}}}}.json", kReleaseHost)}},
        {"pubkey", std::string(kUpdaterPubkey)}};
    auto version = parse_semver(kVersion);
    if (!version) return tl::unexpected(version.error());
    ctx.package.version = *version;
    ctx.permissions = build_permission_tables(ScopeHosts{"quilta.com", "quilta.dev", std::string(kReleaseHost)});
    ctx.assets = &assets;
    ctx.default_window_icon = embedded_window_icon();
    return ctx;
}

}  // namespace quilta::context
