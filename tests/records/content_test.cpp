/*
 * Decodes the service's content answers from JSON text and compares a local base hash with the
 * remote one. The decoding checks pin the values read from valid text and the exact failure
 * message for text that must be refused. The comparison checks run a table through one call, with
 * the hashes, their algorithms and the expected outcome in each row.
 */
#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "quilta/records/content.hpp"

namespace quilta::records {
namespace {

TEST(ContentRecords, DetailsAndUploadAnswers) {
    auto e = json::decode_text<ContentEnvelope>(R"({"result":true,"node":{"id":"F1","hash_algo":"sha384"}})");
    ASSERT_TRUE(e.has_value()) << e.error().message;
    EXPECT_EQ(e->node.id, "F1");
    // An absent hash decodes as an empty string, while an explicit null is refused in the table
    // below.
    EXPECT_EQ(e->node.hash, "");
    EXPECT_EQ(e->node.hash_algo, "sha384");

    auto u = json::decode_text<CreateUploadResponse>(R"({"result":true,"id":"U9"})");
    ASSERT_TRUE(u.has_value()) << u.error().message;
    EXPECT_EQ(u->id, "U9");

    struct Case {
        const char* text;
        const char* error;
    };
    // The id is required where the hash is optional, so the third row fails although its hash is
    // well formed. A repeated field is an error rather than the last value winning.
    for (const Case& c : {
             Case{R"({"node":{"id":"F1","hash":null}})", "invalid type: null, expected a string"},
             Case{R"({"node":{"id":"F1","hash":"a","hash":"b"}})", "duplicate field `hash`"},
             Case{R"({"node":{"hash":"a"}})", "missing field `id`"},
             Case{R"({"result":true})", "missing field `node`"},
             Case{R"({"node":null})", "invalid type: null, expected struct ContentNode"},
         }) {
        auto r = json::decode_text<ContentEnvelope>(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message, c.error) << c.text;
    }
    EXPECT_EQ(json::decode_text<CreateUploadResponse>(R"({"id":5})").error().message,
              "invalid type: integer `5`, expected a string");
}

TEST(ContentRecords, CompareContentState) {
    struct Case {
        const char* base;
        const char* base_algo;
        std::optional<std::string> remote;
        const char* remote_algo;
        ContentComparison expected;
    };
    using C = ContentComparison;
    // A missing hash is reported before the algorithms are compared: the fourth row lacks both
    // hashes and still gives NoBase, and the sixth gives NoRemoteHash although sha384 and sha256
    // differ. Equal text proves nothing under different or empty algorithm names, so "abc" against
    // "abc" is Incomparable there.
    for (const Case& c : std::vector<Case>{
             {"ABCDEF01", "SHA384", "abcdef01", "sha384", C::Same},
             {"abcdef01", "sha384", "abcdef02", "sha384", C::Differs},
             {"abcdef01", "sha384", "abcdef0100", "sha384", C::Differs},
             {"", "sha384", std::nullopt, "sha256", C::NoBase},
             {"", "", "abc", "sha384", C::NoBase},
             {"abc", "sha384", std::nullopt, "sha256", C::NoRemoteHash},
             {"abc", "sha384", "abc", "sha256", C::Incomparable},
             {"abc", "", "abc", "sha384", C::Incomparable},
             {"abc", "sha384", "abc", "", C::Incomparable},
             {"abc", "sha384", "abc", "sha3840", C::Incomparable},
             // Only ASCII letters fold: "[" and "{" differ by the same bit as "A" and "a".
             {"ab[", "sha384", "ab{", "sha384", C::Differs},
         }) {
        const C got = compare_content_state(c.base, c.base_algo, RemoteContentState{c.remote, c.remote_algo});
        EXPECT_EQ(to_string(got), to_string(c.expected)) << c.base << " " << c.base_algo << " vs "
                                                          << c.remote.value_or("<none>") << " " << c.remote_algo;
    }
}

}  // namespace
}  // namespace quilta::records
