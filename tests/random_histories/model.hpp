// What each side did, and what must hold once the engine has had a quiet period. The model keeps
// the versions each side wrote with the bytes that side saw before writing (its base), the deletes
// with what the deleting side saw, and the names both sides gave; it judges the two trees found at
// the end against that record alone, never against the engine's own rows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/random_histories/content.hpp"

namespace quilta::histories {

// One side's tree at the end: "W1:Docs/a.txt" -> what stands there.
struct Tree {
    struct Entry {
        bool folder = false;
        std::uint64_t size = 0;
        std::uint64_t digest = 0;
        std::string bytes;  // the file's bytes (files only)
    };
    std::map<std::string, Entry> items;
};

struct Finding {
    std::string invariant;  // "convergence", "lost", "resurrected", "invented", "duplicate", "false conflict", ...
    std::string detail;
};

class Model {
public:
    int new_object() { return next_object_++; }
    int next_version(int object) { return ++last_version_[object]; }

    // `base`: the bytes the writer saw of the file before this write (none for a new file).
    void wrote(std::size_t step, Side side, int object, std::string_view bytes, std::optional<std::string_view> base);
    // The item's bytes are back at the service as they were (a restore from the trash).
    void restored(std::size_t step, int object, std::string_view bytes);
    // `base`: what the deleting side saw; none for a delete made without looking (rm of a file
    // never read, rm -r of a folder).
    void deleted(std::size_t step, Side side, int object, std::optional<std::string_view> base);
    // A name some side gave a file or a folder (made, renamed or moved to).
    void named(const std::string& name) { names_.insert(name); }
    // Whether some side wrote exactly these bytes (what a read of a file may show).
    bool knows(std::string_view bytes) const;

    std::vector<Finding> judge(const Tree& service, const Tree& local) const;

private:
    struct Version {
        std::size_t step;
        Side side;
        std::uint64_t digest;
        std::string label;  // "O3.2L"
        std::optional<std::uint64_t> base;
    };
    struct Delete {
        std::size_t step;
        Side side;
        std::optional<std::uint64_t> base;
    };
    enum class Fate { Required, Optional, Gone };
    Fate fate_of(int object, const Version& v) const;
    bool is_head(int object, const Version& v) const;
    // The versions `v` was built on, by index into the object's versions, itself included.
    std::set<std::size_t> ancestry(int object, std::size_t v) const;
    // Whether the other side made a version or a delete of the object that was not built on `v`
    // and that `v` was not built on: the two went on apart, and a conflicted copy of `v` may be kept.
    bool went_apart(int object, std::size_t v) const;

    int next_object_ = 1;
    std::map<int, int> last_version_;
    std::map<int, std::vector<Version>> versions_;
    std::map<int, std::vector<Delete>> deletes_;
    std::set<std::string> names_;
};

// The stem a conflicted copy was named from ("a (conflicted copy 2027-01-01 101010).txt" -> "a.txt"),
// none for any other name.
std::optional<std::string> conflicted_copy_of(const std::string& name);

}  // namespace quilta::histories
