/*
 * Turns a download's kind, id, hash and name into a flat cache file name, and takes such names
 * apart again to decide what may be deleted. Both directions rest on one cleaning step: the id,
 * hash and extension are sanitised, and the hash and extension also lose "_" and ".", so the
 * underscores around the id and the last dot stay findable. A download grows under the partial
 * path, is resumed by whole chunks, and takes the cache name only once its size matches. The
 * deleting loops use error codes and skip what they cannot remove.
 */
#include "quilta/storage/download_cache.hpp"

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <locale.h>
#include <system_error>

#include "base/log.hpp"
#include "quilta/storage/download.hpp"

namespace quilta::storage {
namespace fs = std::filesystem;

namespace {

const log::Logger& cache_log() {
    static const log::Logger l("quilta_desktop_lib::storage::download_cache");
    return l;
}

// Decodes one UTF-8 code point at `i`; none (and one byte consumed) for an invalid sequence.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length: 0xC3 shifted right by 5 is 6, so two
    // bytes; a stray continuation byte such as 0x80 matches no pattern and gives 0.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) { ++i; return std::nullopt; }
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c >> 6) != 0x2) { ++i; return std::nullopt; }
        cp = (cp << 6) | (c & 0x3F);
    }
    // Smallest code point each length may carry, indexed by length. It rejects overlong forms:
    // 0xC0 0xAF decodes to 0x2F, below 0x80, and would otherwise pass as a slash.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++i; return std::nullopt; }
    i += len;
    return cp;
}

bool is_unicode_alnum(char32_t cp) {
    if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    // Created once and kept for the life of the process, so the result does not depend on the
    // global locale. If it cannot be created, every non-ASCII character counts as not alphanumeric
    // and is dropped from names.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return utf8 != static_cast<locale_t>(0) && iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

// A component read back from a name must not hold the separators that the reading relies on.
std::string without(std::string text, std::string_view separators) {
    for (auto& c : text)
        if (separators.find(c) != std::string_view::npos) c = '-';
    return text;
}

std::optional<std::uint64_t> regular_file_size(const fs::path& path) {
    std::error_code ec;
    // The link itself is examined, not its target, so a symlink in the folder counts as no file.
    auto st = fs::symlink_status(path, ec);
    if (ec || !fs::is_regular_file(st)) return std::nullopt;
    auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    return size;
}

}  // namespace

std::string_view cache_kind_word(CacheKind kind) { return kind == CacheKind::Workspace ? "wsfile" : "shfile"; }

std::string sanitize_cache_component(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t start = i;
        auto cp = next_code_point(text, i);
        if (!cp) continue;
        // Copies the original bytes rather than re-encoding the code point, so kept characters
        // stay byte for byte the same.
        if (*cp == '-' || *cp == '.' || *cp == '_' || is_unicode_alnum(*cp)) out.append(text.substr(start, i - start));
    }
    return out;
}

std::optional<std::string> cache_file_name(CacheKind kind, std::string_view file_id, std::string_view hash,
                                           std::string_view file_name) {
    // remove_stale_versions must clean the hash and id in exactly this way, or its comparison with
    // parsed names would miss or wrongly match files.
    std::string clean_hash = without(sanitize_cache_component(hash), "_.");
    std::string clean_id = sanitize_cache_component(file_id);
    if (clean_hash.empty() || clean_id.empty()) return std::nullopt;
    std::string name = std::string(cache_kind_word(kind)) + "_" + clean_id + "_" + clean_hash;
    // Only the last extension counts: "a.tar.gz" gives ".gz", and ".profile" gives none. A lone
    // trailing dot has size 1 and is skipped below.
    std::string ext = fs::path(std::string(file_name)).extension().string();
    if (ext.size() > 1) {
        std::string clean_ext = without(sanitize_cache_component(ext.substr(1)), "_.");
        if (!clean_ext.empty()) name += "." + clean_ext;
    }
    return name;
}

std::optional<ParsedCacheName> parse_cache_name(std::string_view name) {
    ParsedCacheName parsed;
    // The suffix has to go first, as its own dot would be read as the start of an extension. For
    // example "wsfile_a_b_h1.txt~.part" leaves "wsfile_a_b_h1.txt", which gives id "a_b", hash
    // "h1" and extension "txt".
    if (name.ends_with(kPartialSuffix)) {
        name.remove_suffix(kPartialSuffix.size());
        parsed.partial = true;
    }
    auto first = name.find('_');
    if (first == std::string_view::npos) return std::nullopt;
    auto word = name.substr(0, first);
    if (word == cache_kind_word(CacheKind::Workspace)) parsed.kind = CacheKind::Workspace;
    else if (word == cache_kind_word(CacheKind::Share)) parsed.kind = CacheKind::Share;
    else return std::nullopt;
    // The kind and the hash hold no underscore, so whatever lies between the first and the last
    // one is the id, inner underscores included.
    auto last = name.rfind('_');
    if (last == first) return std::nullopt;
    parsed.file_id = std::string(name.substr(first + 1, last - first - 1));
    auto tail = name.substr(last + 1);
    auto dot = tail.find('.');
    parsed.hash = std::string(tail.substr(0, dot));
    if (dot != std::string_view::npos) parsed.extension = std::string(tail.substr(dot + 1));
    if (parsed.file_id.empty() || parsed.hash.empty() || parsed.extension.find('.') != std::string::npos ||
        (dot != std::string_view::npos && parsed.extension.empty()))
        return std::nullopt;
    return parsed;
}

