// Stored texts of payloads and states, their reader, the log form, and the state transition.
#include <algorithm>

#include "base/log.hpp"
#include "db/helpers/db_time.hpp"
#include "mutations/state.hpp"
#include "tests/mutations/mutations_fixture.hpp"

namespace quilta::mutations::testing {
namespace {

using P = MutationPayload;
using S = MutationState;

TEST(MutationTexts, PayloadsAndStatesAreWrittenInOneExactFormAndReadBack) {
    // The first name holds a quote, a backslash, a newline, the control byte 1 and é. JSON
    // requires the first four to be escaped; é is written as it is, in UTF-8.
    const std::pair<MutationPayload, std::string> payloads[] = {
        {{P::Mkdir{"root", "New \"x\"\\y\n\x01é", "temp_1"}},
         R"({"Mkdir":{"parent_id":"root","name":"New \"x\"\\y\n\u0001é","temp_id":"temp_1"}})"},
        {{P::Rename{"a", "b"}}, R"({"Rename":{"old_name":"a","new_name":"b"}})"},
        {{P::Move{"p", "q"}}, R"({"Move":{"old_parent_id":"p","new_parent_id":"q"}})"},
        {{P::RenameAndMove{"a", "b", "p", "q"}},
         R"({"RenameAndMove":{"old_name":"a","new_name":"b","old_parent_id":"p","new_parent_id":"q"}})"},
        {{P::Delete{}}, R"({"Delete":{"history_id":null}})"},
        {{P::Delete{7}}, R"({"Delete":{"history_id":7}})"},
        {{P::Transfer{"share", "S1", "temp_9"}},
         R"({"Transfer":{"dest_container_type":"share","dest_container_id":"S1","dest_parent_id":"temp_9"}})"},
    };
    // The types pair with the payloads by index, and delete stands twice because there are two
    // Delete payloads, with and without a history id. A payload added above needs its type at the
    // same place here.
    const std::string_view types[] = {"mkdir", "rename", "move", "rename_and_move", "delete", "delete", "transfer"};
    for (std::size_t i = 0; i < std::size(payloads); ++i) {
        const auto& [value, text] = payloads[i];
        EXPECT_EQ(mutation_payload_to_json(value), text);
        EXPECT_EQ(mutation_type_of(value), types[i]);
        auto back = parse_mutation_payload(text);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, value) << text;
    }

    // Pending and Executing share the category active, so the category alone does not tell which
    // of the two a row holds; the state text does.
    const std::tuple<MutationState, std::string, std::string> states[] = {
        {{S::Pending{}}, "\"Pending\"", "active"},
        {{S::Executing{}}, "\"Executing\"", "active"},
        {{S::Retrying{"timed out", 2}}, R"({"Retrying":{"last_error":"timed out","retry_count":2}})", "retrying"},
        {{S::Paused{}}, "\"Paused\"", "paused"},
        {{S::Failed{"gone"}}, R"({"Failed":{"reason":"gone"}})", "failed"},
        {{S::Pushed{}}, "\"Pushed\"", "pushed"},
    };
    for (const auto& [value, text, category] : states) {
        EXPECT_EQ(mutation_state_to_json(value), text);
        EXPECT_EQ(status_category_for_state(value), category);
        auto back = parse_mutation_state(text);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, value) << text;
    }
    // The database layer has its own constant for this text. The comparison ties it to the writer,
    // so a change of one without the other fails here.
    EXPECT_EQ(mutation_state_to_json({S::Pending{}}), db::kPendingStateJson);
}

