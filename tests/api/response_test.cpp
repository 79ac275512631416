/*
 * Feeds scripted answers to the two ways of reading a response, `send_api_call<Thing>`, which
 * builds a record, and `send_api_call_value`, which insists on an envelope with a boolean
 * `result`. The main test is a table that runs each answer through both and compares value, API
 * error or error text. The tests after it look at what gets logged on the way: authentication
 * failures, the error envelope, tokens replaced by fingerprints, and long bodies cut short. The
 * last ones check the lenient integer readers and the debug texts of the error records without a
 * service.
 */
#include <gmock/gmock.h>

#include "api_test_support.hpp"
#include "quilta/api/response.hpp"

namespace quilta::api::testing {

// Outside the anonymous namespace: g++ 12 warns of a subobject with internal linkage when the
// frame of a header's coroutine template holds one.
struct Thing {
    // The field is required: an answer without it fails on the typed path with "missing field
    // `name`".
    std::string name;
    static auto describe() { return json::record("Thing", json::field("name", &Thing::name)); }
};

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using fake::Script;

// What a path gives: a record / success, an Api error, or an Other error with a text.
struct Outcome {
    enum Kind { Value, Api, Other } kind = Value;
    std::int64_t code = 0;
    std::string text;  // Api: the error text; Other: the start of the error text ({url} filled in)
    // An empty name means that only success is checked. The untyped rows rely on this, as that
    // path has no name to compare.
    static Outcome value(std::string name = "") { return {Value, 0, std::move(name)}; }
    static Outcome api(std::int64_t code, std::string text) { return {Api, code, std::move(text)}; }
    static Outcome other(std::string text) { return {Other, 0, std::move(text)}; }
};

// One answer and what each path must make of it. The two differ where the body has no usable
// `result`.
struct Case {
    int status;
    std::string body;
    Outcome typed;
    Outcome untyped;
};

class ResponseTest : public ApiFixture {
protected:
    // Puts the real URL and status into an expected text, since the fake service's address is not
    // known when the table is written. Each search starts again from the front, so a replacement
    // must not contain the placeholder itself.
    std::string fill(std::string text, int status) {
        auto url = fake->base_url() + "v1.0/thing/";
        // 5 is the length of `{url}`, and the 8 below is that of `{status}`.
        for (auto p = text.find("{url}"); p != std::string::npos; p = text.find("{url}")) text.replace(p, 5, url);
        for (auto p = text.find("{status}"); p != std::string::npos; p = text.find("{status}")) text.replace(p, 8, std::to_string(status));
        return text;
    }
    // `err` is null when the call succeeded. That is fine because the message after an assertion
    // is evaluated only if it fails, and each error branch checks `ok` before it touches `err`. A
    // failing `ASSERT` leaves only this helper, so the remaining rows of the table still run.
    void expect(const Outcome& want, bool ok, const std::string& name, const ApiCallError* err, int status) {
        switch (want.kind) {
            case Outcome::Value:
                ASSERT_TRUE(ok) << err->text();
                if (!want.text.empty()) { EXPECT_EQ(name, want.text); }
                break;
            case Outcome::Api:
                ASSERT_FALSE(ok);
                ASSERT_TRUE(err->is_api()) << err->text();
                EXPECT_EQ(err->api()->code, want.code);
                EXPECT_EQ(err->api()->text, want.text);
                EXPECT_EQ(err->status(), status);
                break;
            case Outcome::Other:
                ASSERT_FALSE(ok);
                ASSERT_FALSE(err->is_api()) << err->text();
                // Only the start is compared, so a row can leave out the parser's details, or give
                // no more than the prefix.
                EXPECT_THAT(err->text(), StartsWith(fill(want.text, status)));
                break;
        }
    }
};

TEST_F(ResponseTest, EveryKindOfAnswerOnBothPaths) {
    // The three prefixes name the step that failed: an envelope with `result` false whose error
    // cannot be read, JSON without a usable envelope, and a body that is not JSON at all.
    const std::string envelope_unreadable = "Failed to parse error JSON response (url={url}, status={status}): ";
    const std::string no_envelope = "Failed to parse JSON response (url={url}, status={status}): ";
    const std::string not_json = "Failed to parse response as JSON (url={url}, status={status}): ";
    // A boolean `result` outranks the HTTP status: true with status 500 is a success, false with
    // status 200 an error. Without it the typed path goes by the status. At 200 and 201 it reads
    // the body as the record. At 401 and 502 it builds an API error, with code 0 and the text from
    // `error_description`, then `error`, then `HTTP 502`, unless `error` is an object with its own
    // code. The untyped path rejects every body without a boolean `result`.
    const Case cases[] = {
        {200, R"({"result":true,"name":"n"})", Outcome::value("n"), Outcome::value()},
        {500, R"({"result":true,"name":"n"})", Outcome::value("n"), Outcome::value()},
        {200, R"({"result":true})", Outcome::other("missing field `name`"), Outcome::value()},
        {200, R"({"result":false,"error":{"code":10008,"text":"expired"}})", Outcome::api(10008, "expired"), Outcome::api(10008, "expired")},
        {403, R"({"result":false,"error":{"code":"10011","text":"x","resource":null}})", Outcome::api(10011, "x"), Outcome::api(10011, "x")},
        {400, R"({"result":false,"error":{"code":"+7","text":"t"}})", Outcome::api(7, "t"), Outcome::api(7, "t")},
        {400, R"({"result":false,"error":{"code":"-5","text":"t"}})", Outcome::api(-5, "t"), Outcome::api(-5, "t")},
        {400, R"({"result":false,"error":{"code":1,"text":"a","text":"b"}})", Outcome::api(1, "b"), Outcome::api(1, "b")},
        {400, R"({"result":false})", Outcome::other(envelope_unreadable + "missing field `error`"), Outcome::other(envelope_unreadable + "missing field `error`")},
        {400, R"({"result":false,"error":{}})", Outcome::other(envelope_unreadable + "missing field `code`"), Outcome::other(envelope_unreadable + "missing field `code`")},
        {400, R"({"result":false,"error":{"code":1}})", Outcome::other(envelope_unreadable + "missing field `text`"), Outcome::other(envelope_unreadable)},
        {400, R"({"result":false,"error":{"code":1,"text":"t","documentation_url":5}})", Outcome::other(envelope_unreadable), Outcome::other(envelope_unreadable)},
        {400, R"({"result":false,"error":{"code":"10 008","text":"t"}})", Outcome::other(envelope_unreadable + "invalid digit found in string"), Outcome::other(envelope_unreadable)},
        {400, R"({"result":false,"error":{"code":10008.0,"text":"t"}})", Outcome::other(envelope_unreadable), Outcome::other(envelope_unreadable)},
        {400, R"({"result":false,"error":{"code":true,"text":"t"}})", Outcome::other(envelope_unreadable + "expected number or string, got: true"), Outcome::other(envelope_unreadable)},
        {400, R"({"result":false,"error":{"code":"","text":"t"}})", Outcome::other(envelope_unreadable + "cannot parse integer from empty string"), Outcome::other(envelope_unreadable)},
        {200, R"({"name":"n"})", Outcome::value("n"), Outcome::other(no_envelope + "missing field `result`")},
        {200, R"({"result":"true","name":"n"})", Outcome::value("n"), Outcome::other(no_envelope)},
        {201, R"([1])", Outcome::other("invalid type"), Outcome::other(no_envelope)},
        {401, R"({"error":"invalid_grant","error_description":"bad code"})", Outcome::api(0, "bad code"), Outcome::other(no_envelope)},
        {401, R"({"error":"invalid_grant"})", Outcome::api(0, "invalid_grant"), Outcome::other(no_envelope)},
        {401, R"({"error_description":5,"error":"e"})", Outcome::api(0, "e"), Outcome::other(no_envelope)},
        {502, R"({})", Outcome::api(0, "HTTP 502"), Outcome::other(no_envelope)},
        {401, R"({"error":{"code":10008,"text":"t"}})", Outcome::api(10008, "t"), Outcome::other(no_envelope)},
        {204, "", Outcome::other(not_json), Outcome::other(not_json)},
        {200, "not json", Outcome::other(not_json), Outcome::other(not_json)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        // One copy of the answer for each path. An error status is not retried, so two are enough.
        fake->script("v1.0/thing/", Script::status(c.status, c.body).repeat(2));
        auto typed = run(send_api_call<Thing>(build_json_api_request("v1.0/thing/")));
        expect(c.typed, typed.has_value(), typed ? typed->name : "", typed ? nullptr : &typed.error(), c.status);
        auto untyped = run(send_api_call_value(build_json_api_request("v1.0/thing/")));
        // No name is passed, and the untyped successes in the table have an empty expected text,
        // so none is compared.
        expect(c.untyped, untyped.has_value(), "", untyped ? nullptr : &untyped.error(), c.status);
        fake->clear_scripts();
    }
}

TEST_F(ResponseTest, AuthFailuresAreLoggedOnlyFromTheEnvelope) {
    // The status is 200, so it is the code inside the envelope that marks this as an
    // authentication failure.
    fake->script("v1.0/thing/", Script::status(200, R"({"result":false,"error":{"code":10008,"text":"expired"}})"));
    auto b = build_json_api_request("v1.0/thing/");
    b.bearer_auth("tok");
    auto r = run(send_api_call<Thing>(std::move(b)));
    ASSERT_FALSE(r);
    auto auth = events(capture, "Authentication failure detected in API response");
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0].fields["sent_access_fp"], token_fingerprint("tok"));
    EXPECT_EQ(auth[0].fields["status"], 200);
    // The general error keeps the HTTP status beside the code, so a caller further up can still
    // tell the two apart.
    auto general = r.error().into_general();
    ASSERT_NE(general.api_error(), nullptr);
    EXPECT_EQ(general.api_error()->http_status, 200);
    EXPECT_EQ(general.text(), "API error 10008: expired");

