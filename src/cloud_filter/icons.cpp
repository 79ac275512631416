/*
 * Finds the folder of shipped icons and copies into the staged folder those whose copy there is
 * missing or different. ensure_icons_present gets the source from bundled_icons_dir, compares each
 * icon by content, and creates the destination only once something needs copying. Nothing is kept
 * between calls, so each run decides afresh from what is on disk. A missing source or a
 * destination that cannot be created ends the run with a warning, while one failed copy does not
 * stop the others.
 */
#include "cloud_filter/icons.hpp"

#include <fstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/private_files.hpp"
#include "context/app_identity.hpp"

namespace quilta::cloud_filter {
namespace {

namespace fs = std::filesystem;

const log::Logger logger("quilta_desktop_lib::cloud_filter::icons");

constexpr int kSearchedFolders = 5;  // the executable's folder and four ancestors

fs::path icons_below(const fs::path& base) { return base / "icons" / "folders"; }

bool existing_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Same length and same bytes; any failure to tell counts as different.
bool same_content(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    auto size_a = fs::file_size(a, ec);
    if (ec) return false;
    // A staged copy that does not exist yet sets ec here, so the icon counts as different and is
    // copied.
    auto size_b = fs::file_size(b, ec);
    if (ec || size_a != size_b) return false;
    std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
    if (!in_a || !in_b) return false;
    std::vector<char> buf_a(64 * 1024), buf_b(64 * 1024);
    std::uintmax_t left = size_a;
    while (left > 0) {
        // The last chunk is shortened to what is left, because a read past the end would fail and
        // report a difference: 150000 bytes go as 65536, 65536 and 18928.
        auto n = static_cast<std::streamsize>(std::min<std::uintmax_t>(left, buf_a.size()));
        if (!in_a.read(buf_a.data(), n) || !in_b.read(buf_b.data(), n)) return false;
        if (!std::equal(buf_a.begin(), buf_a.begin() + n, buf_b.begin())) return false;
        left -= static_cast<std::uintmax_t>(n);
    }
    return true;
}

}  // namespace

std::string icon_file_name(std::string_view base_name) { return fmt::format("{}.ico", base_name); }

IconLocations program_icon_locations() {
    IconLocations where;
    std::error_code ec;
    where.executable = fs::read_symlink("/proc/self/exe", ec);
    // With /usr/bin/app as the executable, the two parent steps give /usr and the folder is
    // /usr/share/{app identifier}. When the link cannot be read both fields stay empty, and
    // bundled_icons_dir returns none.
    if (!ec) where.resource_dir = where.executable.parent_path().parent_path() / "share" / std::string(context::kAppIdentifier);
    return where;
}

fs::path staged_icons_dir() { return base::resolve_app_data_path({"icons"}); }

std::optional<fs::path> bundled_icons_dir(const IconLocations& where) {
    if (where.resource_dir) {
        auto candidate = icons_below(*where.resource_dir);
        if (existing_dir(candidate)) return candidate;
    }
    if (where.executable.empty()) return std::nullopt;
    fs::path folder = where.executable.parent_path();
    // For /w/build/bin/app this tries /w/build/bin, /w/build, /w and /, where the parent equals
    // the folder itself and the loop ends before its fifth turn.
    for (int i = 0; i < kSearchedFolders && !folder.empty(); ++i) {
        auto candidate = icons_below(folder);
        if (existing_dir(candidate)) {
            logger.info("bundled_icons_dir: using dev fallback", {{"path", candidate.string()}});
            return candidate;
        }
        auto parent = folder.parent_path();
        if (parent == folder) break;  // reached the file system root
        folder = parent;
    }
    return std::nullopt;
}

void ensure_icons_present(const IconLocations& where) {
    auto source = bundled_icons_dir(where);
    if (!source) {
        logger.warn("ensure_icons_present: could not locate bundled icons directory");
        return;
    }
    const fs::path dest = staged_icons_dir();
    std::vector<std::string> stale;
    for (auto base : kIconBaseNames) {
        auto name = icon_file_name(base);
        if (!same_content(*source / name, dest / name)) stale.push_back(std::move(name));
    }
    if (stale.empty()) return;

    if (auto made = base::make_private_folder(dest); !made) {
        logger.warn("ensure_icons_present: create dir failed", {{"error", made.error().message}, {"path", dest.string()}});
        return;
    }
    std::size_t copied = 0;
    for (const auto& name : stale) {
        const fs::path from = *source / name;
        if (auto staged = base::copy_to_private_file(from, dest / name); !staged) {
            logger.warn("ensure_icons_present: copy failed", {{"error", staged.error().message}, {"from", from.string()}});
            continue;
        }
        ++copied;
    }
    logger.info("ensure_icons_present: staged folder icons",
                {{"copied", copied}, {"stale", stale.size()}, {"dest", dest.string()}});
}

}  // namespace quilta::cloud_filter
