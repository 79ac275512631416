/*
 * Checks the path from JSON text to values and records, using the small types of records.hpp. Two
 * routes are compared: parsing into a Json value and then decoding it, and decode_text, which
 * reads the text directly and so can notice member order and repeated names. The parser is also
 * tested by itself for exact error text with line and column, for number ranges and for nesting
 * depth. Cases mostly sit in tables of input and expected message, walked by one loop per test.
 */
#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "tests/json/records.hpp"

namespace quilta::json::testing {
namespace {

TEST(DecodeText, TextOrderAndRepeatedMembers) {
    // From a parsed value the smallest key fails first; from the text the first one met.
    const char* text = R"({"page_size":"x","has_more":1})";
    // Parsing sorts the keys, so `has_more` comes before `page_size` although the text gives it
    // second.
    EXPECT_EQ(decode<Page>(Json::parse(text)).error().message, "invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(decode_text<Page>(text).error().message, "invalid digit found in string");

    // The repeat alone is the fault here, as each value is valid for its member.
    EXPECT_EQ(decode_text<Page>(R"({"has_more":true,"page_size":1,"has_more":false})").error().message,
              "duplicate field `has_more`");
    // Page has no member `x`, so neither occurrence is stored and the repeat is no error.
    auto unknown_twice = decode_text<Page>(R"({"x":1,"has_more":true,"x":2,"page_size":1})");
    ASSERT_TRUE(unknown_twice.has_value()) << unknown_twice.error().message;
    // A parsed value keeps the last of a repeated key.
    auto last = decode<Page>(*parse(R"({"has_more":true,"page_size":1,"has_more":false})"));
    ASSERT_TRUE(last.has_value());
    EXPECT_FALSE(last->has_more);
    // Repeats inside a free-form member are folded, the last one kept.
    auto item = decode_text<Item>(R"({"id":"a","kind":"file","size":1,"count":1,"tags":[],"totals":{},
        "flags":[true,true,true,true],"meta":{"k":1,"k":2}})");
    ASSERT_TRUE(item.has_value()) << item.error().message;
    // `meta` holds a plain Json value, which has room for one value per key.
    EXPECT_EQ(item->meta->dump(), R"({"k":2})");
    EXPECT_EQ(decode_text<Page>("{").error().message, "EOF while parsing an object at line 1 column 1");
}

TEST(DecodeText, EnumWithData) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: decodes
    };
    // A variant without data may be a bare name or a one-key map holding null. A variant with data
    // takes a map or an array filled in declaration order, so ["x",2] sets last_error to "x" and
    // retry_count to 2. The number 2147483648 is one above the largest i32.
    const Case cases[] = {
        {R"("Idle")", nullptr},
        {R"({"Idle":null})", nullptr},
        {R"({"Retrying":{"retry_count":2,"last_error":"x","extra":1}})", nullptr},
        {R"({"Retrying":["x",2]})", nullptr},
        {R"({"Idle":1})", "invalid type: integer `1`, expected unit"},
        {R"("Retrying")", "invalid type: unit variant, expected struct variant"},
        {R"("idle")", "unknown variant `idle`, expected `Idle` or `Retrying`"},
        {R"({"Retrying":{"retry_count":1}})", "missing field `last_error`"},
        {R"({"Retrying":{"last_error":"x","retry_count":1,"last_error":"y"}})", "duplicate field `last_error`"},
        {R"({"Retrying":["x"]})", "invalid length 1, expected struct variant State::Retrying with 2 elements"},
        {R"({"Retrying":{"last_error":"x","retry_count":2147483648}})",
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"Idle":null,"Retrying":null})", "invalid value: map, expected map with a single key"},
        {"[]", "invalid type: sequence, expected string or map"},
    };
    for (const auto& c : cases) {
        auto r = decode_text<State>(c.text);
        EXPECT_EQ(r.has_value(), c.error == nullptr) << c.text;
        // Both sides must hold an error before they are compared, since rows that decode carry a
        // null pointer here.
        if (!r && c.error) {
            EXPECT_EQ(r.error().message, c.error) << c.text;
        }
    }
    State s{Retrying{"timed out", 2}};
    EXPECT_EQ(to_text(s), R"({"Retrying":{"last_error":"timed out","retry_count":2}})");
    // A default State holds the monostate alternative, which is written as a bare name and not as
    // a map.
    EXPECT_EQ(to_text(State{}), R"("Idle")");
    EXPECT_EQ(std::get<Retrying>(decode_text<State>(to_text(s))->value).last_error, "timed out");
}

