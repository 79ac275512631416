// Digest of a local file's content, named the way the service names its hash algorithms.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "runtime/runtime.hpp"

namespace quilta::state {

// A digest made as the bytes go past, under an algorithm named as for `hash_local_file`.
class ContentDigest {
public:
    // None for an algorithm this build does not know.
    static std::optional<ContentDigest> named(std::string_view algorithm);
    void update(std::string_view bytes);
    // The lowercase hex digest of every byte so far; the digest is spent afterwards.
    std::string hex();
    // The length of that text; a text of another length is no digest of this algorithm.
    std::size_t hex_length() const;

    struct Context;

private:
    explicit ContentDigest(std::shared_ptr<Context> context) : context_(std::move(context)) {}
    std::shared_ptr<Context> context_;
};

// The lowercase hex digest of the whole file under "md5", "sha1", "sha256" or "sha384" (any
// ASCII case). Errors: "open: {}", "unsupported hash algorithm: {}" (the name as given),
// "read: {}". Blocking: streams the file through a fixed 8 KiB buffer; run it on the blocking
// pool from a task.
tl::expected<std::string, std::string> hash_local_file(const std::filesystem::path& path, std::string_view algorithm);

// The same on the blocking pool, for callers on a runtime worker.
rt::Task<tl::expected<std::string, std::string>> hash_local_file_blocking(std::filesystem::path path, std::string algorithm);

}  // namespace quilta::state
