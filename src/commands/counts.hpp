// Counts the window is shown are 32-bit: a larger one shows as the largest, a negative one as 0.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace quilta::commands {

inline std::uint32_t saturate_u32(std::int64_t n) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 0, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace quilta::commands
