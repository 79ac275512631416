/*
 * Assembles the application context from compiled-in constants and the given assets, failing only
 * if the version can't be parsed.
 */
#include "context/app_config.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "context/app_identity.hpp"

namespace quilta::context {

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
    // "0.6.1" gives 0, 6 and 1; a malformed version fails the whole context.
    auto version = parse_semver(kVersion);
    if (!version) return tl::unexpected(version.error());
    ctx.package.version = *version;
    ctx.permissions = build_permission_tables(ScopeHosts{"quilta.com", "quilta.dev", std::string(kReleaseHost)});
    // Only the address is kept, so the asset set must outlive the context.
    ctx.assets = &assets;
    ctx.default_window_icon = embedded_window_icon();
    return ctx;
}

}  // namespace quilta::context
