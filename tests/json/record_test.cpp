/*
 * Checks how parsed Json values become records and how records are written back. Decoding is run
 * on objects and positional arrays, and every failure is compared by its exact message, so
 * changing the wording or the order of checks breaks these tests. Encoding is checked for member
 * order, number format and a round trip back through the decoder. The later tests call the
 * building blocks directly: value descriptions, message builders, lenient number readers and the
 * tag reader for tagged enums.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "json/record.hpp"
#include "tests/json/records.hpp"

namespace quilta::json::testing {
namespace {

// The decoders under test receive a finished value, with keys sorted and repeated keys already
// folded to the last one. Text order therefore plays no part in the cases that use it.
Json value(std::string_view text) { return Json::parse(text); }

struct ErrorCase {
    const char* text;
    const char* error;
};

// T appears in no parameter, so callers must name it. The ASSERT inside returns from this helper
// only: the remaining cases are skipped, but the calling test continues.
template <class T>
void expect_errors(std::initializer_list<ErrorCase> cases) {
    for (const auto& c : cases) {
        auto r = decode<T>(value(c.text));
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message, c.error) << c.text;
    }
}

TEST(RecordDecode, PageFromObjectAndArray) {
    // `page_size` is lenient, so text with a plus sign is read as a number. `result` is not a
    // member of Page and is ignored.
    auto p = decode<Page>(value(R"({"page_size":"+500","has_more":true,"result":true,"next_cursor":"c1"})"));
    ASSERT_TRUE(p.has_value()) << p.error().message;
    EXPECT_TRUE(p->has_more);
    EXPECT_EQ(p->next_cursor, "c1");
    EXPECT_EQ(p->page_size, 500);

    auto absent = decode<Page>(value(R"({"has_more":false,"page_size":500,"next_cursor":null})"));
    ASSERT_TRUE(absent.has_value());
    // An explicit null gives an empty optional, which the next case keeps apart from an empty
    // string.
    EXPECT_EQ(absent->next_cursor, std::nullopt);
    auto empty = decode<Page>(value(R"({"has_more":false,"page_size":500,"next_cursor":""})"));
    EXPECT_EQ(empty->next_cursor, std::optional<std::string>(""));

    // Elements follow declaration order: has_more, next_cursor, page_size. The null fills the
    // optional in the middle, and the text holds the smallest i32.
    auto positional = decode<Page>(value(R"([true,null,"-2147483648"])"));
    ASSERT_TRUE(positional.has_value()) << positional.error().message;
    EXPECT_EQ(positional->page_size, INT32_MIN);
}

TEST(RecordDecode, PageFailures) {
    // Out-of-range numbers have two wordings: 2147483648 as a JSON number is an invalid value for
    // i32, while the same digits as text are too large for the target type. A floating point 500.0
    // is refused even though it is whole. Names are case-sensitive, so `Has_more` counts as
    // unknown and the real member as missing. An array may be neither too short nor too long.
    expect_errors<Page>({
        {R"({"page_size":500})", "missing field `has_more`"},
        {R"({"has_more":true})", "missing field `page_size`"},
        // Members are visited in ascending key order and a malformed one beats a missing one.
        {R"({"page_size":"x","has_more":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"next_cursor":7})", "invalid type: integer `7`, expected a string"},
        {R"({"has_more":true,"page_size":2147483648})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"has_more":true,"page_size":500.0})", "invalid type: floating point `500.0`, expected i32"},
        {R"({"has_more":true,"page_size":"5e2"})", "invalid digit found in string"},
        {R"({"has_more":true,"page_size":""})", "cannot parse integer from empty string"},
        {R"({"has_more":true,"page_size":"2147483648"})", "number too large to fit in target type"},
        {R"({"has_more":true,"page_size":"-2147483649"})", "number too small to fit in target type"},
        {R"({"has_more":true,"page_size":null})", "expected number or string, got: null"},
        {R"({"has_more":true,"page_size":{"b":1,"a":[1,2]}})", R"(expected number or string, got: {"a":[1,2],"b":1})"},
        {R"({"Has_more":true,"page_size":1})", "missing field `has_more`"},
        {"null", "invalid type: null, expected struct Page"},
        {R"("x")", "invalid type: string \"x\", expected struct Page"},
        {"[true]", "invalid length 1, expected struct Page with 3 elements"},
        {R"([true,null,1,2])", "invalid length 4, expected fewer elements in array"},
        {R"([true,1,1])", "invalid type: integer `1`, expected a string"},
    });
}

TEST(RecordDecode, ItemMembersOfEveryKind) {
    // Covers the edges of each reader: `size` is text with leading zeros that must be read as
    // decimal 12, `count` is the largest u32, `flags` is an array, and the nested unknown member
    // must be skipped whole.
    auto item = decode<Item>(value(R"({
        "id":"n1","kind":"folder","size":"0012","count":4294967295,"meta":{"z":1,"a":[true]},
        "tags":["a","b"],"totals":{"x":1,"y":-2},"flags":[true,false,true,false],"storage":null,
        "unknown":{"deep":[1,2,3]}})"));
    ASSERT_TRUE(item.has_value()) << item.error().message;
    EXPECT_EQ(item->kind, Kind::Folder);
    EXPECT_EQ(item->size, 12);
    EXPECT_EQ(item->count, 4294967295u);
    EXPECT_EQ(item->meta, value(R"({"a":[true],"z":1})"));
    EXPECT_EQ(item->tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(item->totals, (std::map<std::string, std::int32_t>{{"x", 1}, {"y", -2}}));
    // The array fills enabled, owners, guests and own in that order, so the two true values land
    // on the first and third.
    EXPECT_TRUE(item->flags.enabled && item->flags.guests && !item->flags.owners && !item->flags.own);
    // For this lenient optional, null means no value and is not an error.
    EXPECT_EQ(item->storage, std::nullopt);
    EXPECT_TRUE(item->download_enabled) << "absent member takes its given default";
    EXPECT_EQ(item->note, std::nullopt);

    // The same members in their other accepted forms: the enum as a one-key map holding null, the
    // flags by name, and `storage` as signed text.
    auto unit = decode<Item>(value(R"({"id":"n","kind":{"note":null},"size":1,"count":0,"tags":[],
        "totals":{},"flags":{"enabled":true,"owners":true,"guests":true,"own":true},"storage":"+42",
        "download_enabled":false})"));
    ASSERT_TRUE(unit.has_value()) << unit.error().message;
    EXPECT_EQ(unit->kind, Kind::Note);
    EXPECT_EQ(unit->storage, 42);
    // A given false must win over the default of true.
    EXPECT_FALSE(unit->download_enabled);
}

TEST(RecordDecode, ItemFailures) {
    // Valid values for the required members other than `id` and `kind`, so each case fails only
    // for what it adds or omits.
    const std::string rest = R"("size":1,"count":1,"tags":[],"totals":{},"flags":[true,true,true,true])";
    // Members given after the defaults replace them (a repeated key keeps its last value).
    const auto item = [&](std::string members) { return "{" + rest + "," + members + "}"; };
    // The text is an owning string because each case is put together at run time.
    struct Case {
        std::string text;
        const char* error;
    };
    // The size cases climb through three limits. 9223372036854775808 is one above the largest i64
    // but still an unsigned integer, so the value is called invalid. 18446744073709551616 exceeds
    // 64 bits and arrives as floating point, so the type is called invalid. As text, the number is
    // reported as too large. With several flags absent, the first in declaration order, `owners`,
    // is named.
    const Case cases[] = {
        {item(R"("id":"a","kind":"File")"), "unknown variant `File`, expected one of `file`, `folder`, `note`"},
        {item(R"("id":"a","kind":5)"), "invalid type: integer `5`, expected string or map"},
        {item(R"("id":"a","kind":{"file":null,"note":null})"), "invalid value: map, expected map with a single key"},
        {item(R"("id":"a","kind":{"file":1})"), "invalid type: integer `1`, expected unit"},
        {item(R"("kind":"file")"), "missing field `id`"},
        {item(R"("id":"a","kind":"file","storage":true)"), "expected number, string, or null, got: true"},
        {item(R"("id":"a","kind":"file","tags":"x")"), "invalid type: string \"x\", expected a sequence"},
        {item(R"("id":"a","kind":"file","tags":[1])"), "invalid type: integer `1`, expected a string"},
        {item(R"("id":"a","kind":"file","totals":[])"), "invalid type: sequence, expected a map"},
        {item(R"("id":"a","kind":"file","flags":[true])"), "invalid length 1, expected struct Flags with 4 elements"},
        {item(R"("id":"a","kind":"file","flags":{"enabled":true})"), "missing field `owners`"},
        {item(R"("id":"a","kind":"file","flags":"on")"), "invalid type: string \"on\", expected struct Flags"},
        {item(R"("id":"a","kind":"file","count":-1)"), "invalid value: integer `-1`, expected u32"},
        {item(R"("id":"a","kind":"file","count":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
        {item(R"("id":"a","kind":"file","size":9223372036854775808)"),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {item(R"("id":"a","kind":"file","size":18446744073709551616)"),
         "invalid type: floating point `1.8446744073709552e19`, expected i64"},
        {item(R"("id":"a","kind":"file","size":"9223372036854775808")"), "number too large to fit in target type"},
        // Which of several faults is reported: the smallest malformed key ("count" < "id").
        {item(R"("id":5,"kind":"file","count":"1")"), "invalid type: string \"1\", expected u32"},
    };
    for (const auto& c : cases) {
        auto r = decode<Item>(value(c.text));
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message, c.error) << c.text;
    }
}

TEST(RecordDecode, PositionalDefaultsFillTheEnd) {
    // Eight leading members given; storage and download_enabled carry defaults, note does not.
    const std::string head = R"("n","file",1,1,null,[],{},[true,true,true,true])";
    auto r = decode<Item>(value("[" + head + "]"));
    ASSERT_FALSE(r.has_value());
    // Eight given elements plus two defaults make 10, and the eleventh, `note`, has nothing to
    // fill it. In an object the same member may simply be absent.
    EXPECT_EQ(r.error().message, "invalid length 10, expected struct Item with 11 elements");
    // With all eleven positions given, the defaults are not used: `storage` takes 7 and `note`
    // takes "x".
    auto full = decode<Item>(value("[" + head + R"(,7,false,"x"])"));
    ASSERT_TRUE(full.has_value()) << full.error().message;
    EXPECT_EQ(full->storage, 7);
    EXPECT_EQ(full->note, "x");
}

TEST(RecordEncode, DeclarationOrderAndRoundTrip) {
    Page p{true, std::nullopt, 500};
    // An empty optional is written as null unless its field asks to be skipped.
    EXPECT_EQ(to_text(p), R"({"has_more":true,"next_cursor":null,"page_size":500})");

    Item item;
    item.id = "n\"1";
    item.kind = Kind::Note;
    item.size = -3;
    item.meta = value(R"({"b":1,"a":2})");
    item.tags = {"t"};
    item.totals = {{"b", 2}, {"a", 1}};
    item.flags.owners = true;
    // Record members keep declaration order, while keys inside `meta` and `totals` come out
    // sorted. The empty `note` is left out. `download_enabled` has to be written even when false,
    // because an absent one would be read back as true.
    EXPECT_EQ(to_text(item),
              R"({"id":"n\"1","kind":"note","size":-3,"count":0,"meta":{"a":2,"b":1},"tags":["t"],)"
              R"("totals":{"a":1,"b":2},"flags":{"enabled":false,"owners":true,"guests":false,"own":false},)"
              R"("storage":null,"download_enabled":false})");
    // The encoded value goes straight into the decoder, with no text in between.
    auto back = decode<Item>(encode(item));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    // Item defines no equality operator, so the two records are compared through their text.
    EXPECT_EQ(to_text(*back), to_text(item));
}

TEST(RecordEncode, CompactText) {
    const Json v = value(R"({"b":1e20,"a":"x\u0001\n\"\\/é","c":[1.0,-0.5,1e-7,12,-3,true,null,{}]})");
    // Whole floating point numbers keep their `.0`, which lets them be read back as floating
    // point. Exponents carry neither plus sign nor padding, and non-ASCII text and the slash stay
    // unescaped. Only the key order differs from the input.
    EXPECT_EQ(compact_text(v), R"({"a":"x\u0001\n\"\\/é","b":1e20,"c":[1.0,-0.5,1e-7,12,-3,true,null,{}]})");
    OrderedJson o = OrderedJson::object();
    // JSON has no notation for NaN, so the writer needs a substitute.
    o["z"] = std::nan("");
    o["a"] = 0.25;
    EXPECT_EQ(write_compact(o), R"({"z":null,"a":0.25})") << "insertion order kept, non-finite written as null";
    // compact_text sorts the keys even when the value it is given remembers insertion order.
    EXPECT_EQ(compact_text(o), R"({"a":0.25,"z":null})");
}

TEST(ValueDescription, EveryKind) {
    const std::pair<Json, const char*> cases[] = {
        {Json(nullptr), "null"},
        {Json(true), "boolean `true`"},
        {Json(false), "boolean `false`"},
        {Json(5), "integer `5`"},
        {Json(-5), "integer `-5`"},
        {Json(18446744073709551615ull), "integer `18446744073709551615`"},
        {Json(1.5), "floating point `1.5`"},
        {Json(-2.0), "floating point `-2.0`"},
        {Json(1e15), "floating point `1000000000000000.0`"},
        {Json(1e16), "floating point `1e16`"},
        {Json(1.25e30), "floating point `1.25e30`"},
        {Json(0.0001), "floating point `0.0001`"},
        {Json(1.5e-7), "floating point `1.5e-7`"},
        {Json(0.1 + 0.2), "floating point `0.30000000000000004`"},
        {Json("x"), "string \"x\""},
        {Json("a\"b\\c\nd\te\x01"), R"(string "a\"b\\c\nd\te\u{1}")"},
        {Json("é"), "string \"é\""},
        {Json::array(), "sequence"},
        {Json::object(), "map"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(describe(v), text) << v.dump();
}

TEST(Messages, VariantAndFieldLists) {
    EXPECT_EQ(unknown_variant("x", {}), "unknown variant `x`, there are no variants");
    // The wording depends on the number of names: one stands alone, two are joined by `or`, and
    // three follow `one of`, as in the field list below.
    EXPECT_EQ(unknown_variant("x", {"a"}), "unknown variant `x`, expected `a`");
    EXPECT_EQ(unknown_variant("x", {"a", "b"}), "unknown variant `x`, expected `a` or `b`");
    const std::string_view fields[] = {"a", "b", "c"};
    EXPECT_EQ(unknown_field("x", fields), "unknown field `x`, expected one of `a`, `b`, `c`");
    EXPECT_EQ(duplicate_field("kind"), "duplicate field `kind`");
}

TEST(LenientReaders, IntegerTexts) {
    struct Case {
        const char* text;
        // Wider than the i32 being tested; an empty optional marks a row that must fail.
        std::optional<std::int64_t> i32;  // none: the error below
        const char* error32;
        // A null pointer means the text is a valid u32; the value itself is not compared.
        const char* error_u32;
    };
    // The minus sign separates the two types: "-0" is 0 for i32, but for u32 the sign is already
    // an invalid digit, so "-2147483649" is never called too small there. "2147483648" is one too
    // many for i32 and fits u32, and "4294967296" is one too many for both. Spaces are not
    // trimmed.
    const Case cases[] = {
        {"500", 500, nullptr, nullptr},
        {"+500", 500, nullptr, nullptr},
        {"0012", 12, nullptr, nullptr},
        {"-0", 0, nullptr, "invalid digit found in string"},
        {"-2147483648", INT32_MIN, nullptr, "invalid digit found in string"},
        {"", std::nullopt, "cannot parse integer from empty string", "cannot parse integer from empty string"},
        {"+", std::nullopt, "invalid digit found in string", "invalid digit found in string"},
        {"-", std::nullopt, "invalid digit found in string", "invalid digit found in string"},
        {" 5", std::nullopt, "invalid digit found in string", "invalid digit found in string"},
        {"5.0", std::nullopt, "invalid digit found in string", "invalid digit found in string"},
        {"2147483648", std::nullopt, "number too large to fit in target type", nullptr},
        {"-2147483649", std::nullopt, "number too small to fit in target type", "invalid digit found in string"},
        {"4294967296", std::nullopt, "number too large to fit in target type", "number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        auto r = parse_integer<std::int32_t>(c.text);
        if (c.i32) {
            ASSERT_TRUE(r.has_value()) << c.text;
            EXPECT_EQ(*r, *c.i32);
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error().message, c.error32) << c.text;
        }
        // Every row is read a second time as u32, whatever the i32 result was.
        auto u = parse_integer<std::uint32_t>(c.text);
        EXPECT_EQ(u.has_value(), c.error_u32 == nullptr) << c.text;
        if (!u) {
            EXPECT_EQ(u.error().message, c.error_u32) << c.text;
        }
    }
}

TEST(LenientReaders, FloatTexts) {
    // Digits may be missing on one side of the point but not on both, as the lone "." below shows.
    // A leading plus is accepted, and so are the short and long names of infinity.
    const std::pair<const char*, double> good[] = {{"0.5", 0.5}, {"5.", 5}, {".5", 0.5}, {"-1e3", -1000},
                                                   {"+1.5E-1", 0.15}, {"inf", INFINITY}, {"-Infinity", -INFINITY}};
    for (const auto& [text, expected] : good) {
        auto r = parse_float(text);
        ASSERT_TRUE(r.has_value()) << text;
        EXPECT_EQ(*r, expected) << text;
    }
    // NaN is unequal to itself, so it cannot go in the table above, which compares with equality.
    EXPECT_TRUE(std::isnan(*parse_float("NaN")));
    // The C function strtod would take leading spaces, hexadecimal and nan(1), so a reader built
    // on it alone would not pass these rows.
    const std::pair<const char*, const char*> bad[] = {{"", "cannot parse float from empty string"},
                                                       {" 1", "invalid float literal"},
                                                       {"1 ", "invalid float literal"},
                                                       {".", "invalid float literal"},
                                                       {"1e", "invalid float literal"},
                                                       {"0x10", "invalid float literal"},
                                                       {"nan(1)", "invalid float literal"}};
    for (const auto& [text, error] : bad) {
        auto r = parse_float(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().message, error) << text;
    }
    // An integer value is accepted and widened to double.
    EXPECT_EQ(*lenient_float(Json(2)), 2.0);
    EXPECT_EQ(lenient_float(Json(nullptr)).error().message, "expected number or string, got: null");
    // The outer result is a success and the optional inside it is empty, so null is a valid answer
    // here, unlike for lenient_float above.
    EXPECT_EQ(lenient_optional_integer<std::int64_t>(Json(nullptr)).value(), std::nullopt);
    EXPECT_EQ(lenient_optional_integer<std::int64_t>(Json::array({1, 2})).error().message,
              "expected number, string, or null, got: [1,2]");
}

TEST(TaggedEnum, TagIsCheckedBeforeTheVariantRecord) {
    // Fixes the tag member, the variant names and the description used in errors, so that each
    // check varies only the input.
    const auto tag = [](const char* text) { return read_tag(value(text), "type", {"file", "folder", "note"}, "internally tagged enum Node"); };
    // The result is the position in the list of names: "note" is third and gives 2.
    EXPECT_EQ(tag(R"({"id":"x","type":"note"})").value(), 2u);
    EXPECT_EQ(tag(R"({"id":"x"})").error().message, "missing field `type`");
    EXPECT_EQ(tag(R"({"type":"File"})").error().message, "unknown variant `File`, expected one of `file`, `folder`, `note`");
    // A tag of the wrong type is reported as such, before any comparison with the variant names.
    EXPECT_EQ(tag(R"({"type":1})").error().message, "invalid type: integer `1`, expected variant identifier");
    EXPECT_EQ(tag("true").error().message, "invalid type: boolean `true`, expected internally tagged enum Node");
}

}  // namespace
}  // namespace quilta::json::testing
