// Upload session requests against the fake service: the exact bodies, the answers, the warnings
// and the session id as one path segment.
#include <gmock/gmock.h>


#include <openssl/evp.h>

#include "quilta/api/endpoints/upload.hpp"
#include "tests/endpoints/account_fixture.hpp"
#include "tests/support/fake_service/handlers_upload.hpp"

namespace quilta::api::testing {
namespace {

using fake::Script;

// Lowercase hex, two characters a byte: the 48 bytes of SHA-384 give the 96 characters that the
// length sum in the chunk body test counts on. `EVP_Digest` sets `n`, so the unused end of the
// larger buffer is not read.
std::string sha384_hex(std::string_view data) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, EVP_sha384(), nullptr);
    std::string out;
    for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
    return out;
}

// The size is fixed at construction, so `bytes` is copied straight into the room the body keeps
// for it. The hash is worked out here from the same input and has to be set by the caller of
// `ChunkBody`.
ChunkBody chunk_of(std::string_view bytes, std::int32_t order) {
    ChunkBody body(bytes.size(), order);
    std::copy(bytes.begin(), bytes.end(), body.bytes().begin());
    body.set_hash(sha384_hex(bytes));
    return body;
}

class UploadSessionTest : public AccountFixture {
protected:
    // The base goes first because the upload handlers are installed on its `fake`.
    void SetUp() override {
        AccountFixture::SetUp();
        uploads = fake::install_upload_handlers(*fake);
    }
    // Opens a session whose size and digest match `content`, which completing the upload relies
    // on. A function that returns a value can't use the ASSERT macros, so a failure is recorded,
    // the id comes back empty and the test runs on.
    std::string create(const std::string& content, const std::string& name = "a.txt") {
        auto made = run(create_upload_session("t", content.size(), name, sha384_hex(content), "sha384", std::nullopt));
        EXPECT_TRUE(made) << made.error().text();
        return made ? made->id : "";
    }
    // The fake's side of the uploads: its chunk log, sessions and queued ids. The tests hold its
    // `mutex` while they touch them.
    std::shared_ptr<fake::UploadEndpoints> uploads;
};

