// Where an upload job stands: the stored forms of its state, what the readers accept, the
// status categories and the log form.
#include <gtest/gtest.h>

#include "upload/state.hpp"

namespace quilta::upload::testing {
namespace {

using S = UploadState;

// Checks the conversions of an upload state: to JSON and back, to a status category, to a copy and
// to a log line. The helpers here wrap one state inside another, so the tables can build nestings
// such as a paused retry of an upload. The first two tests run tables of cases through the writer
// and the reader, the later ones look at nesting depth and at copies. No test needs a database or
// a service, and none depends on another having run.
S retrying(S inner, std::int32_t count, std::string error) { return {S::Retrying{std::move(inner), count, std::move(error)}}; }
S paused(S inner) { return {S::Paused{std::move(inner)}}; }

TEST(UploadStates, AreWrittenCompactAndReadBackWithTheirCategory) {
    // The texts are compared byte for byte, so they fix the field order and the absence of spaces
    // as well as the values. A wrapper decides the category by itself: a paused failure is
    // "paused" and not "failed", and a paused retry is "paused" and not "retrying".
    const struct {
        S state;
        const char* text;
        const char* category;
    } golden[] = {
        {{S::Pending{}}, R"("Pending")", "active"},
        {{S::Hashing{}}, R"("Hashing")", "active"},
        {{S::CreatingSession{}}, R"("CreatingSession")", "active"},
        {{S::Uploading{3}}, R"({"Uploading":{"next_chunk_order":3}})", "active"},
        {{S::Finishing{}}, R"("Finishing")", "active"},
        {{S::Completed{}}, R"("Completed")", "completed"},
        {retrying({S::Hashing{}}, 2, "timed out"),
         R"({"Retrying":{"resume_from":"Hashing","retry_count":2,"last_error":"timed out"}})", "retrying"},
        {retrying({S::Uploading{4}}, 1, "x"),
         R"({"Retrying":{"resume_from":{"Uploading":{"next_chunk_order":4}},"retry_count":1,"last_error":"x"}})",
         "retrying"},
        {paused({S::Uploading{5}}), R"({"Paused":{"resume_from":{"Uploading":{"next_chunk_order":5}}}})", "paused"},
        {paused({S::Failed{"no"}}), R"({"Paused":{"resume_from":{"Failed":{"reason":"no"}}}})", "paused"},
        {paused(retrying({S::Uploading{2}}, 3, "a \"b\"\n")),
         R"({"Paused":{"resume_from":{"Retrying":{"resume_from":{"Uploading":{"next_chunk_order":2}},"retry_count":3,"last_error":"a \"b\"\n"}}}})",
         "paused"},
        {{S::Failed{"Temp file missing after restart"}}, R"({"Failed":{"reason":"Temp file missing after restart"}})",
         "failed"},
    };
    for (const auto& g : golden) {
        EXPECT_EQ(upload_state_to_json(g.state), g.text);
        EXPECT_EQ(status_category_for_state(g.state), g.category) << g.text;
        // The reader gets the literal text, not what the writer just produced, so a mistake made
        // alike in both directions can't cancel itself out.
        auto read = parse_upload_state(g.text);
        ASSERT_TRUE(read) << g.text << ": " << read.error().message;
        EXPECT_EQ(*read, g.state) << g.text;
    }
}

