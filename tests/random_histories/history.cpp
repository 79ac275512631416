/*
 * Turns a history into text and back, and makes new ones: generate_history draws one from a seed,
 * developer_day spells out a fixed one. The generator keeps a predicted tree of both sides, picks
 * a weighted operation, chooses arguments that fit the tree, applies the effect to the tree and
 * appends the step. Items are named by texts such as "W1:Docs/a.txt", the key of the tree and the
 * argument of the steps. The order of the random draws is part of the result, so an added or moved
 * draw changes what a seed yields.
 */
#include "tests/random_histories/history.hpp"

#include <algorithm>
#include <map>
#include <sstream>

#include <fmt/format.h>

namespace quilta::histories {
namespace {

const char* kind_word(StartItem::Kind k) {
    switch (k) {
        case StartItem::Kind::Folder: return "start.folder";
        case StartItem::Kind::File: return "start.file";
        case StartItem::Kind::Note: return "start.note";
    }
    return "?";
}

// Splits on whitespace, so a path or argument that held a space would come back as two tokens.
std::vector<std::string> tokens(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string t; in >> t;) out.push_back(t);
    return out;
}

}  // namespace

// "W2:Docs/a.txt" becomes workspace 2 and "Docs/a.txt", and "W1:" becomes workspace 1 with an
// empty path. Text without a leading W or without a colon gets workspace 0 and is kept whole as
// the path.
ItemPath split_item(const std::string& text) {
    auto colon = text.find(':');
    if (colon == std::string::npos || text.size() < 2 || text[0] != 'W') return {0, text};
    return {std::atoi(text.substr(1, colon - 1).c_str()), text.substr(colon + 1)};
}

std::string item(int ws, const std::string& path) { return fmt::format("W{}:{}", ws, path); }

// "W1:Docs/a.txt" gives "W1:Docs", but "W1:a.txt" has no slash and gives an empty string. The
// generator's rename step tests for that to tell an item at the workspace's top.
std::string parent_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// At a workspace's top the prefix stays: "W1:a.txt" comes back whole. Callers who want the bare
// name pass the path from split_item.
std::string name_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The field order here is what read_history expects: kind, path, a size for everything but
// folders, then the optional word "hydrated".
std::string write_history(const History& h) {
    std::string out = "# a history of the random-history tester: the starting account, then one step per line\n";
    out += fmt::format("seed {}\nworkspaces {}\nfuse {}\n", h.seed, h.workspaces, h.fuse ? 1 : 0);
    for (const auto& i : h.tree) {
        out += kind_word(i.kind);
        out += " " + i.path;
        if (i.kind != StartItem::Kind::Folder) out += fmt::format(" {}", i.size);
        if (i.hydrated) out += " hydrated";
        out += "\n";
    }
    for (const auto& s : h.steps) {
        out += s.op;
        for (const auto& a : s.args) out += " " + a;
        out += "\n";
    }
    return out;
}

// Stops at the first line it can't take and returns none, with the reason and line number in error
// when the caller gave one. Numeric fields go through strtoull, so text that isn't a number reads
// as 0.
std::optional<History> read_history(const std::string& text, std::string* error) {
    History h;
    std::istringstream in(text);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        // Counted before blank lines and "#" lines are skipped, so the number in a message matches
        // the file.
        ++number;
        auto t = tokens(line);
        if (t.empty() || t[0][0] == '#') continue;
        const auto& op = t[0];
        auto bad = [&](const char* why) -> std::optional<History> {
            if (error) *error = fmt::format("line {}: {}: {}", number, why, line);
            return std::nullopt;
        };
        if (op == "seed" || op == "workspaces" || op == "fuse") {
            if (t.size() != 2) return bad("one value expected");
            const auto v = std::strtoull(t[1].c_str(), nullptr, 10);
            if (op == "seed") h.seed = v;
            else if (op == "workspaces") h.workspaces = static_cast<int>(v);
            else h.fuse = v != 0;
        } else if (op.rfind("start.", 0) == 0) {
            StartItem i;
            if (op == "start.folder") i.kind = StartItem::Kind::Folder;
            else if (op == "start.file") i.kind = StartItem::Kind::File;
            else if (op == "start.note") i.kind = StartItem::Kind::Note;
            else return bad("unknown item kind");
            if (t.size() < 2) return bad("the item's path is missing");
            i.path = t[1];
            // The index where "hydrated" may stand: 2 for a folder, 3 for a file or note, whose
            // size comes first.
            std::size_t next = 2;
            if (i.kind != StartItem::Kind::Folder) {
                if (t.size() < 3) return bad("the item's size is missing");
                i.size = std::strtoull(t[2].c_str(), nullptr, 10);
                next = 3;
            }
            i.hydrated = t.size() > next && t[next] == "hydrated";
            h.tree.push_back(i);
        } else if (op.find('.') != std::string::npos || op == "fault" || op == "restart" || op == "kill") {
            // Steps are recognised by form, not by a list of names, and their arguments stay
            // unparsed text. The "start." test has to come before this one, because those words
            // contain a dot too.
            h.steps.push_back({op, {t.begin() + 1, t.end()}});
        } else {
            return bad("unknown line");
        }
    }
    return h;
}