    capture.clear();
    // The same code but without `result`, so this is no envelope. It is logged under another
    // event, even though the status is 401.
    fake->script("v1.0/thing/", Script::status(401, R"({"error":{"code":10008,"text":"t"}})"));
    ASSERT_FALSE(run(send_api_call<Thing>(build_json_api_request("v1.0/thing/"))));
    EXPECT_TRUE(capture.contains("Non-enveloped API error response"));
    EXPECT_FALSE(capture.contains("Authentication failure detected in API response"));
}

TEST_F(ResponseTest, UntypedErrorLogCarriesTheEnvelopeAsWritten) {
    fake->script("v1.0/thing/", Script::status(409, R"({"result":false,"error":{"text":"busy","code":3,"x":1}})"));
    ASSERT_FALSE(run(send_api_call_value(build_json_api_request("v1.0/thing/"))));
    auto warn = events(capture, "API call returned error").at(0);
    // The logged text is built from the parsed error and not copied from the body: `code` comes
    // before `text`, absent fields appear as null, and the unknown `x` is gone.
    EXPECT_EQ(warn.fields["api_response"], R"({"error":{"code":3,"text":"busy","documentation_url":null,"resource":null}})");
}

TEST_F(ResponseTest, ZstdAnswersDecodeAndACorruptOneIsABodyFailureAfterAnAnswer) {
    auto packed = Script::answer(fake::FakeResponse::ok({{"name", std::string(3000, 'z')}}));
    packed.zstd = true;
    fake->script("v1.0/thing/", packed);
    auto ok = run(send_api_call<Thing>(build_json_api_request("v1.0/thing/")));
    // 3000 equal characters must come back in full, so the record is read from the decoded body.
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->name, std::string(3000, 'z'));

    install();
    // The head is sound and only the body is damaged, so the send succeeds and the failure appears
    // when the body is turned into text.
    auto corrupt = Script::status(200);
    corrupt.corrupt_zstd = true;
    fake->script("v1.0/thing/", corrupt);
    auto bad = run(send_api_call<Thing>(build_json_api_request("v1.0/thing/")));
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().text(), StartsWith(fill("Failed to convert response to text (url={url}, status=200): ", 200)));
    // The outcome is recorded when the head arrives. The later body failure must neither undo the
    // success nor count as a connection failure.
    EXPECT_GT(ctx->last_api_success_ms.load(), 0u) << "the send counts as an answer";
    EXPECT_EQ(ctx->last_api_failure_ms.load(), 0u);
}