fs::path partial_path(const fs::path& cache_path) {
    fs::path part = cache_path;
    part += kPartialSuffix;
    return part;
}

bool SweepGate::try_begin(std::chrono::system_clock::time_point now) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    // The time is recorded when a sweep begins, so the interval runs from start to start, and a
    // sweep that fails early still uses up its turn.
    if (last_ && (now < *last_ || now - *last_ < kSweepInterval)) return false;
    last_ = now;
    return true;
}

void sweep_old_cache_files(const fs::path& folder, std::chrono::system_clock::time_point now) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        // A separate error code for each entry lets one unreadable file be skipped, while an error
        // in stepping through the folder ends the sweep.
        std::error_code entry_ec;
        auto st = it->symlink_status(entry_ec);
        if (entry_ec || !fs::is_regular_file(st)) continue;
        auto written = it->last_write_time(entry_ec);
        if (entry_ec) continue;
        auto written_sys = std::chrono::file_clock::to_sys(written);
        // Without the clamp a file stamped in the future would get a negative age. A file exactly
        // 3600 s old is still kept.
        auto age = written_sys > now ? std::chrono::system_clock::duration::zero() : now - written_sys;
        if (age <= kCacheMaxAge) continue;
        cache_log().debug("Removing old cache file", {{"file", it->path().filename().string()}});
        fs::remove(it->path(), entry_ec);
    }
}

void remove_stale_versions(const fs::path& folder, CacheKind kind, std::string_view file_id, std::string_view hash) {
    std::string clean_hash = without(sanitize_cache_component(hash), "_.");
    std::string clean_id = sanitize_cache_component(file_id);
    if (clean_hash.empty() || clean_id.empty()) return;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        std::string name = it->path().filename().string();
        auto parsed = parse_cache_name(name);
        // Parsed names hold cleaned parts, so they are compared with the cleaned arguments.
        // Entries with the same hash stay, including a partial file that can still be resumed.
        if (!parsed || parsed->kind != kind || parsed->file_id != clean_id || parsed->hash == clean_hash) continue;
        cache_log().debug("Removing stale cache file", {{"file", name}});
        std::error_code entry_ec;
        fs::remove(it->path(), entry_ec);
    }
}

bool check_cached_file(const fs::path& path, std::uint64_t expected_size) {
    auto size = regular_file_size(path);
    // Nothing is deleted here: a missing path, a directory or a symlink simply counts as not
    // cached.
    if (!size) return false;
    if (*size == expected_size) return true;
    cache_log().warn("Cached file size mismatch, removing",
                  {{"path", path.string()}, {"expected_size", expected_size}, {"actual_size", *size}});
    std::error_code ec;
    fs::remove(path, ec);
    return false;
}

std::uint64_t resume_chunk(std::uint64_t partial_length, std::uint64_t file_size, bool streamed) {
    if (streamed) return 0;
    // Rounds up without adding to file_size first, which could overflow near the maximum. If
    // kChunkSize were 100, a 250-byte file would have 3 chunks and a 130-byte partial would
    // restart at chunk 1; a full 250-byte partial gives 2, so the short last chunk is fetched
    // again.
    std::uint64_t chunks = file_size / kChunkSize + (file_size % kChunkSize != 0 ? 1 : 0);
    return std::min(partial_length / kChunkSize, chunks);
}

VoidResult publish_partial(const fs::path& part, const fs::path& cache_path, std::uint64_t expected_size) {
    std::error_code ec;
    auto size = fs::file_size(part, ec);
    // When the size cannot be read the partial file is left alone; only a wrong size or a failed
    // rename deletes it.
    if (ec) return fail("Stat .part before publish failed: " + ec.message());
    if (size != expected_size) {
        fs::remove(part, ec);
        return fail("Downloaded " + std::to_string(size) + " bytes but expected " + std::to_string(expected_size) +
                    "; discarding .part");
    }
    fs::rename(part, cache_path, ec);
    if (ec) {
        // The message is taken before the cleanup, because remove overwrites ec.
        std::string text = ec.message();
        fs::remove(part, ec);
        return fail("Rename .part -> final failed: " + text);
    }
    cache_log().info("Download complete", {{"path", cache_path.string()}});
    return {};
}

}  // namespace quilta::storage
