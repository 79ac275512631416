// The embedded front end: every file of its build output, Brotli-compressed, under the URL path
// the page uses for it. The window's scheme handler answers every request from here; nothing is
// read from disk at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quilta::context {

struct AssetEntry {
    std::string_view key;  // "/index.html"
    const std::uint8_t* data;  // Brotli stream
    std::size_t size;
};

struct AssetSet {
    std::span<const AssetEntry> table;          // sorted by key, byte order
    std::span<const std::string_view> script_hashes;  // "'sha256-...'" per .js entry
};

// The compiled-in set (generated at build time from the front end's build folder).
const AssetSet& embedded_assets();

struct Asset {
    std::string key;
    std::vector<std::uint8_t> bytes;
    std::string_view content_type;
};

// The raw entry for an exact key, or null.
const AssetEntry* find_asset(const AssetSet& set, std::string_view key);
// Request path -> the entry that answers it: the path itself, then with ".html", then with
// "/index.html", then "/index.html" (client-side routes get the entry page).
const AssetEntry* resolve_asset(const AssetSet& set, std::string_view request_path);
// Resolves and decompresses into a fresh buffer; nullopt only when nothing (not even the entry
// page) is there or the entry is corrupt.
std::optional<Asset> load_asset(const AssetSet& set, std::string_view request_path);
std::string_view content_type_for(std::string_view key);

// Brotli helpers shared with the build-time packer.
std::optional<std::vector<std::uint8_t>> brotli_decompress(const std::uint8_t* data, std::size_t size);

}  // namespace quilta::context