// Columns count from 1 within a line and point at the character where the fault is noticed. In
// {"Rename":["a"]} the part before the array takes 10 characters and the array 5, so the missing
// element is reported at its closing bracket, column 15. Empty input has consumed nothing and
// gives column 0.
TEST(MutationTexts, ReaderAcceptsTheLenientFormsAndNamesEachFaultWithItsPosition) {
    // A case with a payload expects success, one without expects the error text. Accepted are
    // fields in another order, unknown fields with nested values, an array in place of named
    // fields, and a Delete without history_id, which reads as null.
    struct Case {
        const char* text;
        std::optional<MutationPayload> payload;
        const char* error;  // after "Failed to parse MutationPayload: "
    } cases[] = {
        {R"({"Rename":{"new_name":"b","x":{"deep":[1,{"y":null}]},"old_name":"a"}})", P{P::Rename{"a", "b"}}, ""},
        {R"({"Rename":{"old_name":"a","new_name":"b","new_name":"c"}})", {},
         "duplicate field `new_name` at line 1 column 51"},
        {R"({"Rename":["a","b"]})", P{P::Rename{"a", "b"}}, ""},
        {R"({"Rename":["a"]})", {},
         "invalid length 1, expected struct variant MutationPayload::Rename with 2 elements at line 1 column 15"},
        {" \n{ \"Move\" :\t{ \"old_parent_id\" : \"p\" ,\r\n\"new_parent_id\":\"q\" } }\n ", P{P::Move{"p", "q"}}, ""},
        {R"({"Delete":{"history_id":1}} x)", {}, "trailing characters at line 1 column 29"},
        {R"({"Delete":{}})", P{P::Delete{}}, ""},
        {R"({"Delete":[null]})", P{P::Delete{}}, ""},
        {R"("Delete")", {}, "invalid type: unit variant, expected struct variant MutationPayload::Delete at line 1 column 8"},
        {R"({"Delete":{"history_id":"3"}})", {}, "invalid type: string \"3\", expected i32 at line 1 column 27"},
        {R"({"Mkdir":{"parent_id":"root","name":"n"}})", {}, "missing field `temp_id` at line 1 column 40"},
        {"{\"Rename\":{\n\"old_name\":1,\"new_name\":\"b\"}}", {},
         "invalid type: integer `1`, expected a string at line 2 column 12"},
        {R"({"delete":{}})", {},
         "unknown variant `delete`, expected one of `Mkdir`, `Rename`, `Move`, `RenameAndMove`, `Delete`, `Transfer` "
         "at line 1 column 9"},
        {R"({"Delete":{},"Move":{}})", {}, "invalid value: map, expected map with a single key at line 1 column 13"},
        {R"({})", {}, "invalid value: map, expected map with a single key at line 1 column 2"},
        {R"({"Rename":{"old_name":"a" "new_name":"b"}})", {}, "expected `,` or `}` at line 1 column 27"},
        {"", {}, "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        auto got = parse_mutation_payload(c.text);
        if (c.payload) {
            ASSERT_TRUE(got) << c.text << ": " << got.error().message;
            EXPECT_EQ(*got, *c.payload) << c.text;
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error().message, std::string("Failed to parse MutationPayload: ") + c.error) << c.text;
        }
    }

    // Variant names must match in case, so pending is as unknown as Cancelled. The count
    // 2147483648 is one above the largest signed 32-bit integer and is reported as a bad value,
    // not cut down to fit.
    const std::pair<const char*, const char*> state_errors[] = {
        {R"("pending")",
         "unknown variant `pending`, expected one of `Pending`, `Executing`, `Retrying`, `Paused`, `Failed`, "
         "`Pushed` at line 1 column 9"},
        {R"("Cancelled")",
         "unknown variant `Cancelled`, expected one of `Pending`, `Executing`, `Retrying`, `Paused`, `Failed`, "
         "`Pushed` at line 1 column 11"},
        {R"({"Retrying":{"last_error":"x","retry_count":2147483648}})",
         "invalid value: integer `2147483648`, expected i32 at line 1 column 54"},
        {R"({"Pushed":{}})", "invalid type: map, expected unit variant at line 1 column 11"},
        {R"("Failed")", "invalid type: unit variant, expected struct variant MutationState::Failed at line 1 column 8"},
    };
    for (const auto& [text, error] : state_errors) {
        auto got = parse_mutation_state(text);
        ASSERT_FALSE(got) << text;
        EXPECT_EQ(got.error().message, std::string("Failed to parse MutationState: ") + error) << text;
    }
    // A variant without fields may also be written as a key with null, though not with an empty
    // object, as the error list above shows. The array form works for states too, and a negative
    // retry count is accepted.
    EXPECT_EQ(parse_mutation_state(R"({"Pushed":null})"), MutationState{S::Pushed{}});
    EXPECT_EQ(parse_mutation_state(R"({"Retrying":[ "e", -5 ]})"), (MutationState{S::Retrying{"e", -5}}));
}

TEST(MutationTexts, LogFormsNameTheVariantAndItsFields) {
    EXPECT_EQ(mutation_state_log_form({S::Pending{}}), "Pending");
    EXPECT_EQ(mutation_state_log_form({S::Pushed{}}), "Pushed");
    // Unlike the stored form, this one has bare field names and no quotes around the variant, but
    // quotes inside a text value are still escaped.
    EXPECT_EQ(mutation_state_log_form({S::Retrying{"timed \"out\"", 2}}),
              R"(Retrying { last_error: "timed \"out\"", retry_count: 2 })");
    EXPECT_EQ(mutation_state_log_form({S::Failed{"gone"}}), R"(Failed { reason: "gone" })");
}

