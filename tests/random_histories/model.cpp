/*
 * Keeps a record of what both sides did to each object and judges the two final trees against it.
 * While a history is played, writes, restores, deletes and names are noted in step order; each
 * version holds the digest of its bytes and of the bytes it was built on, and these digests link
 * an object's versions together. At the end judge compares the trees with each other, sorts the
 * service's files by digest and by object, and then asks of each object which versions still had
 * to stand. Step 0 is the starting account, which both sides share.
 */
#include "tests/random_histories/model.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tests/random_histories/history.hpp"

namespace quilta::histories {
namespace {

const char* side_name(Side s) { return s == Side::Local ? "local" : "remote"; }

// For bytes whose last header is "<<O3.2L>>", skipping the two "<" and stopping at ">>" leaves
// "O3.2L". Bytes without a whole header, empty ones among them, give "?".
std::string label_of(std::string_view bytes) {
    // The last header is the version the bytes end with.
    auto at = bytes.rfind("<<O");
    // A missing header passes its npos on to `end`, so the one check below covers both cases.
    auto end = at == std::string_view::npos ? at : bytes.find(">>", at);
    if (end == std::string_view::npos) return "?";
    return std::string(bytes.substr(at + 2, end - at - 2));
}

}  // namespace

std::optional<std::string> conflicted_copy_of(const std::string& name) {
    static const std::string kMark = " (conflicted copy ";
    auto at = name.find(kMark);
    if (at == std::string::npos) return std::nullopt;
    auto close = name.find(')', at);
    if (close == std::string::npos) return std::nullopt;
    // One mark is cut for each call: "a (conflicted copy X) (conflicted copy Y).txt" becomes "a
    // (conflicted copy Y).txt".
    return name.substr(0, at) + name.substr(close + 1);
}

// Calls have to come in step order, since ancestry looks for a version's parent among the earlier
// entries. No base and an empty base differ: the second is stored as the digest of no bytes.
void Model::wrote(std::size_t step, Side side, int object, std::string_view bytes, std::optional<std::string_view> base) {
    std::optional<std::uint64_t> b;
    if (base) b = digest(*base);
    versions_[object].push_back({step, side, digest(bytes), label_of(bytes), b});
}

void Model::restored(std::size_t step, int object, std::string_view bytes) {
    // The base is the version's own digest. So the older version with these bytes is no longer a
    // head, and the delete between the two does not count against the restored one, which has a
    // later step.
    versions_[object].push_back({step, Side::Remote, digest(bytes), label_of(bytes) + " restored", digest(bytes)});
}

void Model::deleted(std::size_t step, Side side, int object, std::optional<std::string_view> base) {
    std::optional<std::uint64_t> b;
    if (base) b = digest(*base);
    deletes_[object].push_back({step, side, b});
}

bool Model::knows(std::string_view bytes) const {
    const auto d = digest(bytes);
    for (const auto& [object, vs] : versions_)
        for (const auto& v : vs)
            if (v.digest == d) return true;
    return false;
}

bool Model::is_head(int object, const Version& v) const {
    // The step has to be strictly later: a restored version has its own digest as base and would
    // otherwise rule itself out.
    for (const auto& w : versions_.at(object))
        if (w.step > v.step && w.base == v.digest) return false;
    return true;
}

// A head nobody built on is kept unless a delete took it: surely when the deleting side saw
// these bytes (or wrote them itself), maybe when the user removed a file whose newer remote
// version the mount may not have shown yet. A remote delete never takes local work it did not see.
Model::Fate Model::fate_of(int object, const Version& v) const {
    auto it = deletes_.find(object);
    if (it == deletes_.end()) return Fate::Required;
    Fate fate = Fate::Required;
    for (const auto& d : it->second) {
        // A delete made before the version was written cannot have taken it.
        if (d.step <= v.step) continue;
        // Local bytes written at step 4 and removed unread by the local side at step 7 are Gone.
        // Remote bytes of step 4 would be Optional under the same delete. Local bytes of step 5
        // stay Required under a remote delete at step 7 that saw an older version.
        if ((d.base && *d.base == v.digest) || (!d.base && d.side == v.side)) return Fate::Gone;
        if (d.side == Side::Local && v.side == Side::Remote) fate = Fate::Optional;
        if (!d.base && d.side == Side::Local) fate = Fate::Optional;
    }
    return fate;
}

// Follows the bases back from `v`. If versions 1 and 2 were both built on 0, the ancestry of 2 is
// {2, 0} and 1 is not in it.
std::set<std::size_t> Model::ancestry(int object, std::size_t v) const {
    const auto& vs = versions_.at(object);
    std::set<std::size_t> out{v};
    for (std::size_t at = v; vs[at].base;) {
        // Versions are kept in the order written: the latest earlier one holding those bytes.
        std::optional<std::size_t> parent;
        for (std::size_t i = at; i-- > 0;)
            if (vs[i].digest == *vs[at].base) {
                parent = i;
                break;
            }
        // The walk ends where the base was not recorded as a version, as with the first write to
        // an empty file.
        if (!parent || !out.insert(*parent).second) break;
        at = *parent;
    }
    return out;
}

bool Model::went_apart(int object, std::size_t v) const {
    const auto& vs = versions_.at(object);
    const auto mine = ancestry(object, v);
    for (std::size_t w = 0; w < vs.size(); ++w) {
        // The starting version is shared by both sides, so it does not count as the other side
        // going its own way.
        if (vs[w].side == vs[v].side || vs[w].step == 0) continue;
        // One version in the other's ancestry means it was built on, in either direction, and that
        // is no split.
        if (mine.count(w) || ancestry(object, w).count(v)) continue;
        return true;
    }
    if (auto d = deletes_.find(object); d != deletes_.end())
        for (const auto& del : d->second)
            if (del.side != vs[v].side && del.base != vs[v].digest) return true;
    return false;
}

// Gives back one finding for each broken rule; an empty list means the history held.
std::vector<Finding> Model::judge(const Tree& service, const Tree& local) const {
    std::vector<Finding> out;
    auto copy_list = [&](const std::vector<std::string>& items) {
        std::string s;
        for (const auto& it : items) s += (s.empty() ? "" : ", ") + it + " " + describe(service.items.at(it).bytes);
        return s;
    };
    auto add = [&](std::string inv, std::string detail) { out.push_back({std::move(inv), std::move(detail)}); };

    // Convergence: the same items, kinds, sizes and bytes on both sides.
    for (const auto& [it, e] : service.items) {
        auto l = local.items.find(it);
        if (l == local.items.end()) add("convergence", fmt::format("{} is at the service only", it));
        else if (l->second.folder != e.folder) add("convergence", fmt::format("{} is a folder on one side only", it));
        else if (!e.folder && l->second.digest != e.digest)
            add("convergence", fmt::format("{} differs: service {}, local {}", it, describe(e.bytes), describe(l->second.bytes)));
    }
    for (const auto& [it, e] : local.items)
        if (!service.items.count(it)) add("convergence", fmt::format("{} is local only ({})", it, e.folder ? "folder" : describe(e.bytes)));

    // Where each version's bytes stand at the service.
    std::map<std::uint64_t, std::vector<std::string>> holders;
    // A file goes into `holders` before its object is looked up, so unknown bytes standing twice
    // are reported as a duplicate as well.
    std::map<int, std::vector<std::string>> of_object;
    for (const auto& [it, e] : service.items) {
        if (e.folder) continue;
        auto name = name_of(split_item(it).path);
        if (auto twin = name.find(" (#"); twin != std::string::npos) name.erase(twin);  // a second item of one name
        if (!names_.count(conflicted_copy_of(name).value_or(name))) add("invented", fmt::format("{}: a name neither side gave", it));
        // Empty files carry no header and name no object. Left in, any two of them would count as
        // duplicates.
        if (e.bytes.empty()) continue;
        holders[e.digest].push_back(it);
        const auto object = object_of(e.bytes);
        if (!object || !versions_.count(*object)) {
            add("invented", fmt::format("{} holds bytes neither side wrote: {}", it, describe(e.bytes)));
            continue;
        }
        of_object[*object].push_back(it);
        const auto& vs = versions_.at(*object);
        if (std::none_of(vs.begin(), vs.end(), [&](const Version& v) { return v.digest == e.digest; }))
            add("invented", fmt::format("{} holds a version neither side wrote: {}", it, describe(e.bytes)));
    }
    for (const auto& [d, where] : holders)
        if (where.size() > 1) {
            std::string list;
            for (const auto& w : where) list += (list.empty() ? "" : ", ") + w;
            add("duplicate", fmt::format("the same bytes stand {} times at the service: {}", where.size(), list));
        }

    for (const auto& [object, vs] : versions_) {
        bool all_gone = true;
        for (const auto& v : vs) {
            // Versions that were built on are not asked for: their content lives on in what
            // followed.
            if (!is_head(object, v)) continue;
            const Fate f = fate_of(object, v);
            if (f != Fate::Gone) all_gone = false;
            // Looked up by digest over the whole service, so a version that was renamed, moved or
            // kept as a conflicted copy is not lost.
            if (f == Fate::Required && !holders.count(v.digest))
                add("lost", fmt::format("O{}: {} written by {} at step {} is nowhere at the service", object, v.label,
                                        side_name(v.side), v.step));
        }
        const auto found = of_object.find(object);
        const std::size_t standing = found == of_object.end() ? 0 : found->second.size();
        // One head that is Required or Optional is reason enough for the object to stand; this is
        // for objects whose heads are all Gone.
        if (all_gone && standing > 0)
            add("resurrected", fmt::format("O{} was deleted by a side that saw it, yet stands at the service as {}", object,
                                           found->second.front()));
        // A conflicted copy only of a version that went on apart from the other side's.
        if (found != of_object.end())
            for (const auto& it : found->second) {
                if (!conflicted_copy_of(name_of(split_item(it).path))) continue;
                const auto d = service.items.at(it).digest;
                // The same bytes can belong to several versions, such as a write and its restore.
                // One that went apart is enough to allow the copy.
                bool apart = false;
                for (std::size_t i = 0; i < vs.size(); ++i)
                    if (vs[i].digest == d && went_apart(object, i)) apart = true;
                if (!apart)
                    add("false conflict", fmt::format("O{}: {} is a conflicted copy of a version the other side never went apart from",
                                                      object, copy_list({it})));
            }
    }
    return out;
}

}  // namespace quilta::histories