TEST(UploadStates, ReadTheLenientFormsAndNameEachFault) {
    // A variant without fields may also come as an object with null, and one with fields as an
    // array in field order: [7] is next_chunk_order 7. Object keys may come in another order and
    // unknown ones are skipped. A retry_count may be negative, and 2147483647 is the largest that
    // fits its 32 bits.
    const std::pair<const char*, S> accepted[] = {
        {R"({"Pending":null})", {S::Pending{}}},
        {R"( {"Uploading" : [7]} )", {S::Uploading{7}}},
        {R"({"Failed":{"reason":"x","extra":{"deep":[1,2]}}})", {S::Failed{"x"}}},
        {R"({"Retrying":{"last_error":"e","retry_count":2147483647,"resume_from":{"Paused":["Hashing"]}}})",
         retrying(paused({S::Hashing{}}), 2147483647, "e")},
        {R"({"Retrying":[{"Pending":null},-1,"e"]})", retrying({S::Pending{}}, -1, "e")},
    };
    for (const auto& [text, state] : accepted) {
        auto read = parse_upload_state(text);
        ASSERT_TRUE(read) << text << ": " << read.error().message;
        EXPECT_EQ(*read, state) << text;
    }

    // The column is where the reader stopped, counted from 1. In the first case the inner object
    // closes at character 53, and only there is last_error known to be missing. A duplicate is
    // reported at the end of the second key, column 32, before its value is read. 2147483648 is
    // one more than an i32 holds and is refused, not wrapped.
    const std::pair<const char*, const char*> refused[] = {
        {R"({"Retrying":{"resume_from":"Pending","retry_count":1}})",
         "missing field `last_error` at line 1 column 53"},
        {R"("Uploading")", "invalid type: unit variant, expected struct variant UploadState::Uploading at line 1 column 11"},
        {R"({"Retrying":["Pending",1]})",
         "invalid length 2, expected struct variant UploadState::Retrying with 3 elements at line 1 column 25"},
        {R"({"Uploading":[1,2]})", "invalid length 2, expected fewer elements in array at line 1 column 18"},
        {R"({"Failed":{"reason":"a","reason":"b"}})", "duplicate field `reason` at line 1 column 32"},
        {R"({"Uploading":{"next_chunk_order":2147483648}})",
         "invalid value: integer `2147483648`, expected i32 at line 1 column 43"},
        {R"("Cancelled")",
         "unknown variant `Cancelled`, expected one of `Pending`, `Hashing`, `CreatingSession`, `Uploading`, "
         "`Finishing`, `Completed`, `Retrying`, `Paused`, `Failed` at line 1 column 11"},
        {R"({"Paused":{"resume_from":"Completing"}})",
         "unknown variant `Completing`, expected one of `Pending`, `Hashing`, `CreatingSession`, `Uploading`, "
         "`Finishing`, `Completed`, `Retrying`, `Paused`, `Failed` at line 1 column 37"},
        {R"("Pending" x)", "trailing characters at line 1 column 11"},
    };
    for (const auto& [text, message] : refused) {
        auto read = parse_upload_state(text);
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error().message, std::string("Failed to parse UploadState: ") + message);
    }
}

// Each Paused level opens two objects; the innermost {"Pending":null} opens one more.
std::string nested_paused(int levels, const std::string& inner) {
    std::string text;
    for (int k = 0; k < levels; ++k) text += R"({"Paused":{"resume_from":)";
    text += inner;
    for (int k = 0; k < levels; ++k) text += "}}";
    return text;
}

// The limit counts JSON objects and arrays, not states: 63 Paused levels open 126 objects and the
// innermost one makes 127.
TEST(UploadStates, ReadAtMost127NestedLevels) {
    auto deepest = parse_upload_state(nested_paused(63, R"({"Pending":null})"));  // 127 levels
    ASSERT_TRUE(deepest) << deepest.error().message;
    const S* s = &*deepest;
    int levels = 0;
    // The pointer steps down through the nested states without copying them and stops at the first
    // that isn't Paused.
    for (; s->is<S::Paused>(); s = &*s->get<S::Paused>()->resume_from) ++levels;
    EXPECT_EQ(levels, 63);
    EXPECT_TRUE(s->is<S::Pending>());

    // Each text goes one level or more too deep. 64 Paused levels open 128 objects even around a
    // plain string; after 63 levels the array in Uploading is the 128th, and so is the object
    // holding the reason.
    for (const auto& text : {nested_paused(64, R"("Pending")"), nested_paused(63, R"({"Uploading":[1]})"),
                             nested_paused(63, R"({"Failed":{"reason":"r","x":[]}})")}) {
        auto refused = parse_upload_state(text);
        ASSERT_FALSE(refused);
        // Only the start of the message is fixed, so the position after it may differ between the
        // three texts.
        EXPECT_NE(refused.error().message.find("Failed to parse UploadState: recursion limit exceeded"), std::string::npos)
            << refused.error().message;
    }
}

TEST(UploadStates, CopiesAreDeepAndTheLogFormShowsTheNesting) {
    const S original = paused(retrying({S::Uploading{3}}, 2, "x"));
    S copy = clone_upload_state(original);
    EXPECT_EQ(copy, original);
    // Writes through the copy's own nested state. If the copy shared that state with the original,
    // the original's text below would change to Hashing too.
    std::get<S::Paused>(copy.value).resume_from->value = S::Hashing{};
    EXPECT_EQ(upload_state_to_json(original),
              R"({"Paused":{"resume_from":{"Retrying":{"resume_from":{"Uploading":{"next_chunk_order":3}},"retry_count":2,"last_error":"x"}}}})");
    EXPECT_NE(copy, original);

    // Unlike the JSON, the log form leaves names unquoted, puts spaces inside the braces and
    // writes a state without fields as its bare name.
    EXPECT_EQ(upload_state_log_form(original),
              R"(Paused { resume_from: Retrying { resume_from: Uploading { next_chunk_order: 3 }, retry_count: 2, last_error: "x" } })");
    EXPECT_EQ(upload_state_log_form({S::Failed{"r"}}), R"(Failed { reason: "r" })");
    EXPECT_EQ(upload_state_log_form({S::CreatingSession{}}), "CreatingSession");
}

}  // namespace
}  // namespace quilta::upload::testing
