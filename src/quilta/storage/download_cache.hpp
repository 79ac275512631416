// The file-system side of the download cache: naming cache files, reading a name back, keeping
// the folder small and publishing a finished partial file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace quilta::storage {

enum class CacheKind { Workspace, Share };

// "wsfile" or "shfile".
std::string_view cache_kind_word(CacheKind kind);

// Keeps Unicode letters and numbers and "-", "." and "_"; drops everything else (and bytes that
// are not valid UTF-8).
std::string sanitize_cache_component(std::string_view text);

// The name "{kind}_{id}_{hash}{.ext}", or none when the sanitised hash is empty: without a hash
// the name cannot tell versions apart, so such a file must bypass the cache. The hash and the
// extension carry no "_" (and the hash no ".") so that a name reads back unambiguously; the id
// keeps them.
std::optional<std::string> cache_file_name(CacheKind kind, std::string_view file_id, std::string_view hash,
                                           std::string_view file_name);

struct ParsedCacheName {
    CacheKind kind = CacheKind::Workspace;
    std::string file_id;    // sanitised form, as in the name
    std::string hash;       // sanitised form, as in the name
    std::string extension;  // without the dot, of the cache file
    bool partial = false;   // the partial file of that cache file
    bool operator==(const ParsedCacheName&) const = default;
};

// Reads a cache or partial file name back; none for any other name.
std::optional<ParsedCacheName> parse_cache_name(std::string_view name);

// Appended to a cache file's name to name its partial file. No cache name carries "~", so a
// partial file never takes the name of a cache file (a file named "x.part") nor the partial file
// of another cache file (the same version under another extension).
inline constexpr std::string_view kPartialSuffix = "~.part";

// The cache path followed by kPartialSuffix.
std::filesystem::path partial_path(const std::filesystem::path& cache_path);

inline constexpr std::chrono::seconds kCacheMaxAge{3600};

inline constexpr std::chrono::seconds kSweepInterval{600};

// Lets a sweep run at most once every 600 s per process. Only tried, never waited for: a sweep
// already being decided elsewhere is skipped. A clock that went backwards skips the sweep.
class SweepGate {
public:
    bool try_begin(std::chrono::system_clock::time_point now);

private:
    std::mutex mutex_;
    std::optional<std::chrono::system_clock::time_point> last_;
};

// Deletes plain files last written more than an hour before `now`; a time in the future counts
// as age 0. Failures are ignored: the sweep never fails a download.
void sweep_old_cache_files(const std::filesystem::path& folder, std::chrono::system_clock::time_point now);

// Deletes the cache and partial files of other versions of one file: entries whose parsed kind
// and id equal the given ones exactly and whose hash differs. Does nothing for an empty hash.
void remove_stale_versions(const std::filesystem::path& folder, CacheKind kind, std::string_view file_id,
                           std::string_view hash);

// True when a file of exactly `expected_size` bytes is at `path`; a file of another size is
// deleted (logged) and gives false.
bool check_cached_file(const std::filesystem::path& path, std::uint64_t expected_size);

// The chunk a download restarts from, given the partial file's length: 0 when the bytes also go
// to a sink (it must see them all), else the whole chunks already on disk, at most the chunk count.
std::uint64_t resume_chunk(std::uint64_t partial_length, std::uint64_t file_size, bool streamed);

// Renames the partial file to the cache path when its size is exactly `expected_size`; otherwise,
// or when the rename fails, deletes the partial file and fails.
VoidResult publish_partial(const std::filesystem::path& part, const std::filesystem::path& cache_path,
                           std::uint64_t expected_size);

}  // namespace quilta::storage