namespace {

// What the generator believes each workspace holds: both sides' steps applied to one tree.
class Predicted {
public:
    using Kind = StartItem::Kind;
    // Shares the caller's generator by reference, so the tree's draws and the history's form one
    // sequence; the generator must outlive this object.
    explicit Predicted(std::mt19937_64& rng) : rng_(rng) {}

    // A sorted map, so the lists made from it have the same order on each run and a drawn index
    // means the same item for the same seed.
    std::map<std::string, Kind> items;  // by item text

    bool has(const std::string& it) const { return items.count(it) > 0; }
    // Workspace 0 stands for all workspaces.
    std::vector<std::string> of(Kind k, int ws = 0) const {
        std::vector<std::string> out;
        for (const auto& [it, kind] : items)
            if (kind == k && (ws == 0 || split_item(it).ws == ws)) out.push_back(it);
        return out;
    }
    // A folder item, or the workspace's top ("W1:").
    std::string folder(int ws) {
        auto fs = of(Kind::Folder, ws);
        if (fs.empty() || chance(25)) return item(ws, "");
        return fs[pick(fs.size())];
    }
    std::optional<std::string> file(bool notes = false) {
        auto fs = of(notes ? Kind::Note : Kind::File);
        if (fs.empty()) return std::nullopt;
        return fs[pick(fs.size())];
    }
    std::optional<std::string> any_folder() {
        auto fs = of(Kind::Folder);
        if (fs.empty()) return std::nullopt;
        return fs[pick(fs.size())];
    }
    // A name not yet under `folder`, mostly a common one so both sides make the same names.
    std::string fresh(const std::string& folder, bool is_folder) {
        static const char* files[] = {"a.txt", "b.txt", "notes.md", "report.pdf", "data.csv", "main.c", "photo.jpg", "README"};
        static const char* folders[] = {"Docs", "src", "build", "Photos", "old", "new"};
        // The first four attempts add a suffix 30 times in 100, later ones without exception, so
        // crowded folders still find a name. With 42 drawn, "report.pdf" becomes "report-42.pdf"
        // and "Docs" becomes "Docs-42".
        for (int attempt = 0; attempt < 50; ++attempt) {
            std::string name = is_folder ? folders[pick(std::size(folders))] : files[pick(std::size(files))];
            if (attempt > 3 || chance(30)) {
                auto dot = name.find('.');
                const auto suffix = fmt::format("-{}", pick(100));
                name = dot == std::string::npos ? name + suffix : name.substr(0, dot) + suffix + name.substr(dot);
            }
            auto it = join(folder, name);
            if (!has(it)) return it;
        }
        return join(folder, fmt::format("n{}", rng_()));
    }
    static std::string join(const std::string& folder, const std::string& name) {
        // The workspace's top already ends in its colon, so "W1:" and "src" make "W1:src" and not
        // "W1:/src".
        return folder.back() == ':' ? folder + name : folder + "/" + name;
    }
    void add(const std::string& it, Kind k) { items[it] = k; }
    void remove_tree(const std::string& it) {
        // The slash in the prefix keeps siblings out: removing "W1:src" takes "W1:src/main.c" but
        // leaves "W1:src-4".
        for (auto i = items.begin(); i != items.end();)
            i = (i->first == it || i->first.rfind(it + "/", 0) == 0) ? items.erase(i) : std::next(i);
    }
    void move_tree(const std::string& from, const std::string& to) {
        // Moved entries wait in a second map, so the loop can't meet them again under their new
        // keys. Moving "W1:src" to "W1:old" turns "W1:src/main.c" into "W1:old" plus "/main.c".
        std::map<std::string, Kind> moved;
        for (auto i = items.begin(); i != items.end();) {
            if (i->first == from || i->first.rfind(from + "/", 0) == 0) {
                moved[to + i->first.substr(from.size())] = i->second;
                i = items.erase(i);
            } else {
                ++i;
            }
        }
        items.merge(moved);
    }
    bool inside(const std::string& a, const std::string& folder) const {
        // A folder counts as inside itself.
        return a == folder || a.rfind(folder + "/", 0) == 0;
    }
    bool empty_folder(const std::string& f) const {
        for (const auto& [it, k] : items)
            if (it.rfind(f + "/", 0) == 0) return false;
        return true;
    }

