// A history: a starting account and the steps played against it. Each step is an operation name
// and its arguments, written one per line, so a history reads as a short script and a file of one
// replays exactly. Items are named "W1:Docs/a.txt": the workspace, then the path inside it.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quilta::histories {

struct Step {
    std::string op;  // "local.append", "remote.rename", "engine.cycle", "fault", "restart", ...
    std::vector<std::string> args;
    bool operator==(const Step&) const = default;
};

// One item of the starting account, at the service before the first cycle.
struct StartItem {
    enum class Kind { Folder, File, Note };
    Kind kind = Kind::File;
    std::string path;  // "W1:Docs/a.txt"
    std::uint64_t size = 0;
    bool hydrated = false;  // read once after the first cycle
    bool operator==(const StartItem&) const = default;
};

struct History {
    std::uint64_t seed = 0;
    int workspaces = 1;
    bool fuse = false;  // local steps through the FUSE mount instead of the layer's own front
    std::vector<StartItem> tree;
    std::vector<Step> steps;
    bool operator==(const History&) const = default;
};

// The text form, and back; a line that does not read is named in the error.
std::string write_history(const History& h);
std::optional<History> read_history(const std::string& text, std::string* error = nullptr);

// "W1:Docs/a.txt" -> {1, "Docs/a.txt"}; the workspace 0 when the text names none.
struct ItemPath {
    int ws = 0;
    std::string path;
};
ItemPath split_item(const std::string& item);
std::string item(int ws, const std::string& path);
std::string parent_of(const std::string& path);  // "" at the top
std::string name_of(const std::string& path);

// A random history of the seed: one or two workspaces, 5 to 40 items two to four levels deep,
// 10 to `max_steps` steps whose targets come from one predicted tree, so both sides collide.
History generate_history(std::uint64_t seed, std::size_t max_steps = 200);

// A developer's day in a new folder of the workspace, as scripted steps: a clone's burst of files
// in new folders, a checkout that removes and writes many of them again and back, renames of new
// files in a new folder, a tree made then part removed and part moved, and a build's churn (300
// files made, 150 removed, 50 renamed), with the engine running between the bursts.
History developer_day();

}  // namespace quilta::histories
