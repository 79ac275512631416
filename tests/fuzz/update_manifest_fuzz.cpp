// A release manifest is whatever the release host (or anyone between) answers: it is read before
// any signature is checked.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/shell/update_manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quilta;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const auto current = *context::parse_semver("0.6.1");
    const shell::VersionComparator newer = [](const context::SemVer& a, const context::SemVer& b) {
        return context::compare_semver(a, b) < 0;
    };
    (void)shell::detail::read_release_manifest(text, "linux-x86_64", current, newer);
    (void)context::parse_semver(text);
    return 0;
}