// The confirmation compares stored stamps as text; that must be the order in time.
TEST(MutationTexts, StampsOrderAsTheirTimes) {
    // Fractions are written with 0, 3, 6 or 9 digits, so 120 ms gives .120 and not .12. Stamps of
    // different length still sort by time because + comes before both the dot and the digits in
    // ASCII: :30+00:00 sorts before :30.001+00:00, and .120+00:00 before .120001+00:00. The list
    // is out of time order on purpose, so the sorts below have work to do.
    const std::pair<std::chrono::nanoseconds, const char*> stamps[] = {
        {0ns, "2026-04-06T10:15:30+00:00"},
        {1ms, "2026-04-06T10:15:30.001+00:00"},
        {1us, "2026-04-06T10:15:30.000001+00:00"},
        {1ns, "2026-04-06T10:15:30.000000001+00:00"},
        {1s, "2026-04-06T10:15:31+00:00"},
        {1s + 120ms, "2026-04-06T10:15:31.120+00:00"},
        {1s + 120001us, "2026-04-06T10:15:31.120001+00:00"},
    };
    std::vector<std::pair<std::chrono::nanoseconds, std::string>> texts;
    for (const auto& [offset, text] : stamps) {
        EXPECT_EQ(db::rfc3339(t0 + offset), text);
        texts.emplace_back(offset, db::rfc3339(t0 + offset));
    }
    auto by_text = texts, by_time = texts;
    // This sort looks at the text alone, the next one at the offset first. As no two offsets are
    // equal, the two results match only if both orders agree.
    std::sort(by_text.begin(), by_text.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    std::sort(by_time.begin(), by_time.end());
    EXPECT_EQ(by_text, by_time);
}

class TransitionTest : public MutationsTest {};

TEST_F(TransitionTest, WritesStateCategoryAndTimeWhateverTheRowHeld) {
    const auto failed = add_job("rename", "n", R"({"Rename":{"old_name":"a","new_name":"b"}})",
                                R"({"Failed":{"reason":"x"}})", "failed");
    // The column gets a value that no transition here writes, so the 3 read back after the first
    // one shows that it was left alone.
    exec("UPDATE mutation_jobs SET retry_count = 3");
    MutationJob job;
    // The job carries nothing but its id, and the stored row is Failed. The transition still
    // succeeds, so it does not check which state the row leaves.
    job.id = failed;
    log::Capture capture(log::Level::Debug);
    ASSERT_TRUE(transition_mutation_job_state(app, job, {S::Pending{}}, t0));
    EXPECT_EQ(dump("SELECT state_json, status_category, updated_at, retry_count FROM mutation_jobs"),
              std::vector<std::string>{"\"Pending\"|active|2026-04-06T10:15:30+00:00|3"});
    ASSERT_TRUE(transition_mutation_job_state(app, job, {S::Retrying{"timed out", 2}}, t0 + 1ms));
    EXPECT_EQ(dump("SELECT state_json, status_category, updated_at FROM mutation_jobs"),
              std::vector<std::string>{
                  R"({"Retrying":{"last_error":"timed out","retry_count":2}}|retrying|2026-04-06T10:15:30.001+00:00)"});
    auto lines = lines_with(capture, "Mutation job state transitioned");
    ASSERT_EQ(lines.size(), 2u);
    // The new state is logged as its stored JSON text inside a JSON string, hence the escaped
    // quotes around Pending.
    EXPECT_NE(lines[0].find(R"("job_id":1,"new_state":"\"Pending\"")"), std::string::npos) << lines[0];

    // A row deleted meanwhile: success, and the line all the same.
    exec("DELETE FROM mutation_jobs");
    capture.clear();
    EXPECT_TRUE(transition_mutation_job_state(app, job, {S::Pushed{}}, t0));
    EXPECT_EQ(lines_with(capture, "Mutation job state transitioned").size(), 1u);
}

TEST_F(TransitionTest, FailsWithoutAPoolAndOnAFailingStatement) {
    const auto id = add_job("delete", "n", R"({"Delete":{"history_id":null}})");
    MutationJob job;
    job.id = id;
    log::Capture capture(log::Level::Debug);
    // Without a pool the transition returns an error before it can reach the row. The pool is set
    // again below so that the second call gets as far as the trigger.
    app.state->clear_db_pool();
    auto logged_out = transition_mutation_job_state(app, job, {S::Executing{}}, t0);
    ASSERT_FALSE(logged_out);
    EXPECT_EQ(logged_out.error().message, "No DB connection");

    app.state->set_db_pool(pool());
    exec("CREATE TRIGGER refuse BEFORE UPDATE ON mutation_jobs BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto refused = transition_mutation_job_state(app, job, {S::Executing{}}, t0);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("refused"), std::string::npos);
    // The success line is not written for either failure, even with DEBUG captured, and the
    // aborted update leaves the row Pending.
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(dump("SELECT state_json FROM mutation_jobs"), std::vector<std::string>{"\"Pending\""});
}

// The caller names the categories to load, and failed is not among the four passed here, so b is
// left out. The payload {} would not parse as a mutation, yet the rows load, so an unreadable
// payload does not fail this call.
TEST_F(TransitionTest, IncompleteJobsAreTheNonTerminalOnesOldestFirst) {
    add_job("mkdir", "a", "{}", "\"Pushed\"", "pushed");
    add_job("mkdir", "b", "{}", R"({"Failed":{"reason":"x"}})", "failed");
    add_job("mkdir", "c", "{}", "\"Pending\"", "paused");
    add_job("mkdir", "d", "{}", "\"Executing\"", "active");
    add_job("mkdir", "e", "{}", R"({"Retrying":{"last_error":"x","retry_count":1}})", "retrying");
    auto jobs = load_incomplete_mutation_jobs(conn(), "active", "retrying", "paused", "pushed");
    ASSERT_TRUE(jobs);
    std::vector<std::string> nodes;
    for (const auto& j : *jobs) nodes.push_back(j.node_id);
    EXPECT_EQ(nodes, (std::vector<std::string>{"a", "c", "d", "e"}));
}

}  // namespace
}  // namespace quilta::mutations::testing
