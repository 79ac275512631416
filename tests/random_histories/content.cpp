/*
 * Builds bytes that carry their own origin, and reads that origin back from bytes found later.
 * segment writes a header and then filler; object_of and describe parse the same header form, so
 * the three must change together, while digest looks at raw bytes alone.
 */
#include "tests/random_histories/content.hpp"

#include <fmt/format.h>

namespace quilta::histories {

std::string segment(int object, int version, Side side, std::size_t size) {
    std::string out = fmt::format("<<O{}.{}{}>>", object, version, side == Side::Local ? 'L' : 'R');
    std::uint64_t x = static_cast<std::uint64_t>(object) * 1000003u + static_cast<std::uint64_t>(version) * 7919u + 17;
    out.reserve(std::max(size, out.size()));
    // The filler depends on object and version alone, so equal arguments give equal bytes and the
    // two sides differ only in the header. A size below the header's length still yields the whole
    // header.
    while (out.size() < size) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        // Lines of lower-case letters, so a file reads as text in a report.
        out += out.size() % 64 == 63 ? '\n' : static_cast<char>('a' + (x >> 59) % 26);
    }
    return out;
}

std::optional<int> object_of(std::string_view bytes) {
    if (bytes.size() < 4 || bytes.substr(0, 3) != "<<O") return std::nullopt;
    int v = 0;
    std::size_t i = 3;
    for (; i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9'; ++i) v = v * 10 + (bytes[i] - '0');
    if (i == 3 || i >= bytes.size() || bytes[i] != '.') return std::nullopt;
    return v;
}

std::string describe(std::string_view bytes) {
    std::string out;
    for (auto at = bytes.find("<<O"); at != std::string_view::npos; at = bytes.find("<<O", at + 3)) {
        auto end = bytes.find(">>", at);
        // A header cut off before its ">>" ends the scan and is left out.
        if (end == std::string_view::npos) break;
        if (!out.empty()) out += ' ';
        out += std::string(bytes.substr(at + 2, end - at - 2));
    }
    if (out.empty()) out = bytes.empty() ? "(empty)" : "(no header)";
    return fmt::format("{} [{} bytes]", out, bytes.size());
}

std::uint64_t digest(std::string_view bytes) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    return (h ^ bytes.size()) * 1099511628211ull;
}

}  // namespace quilta::histories