TEST_F(ResponseTest, TokensInLoggedBodiesAppearAsFingerprints) {
    // One token sits at the top and the other inside an object in an array, so the replacement has
    // to go down through the whole body.
    const std::string answer = R"({"result":true,"access_token":"AT-SECRET","deep":[{"refresh_token":"RT-SECRET"}]})";
    fake->script("v1.0/thing/", Script::status(200, answer).repeat(2));
    ASSERT_FALSE(run(send_api_call<Thing>(build_json_api_request("v1.0/thing/")))) << "no `name`: the error event logs the body";
    ASSERT_TRUE(run(send_api_call_value(build_json_api_request("v1.0/thing/"))));
    // These checks make sure that the events which carry bodies were written. Without them the
    // search below could pass on an empty log.
    ASSERT_TRUE(capture.contains("Received API response"));
    ASSERT_TRUE(capture.contains("Failed to deserialize successful API response"));
    ASSERT_TRUE(capture.contains("Received empty API response"));
    bool saw_fp = false;
    for (const auto& line : capture.lines()) {
        // Both tokens end in `-SECRET`, so one search covers them.
        EXPECT_THAT(line, ::testing::Not(HasSubstr("-SECRET")));
        // Finding the fingerprint shows that the token was replaced, not that the body was left
        // out of the log.
        saw_fp = saw_fp || line.find(token_fingerprint("AT-SECRET")) != std::string::npos;
    }
    EXPECT_TRUE(saw_fp);
}

