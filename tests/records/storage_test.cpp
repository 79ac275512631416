/*
 * Checks the requests that storage operations send and how their answers are read. The first tests
 * look at the pure helpers that build endpoint paths and upload references. The rest script an
 * answer for a path on a fake server, run the operation, and then inspect the recorded request,
 * the decoded result or the captured log. An answer has to be scripted before the call that uses
 * it.
 */
#include <gtest/gtest.h>

#include "quilta/storage/operations.hpp"
#include "tests/api/api_test_support.hpp"

namespace quilta::storage {
namespace {

using api::testing::ApiFixture;
using fake::Script;

TEST(StoragePaths, ContainerWordAndEscapedIds) {
    // The last argument is appended as given, so a trailing slash is kept or left out by the
    // caller.
    EXPECT_EQ(storage_endpoint_path(ContainerRef::share("S1"), "N1", "update/"), "v1.0/share/S1/storage/N1/update/");
    EXPECT_EQ(storage_endpoint_path(ContainerRef::workspace("W1"), "N1", "move"), "v1.0/workspace/W1/storage/N1/move");
    // An id with "/" or "?" stays one segment of the same endpoint.
    EXPECT_EQ(storage_endpoint_path(ContainerRef::workspace("W/1"), "a?b", "update"),
              "v1.0/workspace/W%2F1/storage/a%3Fb/update");
}

TEST(StoragePaths, UploadReference) {
    const std::string ref = upload_reference("abc");
    EXPECT_EQ(ref, R"({"type":"upload","upload":{"id":"abc"}})");
    // The fixed text, quotes included, takes 36 characters and the id abc adds 3.
    EXPECT_EQ(ref.size(), 39u);
    // An id with a quote cannot change the reference's shape.
    EXPECT_EQ(json::Json::parse(upload_reference(R"(a"b)"))["upload"]["id"], R"(a"b)");
}

using StorageCalls = ApiFixture;

TEST_F(StorageCalls, FormBodiesOnTheWire) {
    const std::string ok = R"({"result":true,"node":{"id":"F9","type":"file","name":"n","parent":"P"}})";
    // Rename, move and note update succeed on a bare 200, while the two upload calls also need a
    // node in the answer to decode. Rename posts to update and the upload call to update/, so the
    // slash tells these endpoints apart.
    fake->script("v1.0/workspace/W1/storage/N1/update", Script::status(200));
    fake->script("v1.0/share/S1/storage/N1/move", Script::status(200));
    fake->script("v1.0/workspace/W1/storage/N2/updatenote", Script::status(200));
    fake->script("v1.0/share/S1/storage/P/addfile/", Script::status(200, ok));
    fake->script("v1.0/workspace/W1/storage/F1/update/", Script::status(200, ok));

    // The space, é, & and = would be misread in a raw form body. They must arrive as +, %C3%A9,
    // %26 and %3D, which keeps the whole text inside the one name field.
    ASSERT_TRUE(run(rename("tok", ContainerRef::workspace("W1"), "N1", "a é&b=c")));
    ASSERT_TRUE(run(move_node("tok", ContainerRef::share("S1"), "N1", "P2")));
    ASSERT_TRUE(run(note_update("tok", "W1", "N2", "note")));
    auto added = run(addfile("tok", ContainerRef::share("S1"), "P", "x.txt", "abc"));
    ASSERT_TRUE(added) << added.error().text();
    EXPECT_EQ(added->node.id, "F9");
    ASSERT_TRUE(run(update_from_upload("tok", ContainerRef::workspace("W1"), "F1", "abc")));

    // This is the JSON from upload_reference("abc") after form encoding: { becomes %7B, a quote
    // %22, a colon %3A and a comma %2C.
    const std::string ref = "%7B%22type%22%3A%22upload%22%2C%22upload%22%3A%7B%22id%22%3A%22abc%22%7D%7D";
    struct Case {
        const char* path;
        std::string body;
    };
    for (const Case& c : std::vector<Case>{
             {"v1.0/workspace/W1/storage/N1/update", "name=a+%C3%A9%26b%3Dc"},
             {"v1.0/share/S1/storage/N1/move", "parent=P2"},
             {"v1.0/workspace/W1/storage/N2/updatenote", "name=note"},
             {"v1.0/share/S1/storage/P/addfile/", "name=x.txt&from=" + ref},
             {"v1.0/workspace/W1/storage/F1/update/", "from=" + ref},
         }) {
        auto sent = fake->requests_to(c.path);
        // Stops the test unless exactly one request was sent, so the reads of sent[0] below have
        // an element to look at.
        ASSERT_EQ(sent.size(), 1u) << c.path;
        EXPECT_EQ(sent[0].method, "POST") << c.path;
        EXPECT_EQ(sent[0].body, c.body) << c.path;
        EXPECT_EQ(sent[0].header("authorization"), "Bearer tok") << c.path;
        EXPECT_EQ(sent[0].header("content-type"), "application/x-www-form-urlencoded") << c.path;
    }
}

// A refusal carries the code from the body and the HTTP status separately, and logs one event. The
// second answer has status 200 but a null parent, which cannot be decoded: that is an error too,
// though not an API one, and it must not log the refusal message.
TEST_F(StorageCalls, RefusalWarnsOnceAndUndecodableAnswerIsNotARefusal) {
    fake->script("v1.0/workspace/W1/storage/N1/update",
                 Script::status(400, R"({"result":false,"error":{"code":1688,"text":"Name taken"}})"));
    auto refused = run(rename("tok", ContainerRef::workspace("W1"), "N1", "x"));
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().is_api());
    EXPECT_EQ(refused.error().api()->code, 1688);
    EXPECT_EQ(refused.error().status(), 400);
    EXPECT_EQ(api::testing::events(capture, "Failed to rename node").size(), 1u);

    fake->script("v1.0/share/S1/storage/P/addfile/",
                 Script::status(200, R"({"result":true,"node":{"id":"F9","type":"file","name":"n","parent":null}})"));
    auto bad = run(addfile("tok", ContainerRef::share("S1"), "P", "x", "u"));
    ASSERT_FALSE(bad);
    EXPECT_FALSE(bad.error().is_api());
    EXPECT_FALSE(capture.contains("Failed to add file to storage"));
}

// A parsed object holds one value per key, so a repeated id or node would vanish without a trace.
// Both upload calls must report the repeat instead of settling on F9 or F10.
TEST_F(StorageCalls, AddFileAnswersWithARepeatedMemberFailToDecode) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"result":true,"node":{"id":"F9","type":"file","name":"n","parent":"P","id":"F10"}})", "duplicate field `id`"},
        {R"({"result":true,"node":{"id":"F9","type":"file","name":"n","parent":"P"},"node":{"id":"F10","type":"file","name":"n","parent":"P"}})",
         "duplicate field `node`"},
    };
    for (const auto& [body, message] : cases) {
        fake->script("v1.0/share/S1/storage/P/addfile/", Script::status(200, body));
        fake->script("v1.0/workspace/W1/storage/F1/update/", Script::status(200, body));
        auto added = run(addfile("tok", ContainerRef::share("S1"), "P", "x", "u"));
        auto updated = run(update_from_upload("tok", ContainerRef::workspace("W1"), "F1", "u"));
        for (const auto* answer : {&added, &updated}) {
            ASSERT_FALSE(*answer) << body;
            EXPECT_FALSE(answer->error().is_api());
            // The decoder's message is one part of the error text, so it is searched for, not
            // compared whole.
            EXPECT_NE(answer->error().text().find(message), std::string::npos) << answer->error().text();
        }
    }
    // Members the answer does not name may repeat.
    fake->script("v1.0/share/S1/storage/P/addfile/",
                 Script::status(200, R"({"result":true,"x":1,"x":2,"node":{"id":"F9","type":"file","name":"n","parent":"P"}})"));
    auto added = run(addfile("tok", ContainerRef::share("S1"), "P", "x", "u"));
    ASSERT_TRUE(added) << added.error().text();
    EXPECT_EQ(added->node.id, "F9");
}

}  // namespace
}  // namespace quilta::storage
