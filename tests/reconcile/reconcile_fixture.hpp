// The placeholder fixture (harness root as the default sync root, real database, recording
// provider) with an account of one organisation and two joined workspaces, and operations shown
// as short texts relative to the root.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

#include "cloud_filter/placeholder_ops.hpp"
#include "tests/placeholders/placeholders_fixture.hpp"

namespace quilta::sync::testing {

namespace fs = std::filesystem;
namespace cfo = cloud_filter;

class ReconcileTest : public placeholders::testing::PlaceholdersTest {
protected:
    void SetUp() override {
        PlaceholdersTest::SetUp();
        org("o1", "Acme", "acme");
        workspace("w1", "Design", "acme");
        workspace("w2", "Ops", "acme");
    }
    std::string rel(const fs::path& p) const {
        auto r = p.lexically_relative(root).generic_string();
        return r == "." ? "" : r;
    }
    // "add Acme/Design ws:w1", "rename Acme/Old > Acme/New org:o1", "delete Acme/Gone".
    std::vector<std::string> describe(const std::vector<cfo::PlaceholderOp>& ops) const {
        std::vector<std::string> out;
        for (const auto& op : ops) {
            if (const auto* a = std::get_if<cfo::AddOp>(&op))
                out.push_back(fmt::format("add {} {}", rel(a->parent_path / a->metadata.name), a->identifier));
            else if (const auto* r = std::get_if<cfo::RenameOp>(&op))
                out.push_back(fmt::format("rename {} > {} {}", rel(r->old_path), rel(r->new_path), r->identifier));
            else if (const auto* d = std::get_if<cfo::DeleteOp>(&op))
                out.push_back(fmt::format("delete {}", rel(d->path)));
            else
                out.push_back("update " + rel(std::get<cfo::UpdateOp>(op).path));
        }
        return out;
    }
    void plain_dir(const std::string& r) { fs::create_directories(b(r)); }
    // Everything below the root goes; the root keeps its own state.
    void clear_root() {
        for (const auto& e : fs::directory_iterator(b(""))) fs::remove_all(e.path());
    }
    // The skeleton of the account: organisation, both workspaces and the shared folder.
    void skeleton() {
        dir_placeholder("", "Acme", "org:o1");
        dir_placeholder("Acme", "Design", "ws:w1");
        dir_placeholder("Acme", "Ops", "ws:w2");
        dir_placeholder("", "Shared with me", "shares");
    }
    std::uint64_t field(std::string_view message, const std::string& name, std::size_t index = 0) {
        auto lines = lines_of(message);
        if (lines.size() <= index) return 999;
        return lines[index].value(name, std::uint64_t{999});
    }
};

}  // namespace quilta::sync::testing
