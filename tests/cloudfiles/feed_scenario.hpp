// The same sequence of user operations made through either front, with the change feed's events
// collected per step, so the fronts can be compared with each other and with what the watch
// consumer expects. Paths in the results are relative to the root, with the front's own folder
// name replaced by "X".
#pragma once

#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/watch/watch.hpp"
#include "tests/cloudfiles/fixture.hpp"

namespace quilta::cf::testing {

// One user operation each; they return 0 or the errno.
class FeedOps {
public:
    virtual ~FeedOps() = default;
    virtual int make_directory(const std::string& path) = 0;
    virtual int create(const std::string& path, const std::string& data) = 0;  // a new file, then its content
    virtual int write(const std::string& path, std::int64_t offset, const std::string& data) = 0;
    virtual int truncate(const std::string& path, std::int64_t size) = 0;
    virtual int set_mtime(const std::string& path, struct timespec mtime) = 0;
    virtual int rename(const std::string& from, const std::string& to) = 0;
    virtual int remove(const std::string& path) = 0;
    virtual std::string read_all(const std::string& path) = 0;
};

class HarnessOps : public FeedOps {
public:
    explicit HarnessOps(HarnessFront& front) : front_(front) {}
    int make_directory(const std::string& path) override { return code(front_.make_directory(path)); }
    int create(const std::string& path, const std::string& data) override { return code(front_.create_file(path, data)); }
    int write(const std::string& path, std::int64_t offset, const std::string& data) override {
        return code(front_.write(path, offset, data));
    }
    int truncate(const std::string& path, std::int64_t size) override { return code(front_.truncate(path, size)); }
    int set_mtime(const std::string& path, struct timespec mtime) override { return code(front_.set_times(path, mtime)); }
    int rename(const std::string& from, const std::string& to) override { return code(front_.rename(from, to)); }
    int remove(const std::string& path) override { return code(front_.remove(path)); }
    std::string read_all(const std::string& path) override {
        auto r = front_.read_all(path);
        return r ? *r : "<" + r.error().message + ">";
    }

private:
    static int code(const FrontVoid& r) { return r ? 0 : r.error().errnum; }
    HarnessFront& front_;
};

// What one step reported: kind, sub-kind and the normalised paths.
struct FeedEvent {
    watch::EventKind kind;
    watch::ModifyKind modify;
    std::vector<std::string> paths;
    bool operator==(const FeedEvent&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const FeedEvent& e) {
    os << "{" << static_cast<int>(e.kind) << "/" << static_cast<int>(e.modify);
    for (auto& p : e.paths) os << " " << p;
    return os << "}";
}
using FeedSteps = std::vector<std::pair<std::string, std::vector<FeedEvent>>>;

// Collects what a change feed reports.
class FeedLog {
public:
    watch::Callback callback() {
        return [this](Result<watch::Event> e) {
            std::lock_guard lock(mu_);
            if (e) events_.push_back(std::move(*e));
            else errors_.push_back(e.error().message);
        };
    }
    // The events since the last call, paths relative to `root` with `tag` at their start (as a
    // whole first component, or before "." or "-") replaced by "X"; repeats in a row (a copy may
    // arrive in several writes) fold into one. A writer's close (Access), which only the mount
    // knows of and which the kernel hands over after close() returned, is left out unless asked.
    std::vector<FeedEvent> take(const std::string& root, const std::string& tag, bool with_closes = false) {
        std::lock_guard lock(mu_);
        std::vector<FeedEvent> out;
        for (auto& e : events_) {
            if (e.kind == watch::EventKind::Access && !with_closes) continue;
            FeedEvent f{e.kind, e.modify, {}};
            for (auto& p : e.paths) f.paths.push_back(normalise(p, root, tag));
            if (out.empty() || !(out.back() == f)) out.push_back(std::move(f));
        }
        events_.clear();
        return out;
    }
    std::vector<std::string> errors() {
        std::lock_guard lock(mu_);
        return errors_;
    }

private:
    static std::string normalise(const std::string& path, const std::string& root, const std::string& tag) {
        if (path.rfind(root + "/", 0) != 0) return "<outside the root: " + path + ">";
        auto rel = path.substr(root.size() + 1);
        if (rel.rfind(tag, 0) == 0 && (rel.size() == tag.size() || std::string_view("/.-").find(rel[tag.size()]) != std::string_view::npos))
            return "X" + rel.substr(tag.size());
        return rel;
    }
    std::mutex mu_;
    std::vector<watch::Event> events_;
    std::vector<std::string> errors_;
};

// Runs the operations in the folder `tag` below the root (made by the first step) and on the
// placeholder "`tag`.bin" in the root, which the root's listing must already hold with the
// content "cloud content". The layer's own work in between goes through the layer's calls.
inline FeedSteps run_feed_scenario(FeedOps& ops, FeedLog& log, const std::filesystem::path& root,
                                   const std::filesystem::path& outside, const std::string& tag) {
    const std::string r = root.string();
    const std::string d = r + "/" + tag;
    const std::string ph = r + "/" + tag + ".bin";
    FeedSteps steps;
    auto step = [&](const std::string& name, int rc, int want = 0) {
        EXPECT_EQ(rc, want) << name << ": " << std::strerror(rc);
        steps.emplace_back(name, log.take(r, tag));
    };
    (void)log.take(r, tag);
    step("mkdir", ops.make_directory(d));
    step("create", ops.create(d + "/new.txt", "abc"));
    step("write", ops.write(d + "/new.txt", 1, "XY"));
    step("truncate", ops.truncate(d + "/new.txt", 2));
    step("set mtime", ops.set_mtime(d + "/new.txt", {1700000000, 0}));
    // A move in from elsewhere is another file system's item: refused, then copied.
    step("move in", ops.rename(outside.string(), d + "/in.txt"), EXDEV);
    step("copy in", ops.create(d + "/in.txt", "moved"));
    step("copy in a folder", ops.make_directory(d + "/sub") + ops.create(d + "/sub/f.txt", "1"));
    step("rename", ops.rename(d + "/new.txt", d + "/renamed.txt"));
    step("delete", ops.remove(d + "/renamed.txt"));

    EXPECT_EQ(ops.read_all(ph), "cloud content");
    step("hydrate", 0);
    {
        auto h = CfOpenFileWithOplock(ph, open_flags::kExclusive | open_flags::kWriteAccess);
        EXPECT_TRUE(h) << h.error().text();
        FsMetadata meta;
        meta.file_size = 13;
        meta.last_write_time = 133000000000000000;
        auto u = h ? CfUpdatePlaceholder(*h, &meta, bytes("wsfile:" + tag + "2"), {}, update_flags::kMarkInSync)
                   : CfVoid{};
        EXPECT_TRUE(u) << u.error().text();
        if (h) CfCloseHandle(*h);
        auto a = SetFileAttributesW(ph, attributes::kHidden);
        EXPECT_TRUE(a) << a.error().text();
    }
    step("layer updates the placeholder", 0);
    step("rename the placeholder", ops.rename(ph, r + "/" + tag + "-moved.bin"));
    step("delete the placeholder", ops.remove(r + "/" + tag + "-moved.bin"));
    return steps;
}

// What the watch consumer must see for the scenario.
inline FeedSteps expected_feed_steps() {
    using K = watch::EventKind;
    using M = watch::ModifyKind;
    auto e = [](K k, M m, std::vector<std::string> p) { return FeedEvent{k, m, std::move(p)}; };
    return {
        {"mkdir", {e(K::Create, M::Any, {"X"})}},
        {"create", {e(K::Create, M::Any, {"X/new.txt"}), e(K::Modify, M::Data, {"X/new.txt"})}},
        {"write", {e(K::Modify, M::Data, {"X/new.txt"})}},
        {"truncate", {e(K::Modify, M::Data, {"X/new.txt"})}},
        {"set mtime", {e(K::Modify, M::Metadata, {"X/new.txt"})}},
        {"move in", {}},
        {"copy in", {e(K::Create, M::Any, {"X/in.txt"}), e(K::Modify, M::Data, {"X/in.txt"})}},
        {"copy in a folder",
         {e(K::Create, M::Any, {"X/sub"}), e(K::Create, M::Any, {"X/sub/f.txt"}), e(K::Modify, M::Data, {"X/sub/f.txt"})}},
        {"rename", {e(K::Modify, M::Name, {"X/new.txt", "X/renamed.txt"})}},
        {"delete", {e(K::Remove, M::Any, {"X/renamed.txt"})}},
        {"hydrate", {}},
        {"layer updates the placeholder", {}},
        {"rename the placeholder", {e(K::Modify, M::Name, {"X.bin", "X-moved.bin"})}},
        {"delete the placeholder", {e(K::Remove, M::Any, {"X-moved.bin"})}},
    };
}

}  // namespace quilta::cf::testing
