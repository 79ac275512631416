/*
 * Decodes a release manifest into typed records and turns it into an offer for one platform. The
 * outer record is read first, then the entry of the wanted platform, and the version comparison
 * comes last. A manifest with a fault in the parts read is therefore an error even when its
 * version would be no update.
 */
#include "platform/shell/update_manifest.hpp"

#include <map>
#include <string>

#include <fmt/format.h>

#include "json/parse.hpp"
#include "json/record.hpp"
#include "json/time.hpp"

namespace quilta::shell::detail {
namespace {

struct ManifestPlatform {
    std::string url, signature;
    static auto describe() {
        using namespace quilta::json;
        return record("ManifestPlatform", field("url", &ManifestPlatform::url), field("signature", &ManifestPlatform::signature));
    }
};

struct ReleaseManifest {
    std::string version;
    std::optional<std::string> notes, pub_date;
    // Kept as raw JSON and decoded for the wanted platform alone, so a malformed entry for another
    // platform does not spoil the check.
    std::map<std::string, json::Json> platforms;
    static auto describe() {
        using namespace quilta::json;
        return record("ReleaseManifest", field("version", &ReleaseManifest::version), field("notes", &ReleaseManifest::notes),
                      field("pub_date", &ReleaseManifest::pub_date), field("platforms", &ReleaseManifest::platforms));
    }
};

}  // namespace

Error manifest_error(std::string_view cause) { return Error(fmt::format("Failed to read update manifest: {}", cause)); }

Result<std::optional<UpdateOffer>> read_release_manifest(std::string_view body, std::string_view platform,
                                                         const context::SemVer& current, const VersionComparator& comparator) {
    auto manifest = json::decode_text<ReleaseManifest>(body);
    if (!manifest) return tl::unexpected(manifest_error(manifest.error().message));
    // Parsed for the comparison; the offer carries the manifest's own text, which the package's
    // install.json must match later.
    auto version = context::parse_semver(manifest->version);
    if (!version) return tl::unexpected(manifest_error(version.error().message));
    auto entry = manifest->platforms.find(std::string(platform));
    if (entry == manifest->platforms.end()) return tl::unexpected(manifest_error(fmt::format("no package for {}", platform)));
    auto package = json::decode<ManifestPlatform>(entry->second);
    if (!package) return tl::unexpected(manifest_error(fmt::format("platforms.{}: {}", platform, package.error().message)));
    std::optional<UtcTime> date;
    // A missing date is fine, an unreadable one is an error.
    if (manifest->pub_date) {
        date = parse_rfc3339(*manifest->pub_date);
        if (!date) return tl::unexpected(manifest_error(fmt::format("pub_date is not an RFC 3339 time: {}", *manifest->pub_date)));
    }
    // An empty optional is a successful answer, "no update", distinct from an error.
    if (!comparator(current, *version)) return std::optional<UpdateOffer>();
    return std::optional<UpdateOffer>(UpdateOffer{manifest->version, manifest->notes, date, package->url, package->signature});
}

}  // namespace quilta::shell::detail