TEST(DecodeText, OwnReadersAndRequiredOptionals) {
    struct Case {
        const char* text;
        // Compared only when decoding succeeds, so its value in the failing rows has no effect.
        std::optional<std::string> accent;
        const char* error;
    };
    // `setting` must be present but may be null, while `accent` may be left out. An accent object
    // whose color is a string yields that string. With the number 5 as color, the whole object is
    // kept as compact text with its keys sorted.
    const Case cases[] = {
        {R"({"setting":null})", std::nullopt, nullptr},
        {R"({"accent":{"opacity":1,"color":5},"setting":"x"})", R"({"color":5,"opacity":1})", nullptr},
        {R"({"accent":{"color":"red","color":"blue"},"setting":"x"})", "blue", nullptr},
        {R"({"accent":[1,2],"setting":"x"})", "[1,2]", nullptr},
        {R"({"accent":"red"})", "red", "missing field `setting`"},
        {R"(["red",null])", "red", nullptr},
        {R"([null])", std::nullopt, "invalid length 1, expected struct Colors with 2 elements"},
    };
    for (const auto& c : cases) {
        auto r = decode_text<Colors>(c.text);
        // Stops at the first mismatch, so the branches below read the value or the error only when
        // it is there.
        ASSERT_EQ(r.has_value(), c.error == nullptr) << c.text;
        if (r) {
            EXPECT_EQ(r->accent, c.accent) << c.text;
        } else {
            EXPECT_EQ(r.error().message, c.error) << c.text;
        }
    }
}

TEST(ParseStrict, RejectsAnyRepeatedKey) {
    // The repeated key sits one level down, so the check is not limited to the outer object.
    EXPECT_EQ(parse_strict(R"({"a":1,"b":{"c":1,"c":2}})").error().message, "duplicate field `c`");
    EXPECT_EQ(parse_strict(R"([{"kind":1},{"kind":2,"kind":2}])").error().message, "duplicate field `kind`");
    // Key `a` appears three times but in three different objects, which is allowed because names
    // are compared within one object.
    auto ok = parse_strict(R"({"b":[{"a":1},{"a":2}],"a":null})");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->dump(), R"({"a":null,"b":[{"a":1},{"a":2}]})");
}

TEST(Parse, SyntaxErrorsWithPositions) {
    // The column is the number of bytes read on the current line, so empty input gives 0 and a bad
    // first byte gives 1. A newline starts the count again: in the three-line case `t` is column 3
    // and the wrong `x` is column 4.
    const std::pair<const char*, const char*> cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"[1] 2", "trailing characters at line 1 column 5"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"{\n\"a\":\n  tx}", "expected ident at line 3 column 4"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {R"("\q")", "invalid escape at line 1 column 3"},
        {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"01", "invalid number at line 1 column 2"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
    };
    for (const auto& [text, error] : cases) {
        auto r = parse(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().message, error) << text;
    }
}

TEST(Parse, ValuesAndNumbers) {
    // In a raw string the escapes reach the parser undecoded. The pair d83d de00 joins into one
    // code point, four bytes in UTF-8. 18446744073709551615 is the largest unsigned 64-bit value,
    // so the next number no longer fits an integer.
    auto v = parse(R"( {"s":"\u00e9\ud83d\ude00\n\/","n":[0,-0,-5,18446744073709551615,18446744073709551616,1.5e2,1e-400]} )");
    ASSERT_TRUE(v.has_value()) << v.error().message;
    EXPECT_EQ((*v)["s"], "é\xF0\x9F\x98\x80\n/");
    // Refers into the parsed value, so `v` has to outlive it.
    const auto& n = (*v)["n"];
    EXPECT_TRUE(n[0].is_number_unsigned());
    EXPECT_TRUE(n[2].is_number_integer() && n[2] == -5);
    EXPECT_TRUE(n[3].is_number_unsigned());
    EXPECT_TRUE(n[4].is_number_float()) << "beyond 64 bits an integer is read as floating point";
    EXPECT_EQ(n[5].get<double>(), 150.0);
    // A number too small for a double becomes zero, whereas 1e400 is an error.
    EXPECT_EQ(n[6].get<double>(), 0.0);
}

TEST(Parse, NestingLimit) {
    // Builds balanced text, for example [[[]]] for depth 3, so depth is the only thing that can
    // fail.
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse(nested(127)).has_value());
    // The opening bracket that exceeds the limit is itself the reported position, the 128th byte.
    EXPECT_EQ(parse(nested(128)).error().message, "recursion limit exceeded at line 1 column 128");
    EXPECT_FALSE(decode_text<Page>(std::string(200, '{')).has_value());
}

}  // namespace
}  // namespace quilta::json::testing
