#include "bugsnag/payload.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <random>

#include <fmt/format.h>

#include "json/messages.hpp"
#include "json/parse.hpp"
#include "json/time.hpp"

namespace quilta::bugsnag {
namespace {

template <class T>
json::Decoded<T> parse_strictly(std::string_view text) {
    auto value = json::parse_strict(text);
    if (!value) return tl::unexpected(std::move(value.error()));
    return json::decode<T>(*value);
}

void fill_random(std::array<unsigned char, 16>& bytes) {
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // No kernel source (very old kernels): still distinct ids, which is all a report needs.
            std::random_device device;
            for (auto& b : bytes) b = static_cast<unsigned char>(device());
            return;
        }
    }
}

}  // namespace

std::string serialize(const Payload& payload) { return json::write_compact_lossy(json::encode(payload)); }
std::string serialize(const PendingReport& report) { return json::write_compact_lossy(json::encode(report)); }

json::Decoded<Payload> parse_payload(std::string_view text) { return parse_strictly<Payload>(text); }
json::Decoded<PendingReport> parse_pending_report(std::string_view text) { return parse_strictly<PendingReport>(text); }

std::string new_uuid_v4() {
    std::array<unsigned char, 16> b{};
    fill_random(b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                       b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

std::string report_time(std::chrono::system_clock::time_point t) { return format_rfc3339(t); }

}  // namespace quilta::bugsnag
