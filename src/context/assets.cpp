/*
 * Answers a request path from the embedded table: the path is reduced to a key, candidates are
 * looked up by binary search, and the entry found is decompressed into a buffer the caller owns.
 */
#include "context/assets.hpp"

#include <algorithm>

#include <brotli/decode.h>

namespace quilta::context {

const AssetEntry* find_asset(const AssetSet& set, std::string_view key) {
    // Relies on the table being sorted by key. lower_bound gives the first key not below the
    // wanted one, hence the equality check.
    auto it = std::lower_bound(set.table.begin(), set.table.end(), key,
                               [](const AssetEntry& e, std::string_view k) { return e.key < k; });
    return it != set.table.end() && it->key == key ? &*it : nullptr;
}

const AssetEntry* resolve_asset(const AssetSet& set, std::string_view path) {
    // The query goes first, so that a slash before it counts as trailing: "/settings/?tab=1"
    // becomes "settings", then tries "/settings", "/settings.html", "/settings/index.html" and
    // "/index.html".
    if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string key = "/" + std::string(path.empty() ? "index.html" : path);
    for (const auto& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")})
        if (auto* e = find_asset(set, candidate)) return e;
    return nullptr;
}

std::string_view content_type_for(std::string_view key) {
    auto ends = [&](std::string_view s) { return key.size() >= s.size() && key.substr(key.size() - s.size()) == s; };
    if (ends(".html")) return "text/html";
    if (ends(".js")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".json")) return "application/json";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".woff2")) return "font/woff2";
    return "application/octet-stream";
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(const std::uint8_t* data, std::size_t size) {
    auto* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::vector<std::uint8_t> out;
    std::uint8_t buffer[16384];
    std::size_t in_left = size;
    const std::uint8_t* in = data;
    BrotliDecoderResult r;
    // Each pass drains up to 16 KiB. Truncated data ends the loop asking for more input, which
    // counts as failure, so partial output is never returned.
    do {
        std::size_t out_left = sizeof(buffer);
        std::uint8_t* next = buffer;
        r = BrotliDecoderDecompressStream(state, &in_left, &in, &out_left, &next, nullptr);
        out.insert(out.end(), buffer, next);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(state);
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

std::optional<Asset> load_asset(const AssetSet& set, std::string_view path) {
    const auto* e = resolve_asset(set, path);
    if (!e) return std::nullopt;
    auto bytes = brotli_decompress(e->data, e->size);
    if (!bytes) return std::nullopt;
    // The type follows the entry found, not the request: "/settings" answered by "/settings.html"
    // is text/html.
    return Asset{std::string(e->key), std::move(*bytes), content_type_for(e->key)};
}

}  // namespace quilta::context
