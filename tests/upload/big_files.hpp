// Large test files: random bytes from a seed, and their digest as the system's sha384sum gives it.
#pragma once

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace quilta::upload::testing {

inline std::string sha384sum(const std::string& path) {
    std::string out;
    FILE* p = ::popen(("sha384sum '" + path + "'").c_str(), "r");
    if (!p) return out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    ::pclose(p);
    return out.substr(0, out.find(' '));
}

inline void write_random(const std::string& path, std::uint64_t bytes, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    for (std::uint64_t done = 0; done < bytes; done += block.size() * 8) {
        for (auto& v : block) v = rng();
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(std::min<std::uint64_t>(bytes - done, block.size() * 8)));
    }
}

}  // namespace quilta::upload::testing