TEST_F(ResponseTest, DebugBodyLogIsCutAt4096Characters) {
    // The limit itself and one above it.
    for (std::size_t size : {4096u, 4097u}) {
        SCOPED_TRACE(size);
        capture.clear();
        std::string prefix = R"({"result":true,"name":")";
        // The prefix has 23 characters and the closing quote and brace 2, so a body of 4096 needs
        // a name of 4071 characters.
        std::string body = prefix + std::string(size - prefix.size() - 2, 'n') + "\"}";
        ASSERT_EQ(body.size(), size);
        fake->script("v1.0/thing/", Script::status(200, body));
        ASSERT_TRUE(run(send_api_call<Thing>(build_json_api_request("v1.0/thing/"))));
        auto e = events(capture, "Received API response").at(0);
        EXPECT_EQ(e.fields["response_bytes"], size);
        if (size == 4096) {
            // A body within the limit is logged as a JSON object, with no `truncated` field at
            // all.
            EXPECT_FALSE(e.fields.contains("truncated"));
            EXPECT_TRUE(e.fields["response"].is_object());
        } else {
            EXPECT_EQ(e.fields["truncated"], true);
            // A cut body is no longer valid JSON, so it is logged as a string. `response_bytes`
            // above still gives the full size.
            EXPECT_EQ(e.fields["response"].get<std::string>().size(), 4096u);
        }
    }
    // The cut counts characters, never splitting one.
    capture.clear();
    std::string wide;
    // Each `é` takes two bytes in UTF-8, so a cut made by bytes would give another length than one
    // made by characters.
    for (int i = 0; i < 5000; ++i) wide += "é";
    fake->script("v1.0/thing/", Script::status(200, R"({"result":true,"name":")" + wide + "\"}"));
    ASSERT_TRUE(run(send_api_call<Thing>(build_json_api_request("v1.0/thing/"))));
    auto text = events(capture, "Received API response").at(0).fields["response"].get<std::string>();
    // The 9 is the length of `{"name":"`. The logged text is written out from the parsed body with
    // `name` first, as in the received bytes 23 characters come before the value. The other 4087
    // characters are two bytes each, which gives 8183 bytes.
    EXPECT_EQ(text.size(), 9u + (4096u - 9u) * 2u);
}