TEST_F(UploadSessionTest, CreateSendsFourFormPairsInOrderAndReadsTheId) {
    const std::string hash(96, 'a');
    auto made = run(create_upload_session("t", 12, "café au lait+1.txt", hash, "sha384", std::nullopt));
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(made->id, "us-1");
    auto sent = fake->requests_to("v1.0/upload");
    ASSERT_EQ(sent.size(), 1u);
    // Form encoding, not path encoding: a space becomes `+`, so a real plus must become `%2B`, and
    // the two UTF-8 bytes of the accented letter become `%C3%A9`.
    EXPECT_EQ(sent[0].body, "size=12&name=caf%C3%A9+au+lait%2B1.txt&hash=" + hash + "&hash_algo=sha384");
    EXPECT_EQ(sent[0].header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(sent[0].header("accept"), "application/json");
    EXPECT_EQ(sent[0].header("authorization"), "Bearer t");

    // An organisation adds a fifth pair at the end and leaves the first four as they were. A size
    // of 0 is sent like any other.
    ASSERT_TRUE(run(create_upload_session("t", 0, "b", "h", "sha384", std::string("org 1"))));
    EXPECT_EQ(fake->requests_to("v1.0/upload").back().body, "size=0&name=b&hash=h&hash_algo=sha384&org=org+1");
}

TEST_F(UploadSessionTest, AChunkBodyIsTheExactFormWithAFreshBoundary) {
    // The line break inside the chunk shows that its bytes pass through unchanged; with it the
    // chunk is 7 bytes long.
    const ChunkBody body = chunk_of("he\r\nllo", 3);
    const std::string& b = body.boundary();
    // Four groups of 16 hex digits joined by three dashes: 4 * 16 + 3 = 67, with the dashes at 16,
    // 33 and 50.
    ASSERT_EQ(b.size(), 67u);
    for (std::size_t i = 0; i < b.size(); ++i) {
        const bool dash = i == 16 || i == 33 || i == 50;
        EXPECT_TRUE(dash ? b[i] == '-' : std::string_view("0123456789abcdef").find(b[i]) != std::string_view::npos) << b;
    }
    const std::string expected =
        "--" + b + "\r\nContent-Disposition: form-data; name=\"size\"\r\n\r\n7\r\n" +
        "--" + b + "\r\nContent-Disposition: form-data; name=\"hash\"\r\n\r\n" + sha384_hex("he\r\nllo") + "\r\n" +
        "--" + b + "\r\nContent-Disposition: form-data; name=\"hash_algo\"\r\n\r\nsha384\r\n" +
        "--" + b + "\r\nContent-Disposition: form-data; name=\"order\"\r\n\r\n3\r\n" +
        "--" + b + "\r\nContent-Disposition: form-data; name=\"chunk\"; filename=\"chunk\"\r\n"
                   "Content-Type: application/octet-stream\r\n\r\nhe\r\nllo\r\n" +
        "--" + b + "--\r\n";
    EXPECT_EQ(body.encoded(), expected);
    // The length known in advance: per part boundary + headers + content + 10, closing boundary + 6.
    const std::size_t heads = 43 + 43 + 48 + 44 + 102;
    // In numbers: 5 * 67 = 335 for the boundaries, 280 for the headers, 111 for the contents, 50
    // for the dashes and line breaks of the parts, and 67 + 6 = 73 to close, 849 bytes in all.
    EXPECT_EQ(body.encoded().size(), 5 * b.size() + heads + (1 + 96 + 6 + 1 + 7) + 5 * 10 + b.size() + 6);
    EXPECT_EQ(body.content_type(), "multipart/form-data; boundary=" + b);

    // The fake takes it as sent, with the length it announced.
    const auto id = create("he\r\nllo");
    auto sent = run(upload_chunk("t", id, body));
    ASSERT_TRUE(sent) << sent.error().text();
    {
        std::lock_guard lock(uploads->mutex);
        ASSERT_EQ(uploads->chunk_log.size(), 1u);
        EXPECT_EQ(uploads->chunk_log[0].content_length, std::to_string(body.encoded().size()));
        // The logged digest is that of the chunk part alone, while the length just above is that
        // of the whole form.
        EXPECT_EQ(uploads->chunk_log[0].body_sha384, sha384_hex("he\r\nllo"));
        EXPECT_EQ(uploads->chunk_log[0].order, 3);
    }

    std::set<std::string> seen;
    for (int k = 0; k < 20; ++k) seen.insert(ChunkBody(1, 1).boundary());
    EXPECT_EQ(seen.size(), 20u);

    // A digest of another length, shorter or longer, still makes a well-formed body.
    for (const std::string& digest : {std::string("short"), std::string(128, 'e')}) {
        ChunkBody odd(2, 1);
        odd.bytes()[0] = 'o';
        odd.bytes()[1] = 'k';
        odd.set_hash(digest);
        const std::string sent(odd.encoded());
        EXPECT_THAT(sent, ::testing::HasSubstr("name=\"hash\"\r\n\r\n" + digest + "\r\n"));
        // The chunk was written before the hash, so a hash of another length must neither
        // overwrite it nor part it from the closing boundary, and `bytes()` must still find it.
        EXPECT_THAT(sent, ::testing::EndsWith("application/octet-stream\r\n\r\nok\r\n--" + odd.boundary() + "--\r\n"));
        EXPECT_EQ(std::string(odd.bytes().data(), odd.bytes().size()), "ok");
    }
}

// A body made from kept buffers is the exact form of its own chunk, whatever the buffer held
// before; a buffer goes back only once the last copy of its body is gone, and no more are kept
// than asked for.
TEST_F(UploadSessionTest, BodiesFromKeptBuffersAreTheirOwnChunksForm) {
    auto buffers = std::make_shared<ChunkBody::Buffers>(2);
    auto made = [&](std::string_view bytes, std::int32_t order) {
        auto body = std::make_shared<ChunkBody>(bytes.size(), order, "sha384", buffers);
        std::copy(bytes.begin(), bytes.end(), body->bytes().begin());
        body->set_hash(sha384_hex(bytes));
        return body;
    };
    // Builds the form anew from the chunk, taking just the boundary and the order from the body,
    // so bytes left over from an earlier use of the buffer would show as a difference.
    auto expected_form = [](const ChunkBody& body, std::string_view bytes) {
        const std::string& b = body.boundary();
        auto part = [&](const char* name, std::string_view value) {
            return "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + std::string(value) + "\r\n";
        };
        return part("size", std::to_string(bytes.size())) + part("hash", sha384_hex(bytes)) + part("hash_algo", "sha384") +
               part("order", std::to_string(body.order())) + "--" + b +
               "\r\nContent-Disposition: form-data; name=\"chunk\"; filename=\"chunk\"\r\n"
               "Content-Type: application/octet-stream\r\n\r\n" +
               std::string(bytes) + "\r\n--" + b + "--\r\n";
    };
    auto first = made("a long first chunk", 1);
    // Kept as an identity to compare with later; it is not read through once the body is gone.
    const char* first_pages = first->encoded().data();
    auto copy = first->shared();  // a request's hold on the bytes
    first.reset();
    // The body itself is gone, but `copy` still holds its pages, so they can't be handed to
    // another body yet.
    EXPECT_EQ(buffers->kept(), 0u);  // the request still sends them
    copy = {};
    EXPECT_EQ(buffers->kept(), 1u);

    // Shorter than the chunk that used these pages before, so the old length or tail must not show
    // through.
    auto second = made("short", 2);
    EXPECT_EQ(second->encoded().data(), first_pages);
    EXPECT_EQ(buffers->kept(), 0u);
    EXPECT_EQ(second->encoded(), expected_form(*second, "short"));

    // Larger than any kept buffer: fresh pages, the kept one left for a body it fits.
    second.reset();
    const std::string large(64 << 10, 'x');
    auto third = made(large, 3);
    EXPECT_NE(third->encoded().data(), first_pages);
    EXPECT_EQ(buffers->kept(), 1u);
    // One byte fits the kept buffer, so the first pages are used again even though a larger body
    // was made in between.
    auto fourth = made("4", 4);
    EXPECT_EQ(fourth->encoded().data(), first_pages);
    EXPECT_EQ(third->encoded(), expected_form(*third, large));
    // What comes back beyond `keep` is unmapped.
    auto fifth = made("5", 5);
    // Three buffers come back, and the limit given to `Buffers` above is two.
    third.reset(), fourth.reset(), fifth.reset();
    EXPECT_EQ(buffers->kept(), 2u);

    // A body that outlives its buffers frees its own pages.
    auto last = made("outlives", 6);
    // `last` still holds pages at this point, so dropping the buffers must not take them away: the
    // bytes are read once more before the body goes.
    buffers.reset();
    EXPECT_EQ(std::string(last->bytes().data(), last->bytes().size()), "outlives");
    last.reset();
}

TEST_F(UploadSessionTest, ChunksInAnyOrderCompleteIntoTheFile) {
    const std::string content = "first-second-third";
    const auto id = create(content);
    // Order 1 is sent twice and the later chunk replaces the earlier. Both are 6 bytes long, so
    // the sizes in the status can't tell them apart; the digest of the assembled file does.
    for (auto [bytes, order] : {std::pair{std::string("second-"), 2}, {"third", 3}, {"XXXXXX", 1}, {"first-", 1}}) {
        auto sent = run(upload_chunk("t", id, chunk_of(bytes, order)));
        ASSERT_TRUE(sent) << order << ": " << sent.error().text();
    }
    {
        std::lock_guard lock(uploads->mutex);
        ASSERT_EQ(uploads->chunk_log.size(), 4u);
        for (const auto& entry : uploads->chunk_log) EXPECT_EQ(entry.status, 200);
        const auto logged = fake->requests_to("v1.0/upload/" + id + "/chunk/").back();  // the log keeps no bytes
        EXPECT_EQ(logged.body, "<" + *logged.header("content-length") + " bytes>");
        EXPECT_TRUE(logged.parts.empty());
    }
    auto status = run(upload_status("t", id));
    ASSERT_TRUE(status) << status.error().text();
    // Maps each order, as text, to the size of its chunk: 6 + 7 + 5 = 18, the size the session was
    // opened with.
    EXPECT_EQ(status->session.chunks, (std::map<std::string, std::uint64_t>{{"1", 6}, {"2", 7}, {"3", 5}}));

    ASSERT_TRUE(run(upload_complete("t", id)));
    ASSERT_TRUE(run(upload_complete("t", id)));  // idempotent
    std::lock_guard lock(uploads->mutex);
    const auto& session = uploads->sessions.at(id);
    EXPECT_TRUE(session.completed);
    EXPECT_EQ(session.assembled_sha384, sha384_hex(content));
    // The line above checks the digest the fake noted; this one hashes the assembled file itself.
    EXPECT_EQ(fake::file_sha384(session.assembled), sha384_hex(content));
}

TEST_F(UploadSessionTest, TheSessionIdStaysOneSegment) {
    // Each id would bend a path in its own way if sent bare: a slash adds a segment, `?` and `#`
    // end the path, two dots climb a level, and `%2F` turns into a slash if it isn't escaped
    // again.
    for (const std::string id : {"a/b?c", "..", "x#y", "%2F"}) {
        {
            std::lock_guard lock(uploads->mutex);
            // The next session created takes this id. The block ends the lock before that call,
            // since the handler needs the same guarded list.
            uploads->next_session_ids.push_back(id);
        }
        ASSERT_EQ(create("abc"), id);
        ASSERT_TRUE(run(upload_chunk("t", id, chunk_of("abc", 1)))) << id;
        auto status = run(upload_status("t", id));
        ASSERT_TRUE(status) << id << ": " << status.error().text();
        EXPECT_EQ(status->session.chunks.size(), 1u);
        ASSERT_TRUE(run(upload_complete("t", id))) << id;
        std::lock_guard lock(uploads->mutex);
        EXPECT_TRUE(uploads->sessions.at(id).completed) << id;
    }
    EXPECT_EQ(upload_session_path("a/b?c", "chunk"), "v1.0/upload/a%2Fb%3Fc/chunk/");
    // Ordinary percent-encoding leaves dots as they are, so a segment of two dots needs its own
    // treatment.
    EXPECT_EQ(upload_session_path("..", "details"), "v1.0/upload/%2E%2E/details/");
}

TEST_F(UploadSessionTest, TheStatusAnswerIsReadStrictly) {
    // Strict about types and missing fields, lenient about the rest: unknown members are ignored
    // and a key need not be a number. A negative size is a number out of range, so its error is
    // `invalid value`, not `invalid type`.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"result":true,"session":{"chunks":{}}})", ""},
        {R"({"result":true,"session":{"chunks":{"1":5,"x":2,"1":7},"extra":1}})", ""},
        {R"({"result":true,"session":{"chunks":[]}})", "invalid type"},
        {R"({"result":true,"session":{"chunks":{"1":-1}}})", "invalid value"},
        {R"({"result":true,"session":{"chunks":{"1":1.5}}})", "invalid type"},
        {R"({"result":true,"session":{}})", "missing field `chunks`"},
        {R"({"result":true})", "missing field `session`"},
    };
    for (const auto& [answer, error] : cases) {
        fake->script("v1.0/upload/s1/details/", Script::status(200, answer));
        auto got = run(upload_status("t", "s1"));
        if (std::string(error).empty()) {
            ASSERT_TRUE(got) << answer << ": " << got.error().text();
        } else {
            ASSERT_FALSE(got) << answer;
            EXPECT_THAT(got.error().text(), ::testing::HasSubstr(error)) << answer;
        }
    }
    fake->script("v1.0/upload/s1/details/", Script::status(200, R"({"result":true,"session":{"chunks":{"1":5,"x":2,"1":7}}})"));
    // Of a repeated key the last value stands: "1" gives 7, not 5.
    EXPECT_EQ(run(upload_status("t", "s1"))->session.chunks, (std::map<std::string, std::uint64_t>{{"1", 7}, {"x", 2}}));
}

