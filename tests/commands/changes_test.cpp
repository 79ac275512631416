// Local changes the service refused for good: listed newest failure first with what they were
// and why, and sent again from a fresh retry budget where that makes sense.
#include "tests/commands/commands_world.hpp"

namespace quilta::commands::testing {
namespace {

// Seeds mutation_jobs by SQL in the temporary database, then drives the list and retry commands
// through the dispatcher and checks the reply text, the stored row and the emitted events. The
// helper returns the id of the row it has just added, and the test uses these ids both in the
// expected listing and in the retry calls. The successful retry changes a row that the last
// listing counts, so the order of the calls matters.
class ChangeCommandsTest : public CommandsWorld {
protected:
    // A job row of W1 whose last change is `updated` seconds after kStart.
    int mutation_job(const std::string& type, const std::string& node_type, const std::string& payload,
                     const std::string& state_json, const std::string& category, int updated, int retries = 0) {
        const auto stamp = db::rfc3339(kStart + std::chrono::seconds(updated));
        sql(fmt::format("INSERT INTO mutation_jobs (mutation_type, container_type, container_id, node_type, node_id, "
                        "payload_json, state_json, status_category, retry_count, created_at, updated_at) VALUES "
                        "({}, 'workspace', 'W1', {}, 'N1', {}, {}, {}, {}, 'c', {})",
                        q(type), q(node_type), q(payload), q(state_json), q(category), retries, q(stamp)));
        return static_cast<int>(scalar("SELECT MAX(id) FROM mutation_jobs"));
    }
};

TEST_F(ChangeCommandsTest, FailedChangesAreListedNewestFirstWithTheirReasonsAndRetriedWhereThatMakesSense) {
    const int rename = mutation_job("rename", "file", R"({"Rename":{"old_name":"x","new_name":"y"}})",
                                    R"({"Failed":{"reason":"API error 1: Not allowed"}})", "failed", 20, 4);
    const int mkdir = mutation_job("mkdir", "folder", R"({"Mkdir":{"parent_id":"root","name":"New","temp_id":"temp_n"}})",
                                   R"({"Failed":{"reason":"Max retries exceeded: busy"}})", "failed", 10);
    // With stamp 30 this job would head the list if pending work were not filtered out; the
    // expected total stays 2.
    const int active = mutation_job("delete", "file", R"({"Delete":{"history_id":null}})", "\"Pending\"", "active", 30);
    auto r = call("list_failed_mutations", {{"limit", 10}, {"offset", 0}});
    ASSERT_TRUE(r.ok) << r.text;
    const auto stamp = [](int s) { return db::rfc3339(kStart + std::chrono::seconds(s)); };
    // Comparing the whole text also pins key order and spacing. The shown name is taken from the
    // payload, for the rename its new_name "y".
    EXPECT_EQ(r.text,
              fmt::format(R"({{"total":2,"offset":0,"entries":[)"
                          R"({{"id":{},"mutation_type":"rename","node_type":"file","name":"y","error_reason":"API error 1: Not allowed","created_at":"c","updated_at":"{}","workspace_id":"W1","share_id":null,"retryable":true}},)"
                          R"({{"id":{},"mutation_type":"mkdir","node_type":"folder","name":"New","error_reason":"Max retries exceeded: busy","created_at":"c","updated_at":"{}","workspace_id":"W1","share_id":null,"retryable":false}}]}})",
                          rename, stamp(20), mkdir, stamp(10)));

    // One job failed but is not retryable, the other has not failed; both get the same refusal.
    for (int id : {mkdir, active}) {
        auto refused = call("retry_mutation", {{"jobId", id}});
        ASSERT_FALSE(refused.ok) << id;
        EXPECT_EQ(refused.error(), fmt::format("No failed change with id {} that can be sent again", id));
    }
    EXPECT_TRUE(events().empty());
    auto retried = call("retry_mutation", {{"jobId", rename}});
    ASSERT_TRUE(retried.ok) << retried.text;
    // The query yields 1 only if all three columns were reset, the retry count from 4 to 0; a
    // missing row gives -1.
    EXPECT_EQ(scalar(fmt::format("SELECT state_json = '\"Pending\"' AND status_category = 'active' AND retry_count = 0 "
                                 "FROM mutation_jobs WHERE id = {}",
                                 rename)),
              1);
    EXPECT_EQ(events(), std::vector<std::string>{"sync-status-changed null"});
    // The mkdir job is still listed, so the total falls from 2 to 1.
    EXPECT_EQ(call("list_failed_mutations", {{"limit", 10}, {"offset", 0}}).value["total"], 1);
}

}  // namespace
}  // namespace quilta::commands::testing
