#include "base/uuid.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <random>

#include <fmt/format.h>

namespace quilta::base {
namespace {

void fill_random(std::array<unsigned char, 16>& bytes) {
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // No kernel source (very old kernels): still distinct ids.
            std::random_device device;
            for (auto& b : bytes) b = static_cast<unsigned char>(device());
            return;
        }
    }
}

}  // namespace

std::string random_uuid_v4() {
    std::array<unsigned char, 16> b{};
    fill_random(b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                       b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

}  // namespace quilta::base