    // Gives 0 to n - 1. n must be at least 1, since n - 1 wraps round at zero; callers check for
    // empty lists first. The standard leaves the distribution's algorithm to the library, so
    // another standard library may draw a different history from the same seed.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

private:
    std::mt19937_64& rng_;
};

std::uint64_t file_size(Predicted& p) {
    // One file in ten is empty, one has 40 to 239 bytes, one starts at 60 KiB and stays below 360
    // KiB, and the other seven have 40 to 6039 bytes.
    switch (p.pick(10)) {
        case 0: return 0;
        case 1: return 40 + p.pick(200);
        case 2: return 60 * 1024 + p.pick(300 * 1024);
        default: return 40 + p.pick(6000);
    }
}

struct Weighted {
    const char* op;
    int weight;
};

}  // namespace

History generate_history(std::uint64_t seed, std::size_t max_steps) {
    std::mt19937_64 rng(seed);
    Predicted p(rng);
    History h;
    h.seed = seed;
    h.workspaces = p.chance(40) ? 2 : 1;
    // Some histories go through the FUSE mount and the kernel; most through the layer's own front.
    h.fuse = p.chance(10);
    using Kind = StartItem::Kind;

    // The starting account.
    const std::size_t items = 5 + p.pick(36);
    // Limits path length in names, the file's own included. With depth 2, folders are made at the
    // top only and files lie at most one folder down.
    const std::size_t depth = 2 + p.pick(3);
    for (std::size_t i = 0; i < items; ++i) {
        const int ws = 1 + static_cast<int>(p.pick(static_cast<std::size_t>(h.workspaces)));
        std::string folder = p.folder(ws);
        // Counts the folders down to the chosen one: "W1:" is 0, "W1:Docs" is 1, and "W1:Docs/src"
        // is 2 with its one slash.
        const auto levels = static_cast<std::size_t>(std::count(folder.begin(), folder.end(), '/')) + (folder.back() == ':' ? 0 : 1);
        const bool make_folder = levels + 1 < depth && p.chance(30);
        auto it = p.fresh(folder, make_folder);
        StartItem s;
        s.path = it;
        if (make_folder) {
            s.kind = Kind::Folder;
        } else if (p.chance(4)) {
            s.kind = Kind::Note;
            s.path = it.substr(0, it.rfind('.') == std::string::npos ? it.size() : it.rfind('.')) + ".qnote";
            s.size = 20 + p.pick(200);
        } else {
            s.kind = Kind::File;
            s.size = file_size(p);
            s.hydrated = p.chance(35);
        }
        // Changing the extension to ".qnote" can land on a name fresh never checked. A clash is
        // dropped, so the tree may hold fewer than the drawn number of items.
        if (p.has(s.path)) continue;
        p.add(s.path, s.kind);
        h.tree.push_back(s);
    }

    // The steps.
    static const Weighted kOps[] = {
        {"local.create", 5}, {"local.append", 5}, {"local.overwrite", 3}, {"local.truncate", 1}, {"local.save", 3},
        {"local.rename", 3}, {"local.move", 3}, {"local.transfer", 1}, {"local.delete", 3}, {"local.delete_blind", 1},
        {"local.mkdir", 2}, {"local.rmdir", 1}, {"local.rmr", 1}, {"local.open", 1}, {"local.write", 2}, {"local.close", 1},
        {"remote.create", 4}, {"remote.append", 4}, {"remote.overwrite", 3}, {"remote.truncate", 1}, {"remote.rename", 3},
        {"remote.move", 2}, {"remote.transfer", 1}, {"remote.delete", 3}, {"remote.mkdir", 2}, {"remote.rmdir", 1}, {"remote.rmr", 1},
        {"remote.restore", 1}, {"remote.note", 1}, {"remote.note_edit", 1},
        {"engine.cycle", 6}, {"engine.targeted", 2}, {"engine.folder", 3}, {"engine.events", 2}, {"engine.longpoll", 3},
        {"engine.queue", 5}, {"engine.uploads", 5}, {"engine.time", 5}, {"engine.release", 1},
        {"fault", 7}, {"restart", 2}, {"kill", 1},
    };
    int total = 0;
    for (const auto& w : kOps) total += w.weight;
    static const char* kFaults[] = {"5xx", "429", "cut", "reset", "slow", "lost", "omit"};
    static const char* kTargets[] = {"list", "details", "read", "createfolder", "rename", "move", "addfile", "replace",
                                     "delete", "transfer", "session", "chunk", "complete", "events", "activity"};
    static const std::uint64_t kTimes[] = {50, 200, 250, 1000, 5000, 30000, 300000};

    std::vector<std::string> trashed;  // remote deletes a restore may bring back
    std::optional<std::string> writer;  // the file a local writer holds open
    // With max_steps 60 this draws 10 to 60; a limit of 10 or less gives 10. The history can end
    // up to two steps longer, through a step pushed in a pair and the closing "local.close".
    const std::size_t steps = 10 + p.pick(max_steps > 10 ? max_steps - 9 : 1);
    while (h.steps.size() < steps) {
        // Each operation takes as many rolls as its weight. Rolls 0 to 4 give local.create; roll 7
        // leaves 2 after its weight of 5, then goes below zero at local.append. An operation that
        // finds nothing to work on is redrawn by continue, without using up a step.
        int roll = static_cast<int>(p.pick(static_cast<std::size_t>(total)));
        std::string op;
        for (const auto& w : kOps)
            if ((roll -= w.weight) < 0) {
                op = w.op;
                break;
            }
        const bool local = op.rfind("local.", 0) == 0;
        // For a word without a dot, npos + 1 wraps to 0, so "fault" is its own verb.
        const std::string verb = op.substr(op.find('.') + 1);
        const int ws = 1 + static_cast<int>(p.pick(static_cast<std::size_t>(h.workspaces)));
        Step s{op, {}};
        if (op == "local.open" || op == "local.write" || op == "local.close") {
            // One file at most is held open, so a second open is redrawn, as are a write and a
            // close while none is open.
            if (op == "local.open") {
                auto f = p.file();
                if (writer || !f) continue;
                writer = *f;
                s.args = {*f};
            } else {
                if (!writer) continue;
                s.args = {*writer};
                if (op == "local.write") s.args.push_back(std::to_string(1 + p.pick(3000)));
                else writer.reset();
            }
        } else if (verb == "create") {
            auto it = p.fresh(p.folder(ws), false);
            s.args = {it, std::to_string(file_size(p))};
            p.add(it, Kind::File);
        } else if (verb == "append" || verb == "overwrite" || verb == "save" || verb == "truncate") {
            auto f = p.file();
            if (!f) continue;
            s.args = {*f, std::to_string(verb == "truncate" ? p.pick(100) : file_size(p))};
        } else if (verb == "rename" || verb == "move" || verb == "transfer") {
            std::optional<std::string> from = p.chance(70) ? p.file() : p.any_folder();
            if (!from) continue;
            const int from_ws = split_item(*from).ws;
            std::string folder;
            if (verb == "rename") folder = parent_of(*from).empty() ? item(from_ws, "") : item(from_ws, parent_of(split_item(*from).path));
            else if (verb == "move") folder = p.folder(from_ws);
            else {
                if (h.workspaces < 2) continue;
                // The workspaces are 1 and 2, so subtracting from 3 gives the other one.
                folder = p.folder(3 - from_ws);
            }
            // A folder can't go into itself or below itself: "W1:src" to "W1:src/old" is redrawn.
            // The top's colon is cut off only for this comparison.
            if (p.inside(folder.back() == ':' ? folder.substr(0, folder.size() - 1) : folder, *from)) continue;
            // This new name stands if the old one is taken at the destination. That includes a
            // move into the item's present folder, where the item itself holds the name.
            auto to = p.fresh(folder, p.items.at(*from) == Kind::Folder);
            // A move mostly keeps the name; a rename never does.
            if (verb != "rename" && p.chance(70) && !p.has(Predicted::join(folder, name_of(split_item(*from).path))))
                to = Predicted::join(folder, name_of(split_item(*from).path));
            s.args = {*from, to};
            p.move_tree(*from, to);
            // The open file follows a move of itself or of a folder above it, so later write and
            // close steps name its new path.
            if (writer && p.inside(*writer, *from)) writer = to + writer->substr(from->size());
        } else if (verb == "delete" || verb == "delete_blind") {
            auto f = p.file(!local && p.chance(20));
            // The file held open is left alone, so the writer's later steps still have a file in
            // the predicted tree.
            if (!f || (writer && *writer == *f)) continue;
            s.args = {*f};
            p.remove_tree(*f);
            if (!local) trashed.push_back(*f);
        } else if (verb == "mkdir") {
            auto it = p.fresh(p.folder(ws), true);
            s.args = {it};
            p.add(it, Kind::Folder);
        } else if (verb == "rmdir" || verb == "rmr") {
            auto f = p.any_folder();
            if (!f || (verb == "rmdir" && !p.empty_folder(*f)) || (writer && p.inside(*writer, *f))) continue;
            s.args = {*f};
            p.remove_tree(*f);
            if (!local) trashed.push_back(*f);
        } else if (verb == "restore") {
            if (trashed.empty()) continue;
            // The entry stays in trashed and may be drawn again; the predicted tree isn't changed
            // by a restore.
            auto it = trashed[p.pick(trashed.size())];
            s.args = {it};
        } else if (verb == "note") {
            auto it = p.fresh(p.folder(ws), false);
            it = it.substr(0, it.rfind('.') == std::string::npos || it.rfind('.') < it.rfind('/') ? it.size() : it.rfind('.')) + ".qnote";
            if (p.has(it)) continue;
            s.args = {it, std::to_string(20 + p.pick(200))};
            p.add(it, Kind::Note);
        } else if (verb == "note_edit") {
            auto f = p.file(true);
            if (!f) continue;
            s.args = {*f, std::to_string(20 + p.pick(200))};
        } else if (op == "engine.targeted" || op == "engine.longpoll") {
            s.args = {fmt::format("W{}", ws)};
        } else if (op == "engine.folder") {
            s.args = {p.folder(ws)};
        } else if (op == "engine.queue") {
            s.args = {std::to_string(1 + p.pick(4))};
        } else if (op == "engine.time") {
            s.args = {std::to_string(kTimes[p.pick(std::size(kTimes))])};
        } else if (op == "fault") {
            // A listing that lags is drawn twice as often, and half the time the lookups that
            // would tell its missing items from deleted ones fail too.
            const std::string kind = p.chance(12) ? "omit" : kFaults[p.pick(std::size(kFaults))];
            s.args = {kind, kTargets[p.pick(std::size(kTargets))], std::to_string(1 + p.pick(3))};
            if (kind == "429") s.args.push_back(std::to_string(1 + p.pick(30)));
            if (kind == "omit" && p.chance(50)) {
                static const char* kLookupFaults[] = {"5xx", "429", "reset", "cut"};
                const std::string lookup = kLookupFaults[p.pick(std::size(kLookupFaults))];
                // The omit fault goes in first; s then gets a new Step for the lookup fault, which
                // the common push at the end of the loop appends right after it.
                h.steps.push_back(std::move(s));
                s = Step{"fault", {lookup, "details", std::to_string(1 + p.pick(4))}};
                if (lookup == "429") s.args.push_back(std::to_string(1 + p.pick(30)));
            }
        } else if (op == "kill") {
            s.args = {std::to_string(1 + p.pick(12))};
        }
        // Most restarts come once what the user did has been taken in; a few right after.
        if ((op == "restart" || op == "kill") && p.chance(85)) h.steps.push_back({"engine.time", {"1000"}});
        h.steps.push_back(std::move(s));
    }
    // A writer still open when the steps run out is closed here, so each open has its close.
    if (writer) h.steps.push_back({"local.close", {*writer}});
    return h;
}

