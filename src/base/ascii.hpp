// ASCII case folding for the protocol's own words (hash names, log levels, extensions): names a
// user gave are compared as bytes, never folded here.
#pragma once

#include <string>
#include <string_view>

namespace quilta::base {

inline std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace quilta::base
