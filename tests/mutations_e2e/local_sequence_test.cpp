// `mkdir -p A/B && mv A C && rm -r C/B`, recorded the way the mount's change handling records
// it (new folder rows with their creations, the rename of a folder the service may not know
// yet, the delete of one it may know), with the processor's turns and its calls to the fake
// service landing between any two of the steps: the service ends with C alone.
#include "db/transaction.hpp"
#include "mutations/enqueue.hpp"
#include "mutations/temp_id.hpp"
#include "tests/mutations_e2e/processor_fixture.hpp"

namespace quilta::mutations::testing {
namespace {

class LocalSequenceTest : public ProcessorTest {
protected:
    void in_transaction(const std::function<VoidResult(db::DbConnection&)>& body) {
        auto c = conn();
        auto done = db::run_immediate_transaction(c, body);
        ASSERT_TRUE(done) << done.error().message;
    }
    std::optional<std::string> server_id(db::DbConnection& c, const std::string& folder) {
        auto row = db::lookup_row(c, "SELECT server_folder_id FROM workspace_folders WHERE folder_id = ?", {folder},
                                  [](SQLite::Statement& s) { return db::RowReader(s).opt_text(); });
        return row && *row ? **row : std::nullopt;
    }
    void mkdir(const std::string& temp, const std::string& parent, const std::string& parent_payload, const std::string& name) {
        folder(temp, parent, std::nullopt, name);
        in_transaction([&](db::DbConnection& c) {
            return enqueue_mutation(c, "mkdir", "workspace", "W1", "folder", temp,
                                    MutationPayload{MutationPayload::Mkdir{parent_payload, name, temp}}, wall->wall_now());
        });
    }
    void rename(const std::string& temp, const std::string& from, const std::string& to) {
        in_transaction([&](db::DbConnection& c) -> VoidResult {
            (void)db::exec_changes(c, "UPDATE workspace_folders SET name = ? WHERE folder_id = ?", {to, temp});
            const auto server = server_id(c, temp);
            if (!server) {
                auto rewritten = update_pending_mkdir_payload(c, temp, to, std::nullopt, wall->wall_now());
                if (!rewritten) return tl::unexpected(rewritten.error());
                if (*rewritten) return {};
            }
            return enqueue_rename_or_move_mutation(c, "rename", "workspace", "W1", "folder", server.value_or(temp),
                                                   MutationPayload{MutationPayload::Rename{from, to}}, wall->wall_now());
        });
    }
    void remove(const std::string& temp) {
        std::vector<std::filesystem::path> staged;
        in_transaction([&](db::DbConnection& c) -> VoidResult {
            if (const auto server = server_id(c, temp)) {
                if (auto queued = enqueue_delete_mutation(c, "workspace", "W1", "folder", *server, wall->wall_now()); !queued)
                    return queued;
            } else {
                staged = cancel_pending_mkdir_for_deleted_folder(c, temp, wall->wall_now());
            }
            auto gone = db::exec_changes(c, "DELETE FROM workspace_folders WHERE folder_id = ?", {temp});
            if (!gone) return tl::unexpected(gone.error());
            return {};
        });
    }
};

TEST_F(LocalSequenceTest, MakeMoveAndRemoveLeaveTheServiceWithTheRenamedFolderAloneAtAnyTiming) {
    const std::vector<std::function<void()>> steps = {
        [&] { mkdir("temp_A", "W1", "root", "A"); },
        [&] { mkdir("temp_B", "temp_A", "temp_A", "B"); },
        [&] { rename("temp_A", "A", "C"); },
        [&] { remove("temp_B"); },
    };
    // `start` hook points of the processor (a claim, an answer) pass before the steps begin to
    // land at hook points; between turns the next step lands too.
    for (int start = 0; start <= 10; ++start) {
        exec("DELETE FROM mutation_jobs; DELETE FROM workspace_folders; DELETE FROM transfer_history");
        {
            std::lock_guard lock(storage->mutex);
            storage->containers.erase("workspace/W1");
            storage->container("workspace", "W1");
        }
        fake->clear_requests();
        std::size_t next = 0;
        int points = 0;
        processor->config.at = [&](std::string_view, const MutationJob&) {
            if (points++ >= start && next < steps.size()) steps[next++]();
        };
        steps[next++]();
        for (int turns = 0; turns < 40 && next < steps.size(); ++turns) {
            wall->advance(301s);
            turn();
            if (next < steps.size()) steps[next++]();
        }
        settle();
        EXPECT_EQ(remote(), std::vector<std::string>{"folder:C:root"}) << "start " << start;
        EXPECT_EQ(one("SELECT COUNT(*) FROM mutation_jobs WHERE status_category NOT IN ('pushed')"), "0") << "start " << start;
    }
}

}  // namespace
}  // namespace quilta::mutations::testing