History developer_day() {
    History h;
    h.seed = 0;
    h.workspaces = 1;
    h.tree = {{StartItem::Kind::Folder, "W1:Shared", 0, false}, {StartItem::Kind::File, "W1:Shared/plan.txt", 4000, true}};
    auto step = [&](std::string op, std::vector<std::string> args = {}) { h.steps.push_back({std::move(op), std::move(args)}); };
    // Programs work while the engine does: the watch takes in what they made every few files.
    int made = 0;
    // The count runs through the whole history and not per burst, so the pauses fall on every
    // tenth local step wherever a burst begins. Steps pushed through step directly aren't counted.
    auto local = [&](std::string op, std::vector<std::string> args) {
        step(std::move(op), std::move(args));
        if (++made % 10 == 0) step("engine.time", {"100"});
    };
    // And between bursts the queue and the pipeline run too.
    auto engine = [&] {
        step("engine.time", {"250"});
        step("engine.queue", {"20"});
        step("engine.uploads");
    };
    const auto file = [](const std::string& dir, int i) { return fmt::format("W1:dev/{}/f{:03}.c", dir, i); };
    // Every third folder lies under src: 4 gives "m04", 5 gives "src/m05". That is why
    // "W1:dev/src" is made before the loop.
    const auto dir_of = [](int d) { return d % 3 == 2 ? fmt::format("src/m{:02}", d) : fmt::format("m{:02}", d); };
    local("local.mkdir", {"W1:dev"});
    local("local.mkdir", {"W1:dev/src"});
    // The clone: 300 files in 30 new folders, some two levels down.
    for (int d = 0; d < 30; ++d) {
        local("local.mkdir", {"W1:dev/" + dir_of(d)});
        // Sizes come from the indices, with no random draw, so each call builds the same history:
        // folder 2, file 3 has 200 + 74 + 303 = 577 bytes.
        for (int i = 0; i < 10; ++i) local("local.create", {file(dir_of(d), i), std::to_string(200 + (d * 37 + i * 101) % 6000)});
        // Runs after folders 9, 19 and 29, so once per hundred files.
        if (d % 10 == 9) engine();
    }
    local("local.create", {"W1:dev/README.md", "2400"});
    local("local.create", {"W1:dev/CMakeLists.txt", "1800"});
    engine();
    // A checkout and straight back: 120 files removed and written again, twice.
    for (int round = 0; round < 2; ++round) {
        for (int d = 0; d < 12; ++d)
            for (int i = 0; i < 10; ++i) {
                local("local.delete_blind", {file(dir_of(d), i)});
                // The same path comes back right after its removal, with a size that depends on
                // the round: folder 1, file 2 has 309 bytes in the first and 362 in the second.
                local("local.create", {file(dir_of(d), i), std::to_string(300 + (round * 53 + d * 7 + i) % 5000)});
            }
        local("local.save", {"W1:dev/README.md", std::to_string(2500 + round)});
        engine();
    }
    // A build's churn in a new folder: taken in, then half removed and some renamed before the
    // folder reaches the service.
    local("local.mkdir", {"W1:dev/build"});
    for (int i = 0; i < 300; ++i) local("local.create", {fmt::format("W1:dev/build/unit-{:03}.o", i), std::to_string(100 + i % 900)});
    step("engine.time", {"300"});
    // Removes the odd numbers 1 to 299. The renames below then take the even ones from 0 to 98,
    // which still exist, leaving 100 ".o" and 50 ".obj" files. No queue or upload step comes
    // before the engine call that follows.
    for (int i = 0; i < 150; ++i) local("local.delete_blind", {fmt::format("W1:dev/build/unit-{:03}.o", 2 * i + 1)});
    for (int i = 0; i < 50; ++i)
        local("local.rename", {fmt::format("W1:dev/build/unit-{:03}.o", 2 * i), fmt::format("W1:dev/build/unit-{:03}.obj", 2 * i)});
    engine();
    // A tree made, then part removed and part moved.
    local("local.mkdir", {"W1:dev/site"});
    for (const char* part : {"content", "pages", "assets"}) {
        local("local.mkdir", {fmt::format("W1:dev/site/{}", part)});
        for (int i = 0; i < 22; ++i) local("local.create", {fmt::format("W1:dev/site/{}/p{:02}.html", part, i), std::to_string(500 + i * 13)});
    }
    // Of the 66 files, the 22 in assets go and the 22 in pages change their path through their
    // folder alone, before the queue has had a step for any of them.
    local("local.rmr", {"W1:dev/site/assets"});
    local("local.rename", {"W1:dev/site/pages", "W1:dev/site/published"});
    engine();
    step("restart");
    // Gives the queue and uploads a turn after the restart, for whatever was left over from before
    // it.
    engine();
    return h;
}

}  // namespace quilta::histories
