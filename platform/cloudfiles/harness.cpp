/*
 * Drives a sync root's core with absolute paths, standing in for a mounted file system. An
 * instance comes from attach, which pairs the layer with the core of the root it resolved. From
 * then on a call turns its paths into root-relative ones through rel, returns early with that
 * error if one lies outside, and otherwise gives back the core's own result. The caller held by
 * the instance goes along with the operations that take one. open_writer and close_writer do more
 * than forward: they belong together as a pair around the writes of one open file.
 */
#include "platform/cloudfiles/harness.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

namespace quilta::cf {

// resolve yields a core and the path relative to its root. Only an empty relative path means that
// `root` is the sync root itself; a folder below one resolves too but is refused as an invalid
// argument.
CfResult<HarnessFront> HarnessFront::attach(std::shared_ptr<Layer> layer, const std::filesystem::path& root) {
    auto r = layer->resolve(root);
    if (!r) return tl::unexpected(r.error());
    if (!r->second.empty()) return cf_fail(hr::kInvalidArg, fmt::format("{} is not a sync root", root.string()));
    return HarnessFront(std::move(layer), r->first);
}

// A path the core can't make relative becomes EXDEV, with no call made on the item.
FrontResult<std::string> HarnessFront::rel(const std::filesystem::path& path) const {
    auto r = core_->relative(path);
    if (!r) return tl::unexpected(FrontError{EXDEV, 0, fmt::format("{} is outside the sync root", path.string())});
    return *r;
}

// Each operation only maps its paths and hands over to the core.
#define QUILTA_REL(var, path)            \
    auto var = rel(path);                \
    if (!var) return tl::unexpected(var.error())

FrontResult<std::vector<Entry>> HarnessFront::list(const std::filesystem::path& dir) {
    QUILTA_REL(r, dir);
    return core_->list(*r, caller_);
}
FrontResult<Entry> HarnessFront::lookup(const std::filesystem::path& path) {
    QUILTA_REL(r, path);
    return core_->lookup(*r, caller_);
}
FrontResult<Entry> HarnessFront::stat(const std::filesystem::path& path) {
    QUILTA_REL(r, path);
    return core_->stat(*r);
}
FrontResult<std::string> HarnessFront::read(const std::filesystem::path& path, std::int64_t offset, std::int64_t length) {
    QUILTA_REL(r, path);
    return core_->read(*r, offset, length, caller_);
}
// The length comes from a stat made just before, so a file that grows between the two calls is
// read only up to its earlier size.
FrontResult<std::string> HarnessFront::read_all(const std::filesystem::path& path) {
    QUILTA_REL(r, path);
    auto e = core_->stat(*r);
    if (!e) return tl::unexpected(e.error());
    return core_->read(*r, 0, e->size, caller_);
}
FrontVoid HarnessFront::cancel(const std::filesystem::path& path, std::uint32_t flags) {
    QUILTA_REL(r, path);
    return core_->cancel_fetch(*r, flags);
}
FrontVoid HarnessFront::cancel_listing(const std::filesystem::path& dir, std::uint32_t flags) {
    QUILTA_REL(r, dir);
    return core_->cancel_listing(*r, flags);
}
FrontVoid HarnessFront::remove(const std::filesystem::path& path) {
    QUILTA_REL(r, path);
    return core_->remove(*r, caller_);
}
FrontVoid HarnessFront::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Both paths are mapped before the core is asked, so a bad `to` fails with nothing renamed.
    QUILTA_REL(a, from);
    QUILTA_REL(b, to);
    return core_->rename(*a, *b, caller_);
}
FrontVoid HarnessFront::dehydrate(const std::filesystem::path& path) {
    QUILTA_REL(r, path);
    return core_->dehydrate(*r, caller_);
}
FrontVoid HarnessFront::open(const std::filesystem::path& path, bool truncate) {
    QUILTA_REL(r, path);
    return core_->open(*r, truncate, caller_);
}
FrontVoid HarnessFront::close(const std::filesystem::path& path, bool deleted) {
    QUILTA_REL(r, path);
    return core_->close(*r, deleted, caller_);
}
// The writer is registered under the backing file's inode, not its path, and only once the core
// has accepted the open.
FrontVoid HarnessFront::open_writer(const std::filesystem::path& path) {
    QUILTA_REL(r, path);
    if (auto o = core_->open(*r, false, caller_); !o) return o;
    struct stat st{};
    if (lstat_at(core_->store().at(*r), &st) != 0) return tl::unexpected(FrontError{errno, 0, "stat " + path.string()});
    core_->file_opened(st.st_ino, true, false);
    return {};
}
FrontVoid HarnessFront::close_writer(const std::filesystem::path& path) {
    QUILTA_REL(r, path);
    struct stat st{};
    if (lstat_at(core_->store().at(*r), &st) != 0) return tl::unexpected(FrontError{errno, 0, "stat " + path.string()});
    // The answer is taken before the core's close but reported after it, so a failed close returns
    // its error and reports no change.
    const bool wrote = core_->file_closed(st.st_ino, true);
    if (auto c = core_->close(*r, false, caller_); !c) return c;
    if (wrote) core_->report_change(watch::EventKind::Access, watch::ModifyKind::Any, *r);
    return {};
}
FrontVoid HarnessFront::write(const std::filesystem::path& path, std::int64_t offset, std::string_view data) {
    QUILTA_REL(r, path);
    return core_->write(*r, offset, data, caller_);
}
FrontVoid HarnessFront::truncate(const std::filesystem::path& path, std::int64_t size) {
    QUILTA_REL(r, path);
    return core_->truncate(*r, size, caller_);
}
FrontVoid HarnessFront::set_times(const std::filesystem::path& path, std::optional<struct timespec> mtime,
                                  std::optional<FileTime> creation_time) {
    QUILTA_REL(r, path);
    return core_->set_times(*r, mtime, creation_time, caller_);
}
FrontVoid HarnessFront::create_file(const std::filesystem::path& path, std::string_view data) {
    QUILTA_REL(r, path);
    return core_->create_file(*r, data, caller_);
}
FrontVoid HarnessFront::make_directory(const std::filesystem::path& path) {
    QUILTA_REL(r, path);
    return core_->make_directory(*r, caller_);
}

#undef QUILTA_REL

}  // namespace quilta::cf