TEST(LenientIntegers, ReadersAcceptIntegersAndDigitTexts) {
    struct Case {
        std::string json;
        std::optional<std::int64_t> i64;
        std::optional<std::uint64_t> u64;
        std::string error_part;  // of the i64 reader when it fails
    };
    // A sign and leading zeros are accepted in a text, spaces are not. 9223372036854775808 is
    // 2^63, one more than the signed reader can hold, but it fits the unsigned one. 10008.0 is
    // refused although its value is whole, because it is written as a floating-point number.
    const Case cases[] = {
        {"10008", 10008, 10008u, ""},
        {R"("10011")", 10011, 10011u, ""},
        {R"("+7")", 7, 7u, ""},
        {R"("-5")", -5, std::nullopt, ""},
        {R"("007")", 7, 7u, ""},
        {R"("")", std::nullopt, std::nullopt, "cannot parse integer from empty string"},
        {R"("+")", std::nullopt, std::nullopt, "invalid digit found in string"},
        {R"("10 008")", std::nullopt, std::nullopt, "invalid digit found in string"},
        {R"("9223372036854775808")", std::nullopt, 9223372036854775808u, "number too large to fit in target type"},
        {R"("-9223372036854775809")", std::nullopt, std::nullopt, "number too small to fit in target type"},
        {"10008.0", std::nullopt, std::nullopt, "expected i64"},
        {"-1", -1, std::nullopt, ""},
        {"true", std::nullopt, std::nullopt, "expected number or string, got: true"},
        {"null", std::nullopt, std::nullopt, "expected number or string, got: null"},
        {"[1]", std::nullopt, std::nullopt, "expected number or string, got: [1]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto v = Json::parse(c.json);
        auto i = deserialize_i64_lenient(v);
        auto u = deserialize_u64_lenient(v);
        ASSERT_EQ(i.has_value(), c.i64.has_value());
        // The message is checked only for the signed reader. For the unsigned one the table says
        // just whether it succeeds.
        if (i) EXPECT_EQ(*i, *c.i64);
        else EXPECT_THAT(i.error().message, HasSubstr(c.error_part));
        ASSERT_EQ(u.has_value(), c.u64.has_value());
        if (u) { EXPECT_EQ(*u, *c.u64); }
    }
    // For the unsigned reader the minus sign in a text is an invalid digit, not a number that is
    // too small.
    EXPECT_EQ(deserialize_u64_lenient(Json::parse(R"("-1")")).error().message, "invalid digit found in string");
}

TEST(ExtractApiError, DebugTextsOfTheErrorRecords) {
    // One optional field is empty and one is set, so both the `None` and the `Some("node")` form
    // show up in the text.
    ApiError e{10008, "expired", std::nullopt, "node"};
    EXPECT_EQ(e.debug_text(), R"(ApiError { code: 10008, text: "expired", documentation_url: None, resource: Some("node") })");
    // The outer record nests the complete text of the inner one, and the status appears as
    // `Some(401)`, without quotes because it is a number.
    EXPECT_EQ((ZorvApiError{e, 401}).debug_text(),
              R"(ZorvApiError { api_error: ApiError { code: 10008, text: "expired", documentation_url: None, resource: Some("node") }, http_status: Some(401) })");
}

}  // namespace
}  // namespace quilta::api::testing