TEST_F(UploadSessionTest, AnApiErrorGivesOneWarningAndKeepsTheStatus) {
    const auto id = create("abc");
    const std::string refusal = R"({"result":false,"error":{"code":4711,"text":"no way"}})";
    const struct {
        const char* path;
        const char* warning;
        // Reduces each call to its status, so that one loop can drive four calls with different
        // result types. The paths name `us-1` outright, which is the first id the fake gives out.
        std::function<std::optional<std::uint16_t>()> call;
    } cases[] = {
        {"v1.0/upload", "Failed to create upload session",
         [&] { return run(create_upload_session("t", 1, "n", "h", "sha384", std::nullopt)).error().status(); }},
        {"v1.0/upload/us-1/chunk/", "Failed to upload chunk", [&] { return run(upload_chunk("t", id, chunk_of("a", 1))).error().status(); }},
        {"v1.0/upload/us-1/complete/", "Failed to complete upload", [&] { return run(upload_complete("t", id)).error().status(); }},
        {"v1.0/upload/us-1/details/", "Failed to get upload status", [&] { return run(upload_status("t", id)).error().status(); }},
    };
    for (const auto& c : cases) {
        // A scripted answer serves one request; the chunk sent after the loop reaches the fake's
        // own handler again.
        fake->script(c.path, Script::status(403, refusal));
        // Without this the count below would take in warnings from earlier rows.
        capture.clear();
        EXPECT_EQ(c.call(), 403) << c.path;
        const auto warnings = events(capture, c.warning);
        ASSERT_EQ(warnings.size(), 1u) << c.path;
        EXPECT_EQ(warnings[0].level, "WARN");
        EXPECT_EQ(warnings[0].fields["error_code"], 4711);
        EXPECT_EQ(warnings[0].fields["error_text"], "no way");
    }
    // A refusal by the fake itself (a chunk whose digest is wrong) comes back the same way.
    ChunkBody wrong = chunk_of("abc", 1);
    // The chunk is sound until its digest is replaced, so the digest is the one thing the fake can
    // object to. Its 400 also differs from the scripted 403.
    wrong.set_hash(std::string(96, 'f'));
    auto refused = run(upload_chunk("t", id, wrong));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status(), 400);
}

}  // namespace
}  // namespace quilta::api::testing
