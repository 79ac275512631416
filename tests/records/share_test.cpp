/*
 * Checks how share rows, and the pages that list them, are decoded from JSON. One complete row
 * feeds nearly all cases: it is used as an object, changed in a member or two, or flattened to an
 * array, then decoded alone or inside a page. A row that fails alone gives one exact message,
 * whereas a failing row in a page is set aside with its message, id, name and text while the other
 * rows are kept. A password must show up neither in a failure message nor in the text of a row set
 * aside.
 */
#include <gtest/gtest.h>

#include "quilta/records/listings.hpp"
#include "quilta/records/share.hpp"
#include "tests/records/cases.hpp"

namespace quilta::records {
namespace {

using json::Json;
using testing::expect_errors;

// Every member present, in declaration order, so that the positional form can be built from it.
json::OrderedJson full_share() {
    // The values mix the accepted forms: platform and background_image are decimal text, storage
    // is a number, event_flow is an array that stands for a struct, and multiplayer has an extra
    // member that must be ignored. Adding, removing or moving a member shifts the positions after
    // it, so the counts passed to positional and the lengths in the expected messages have to
    // change with it.
    return json::OrderedJson::parse(R"({
      "id":"S1","access_options":"a","storage_mode":"s","share_category":"c","is_orphaned":false,
      "folder_node_id":null,
      "capabilities":{"can_archive":true,"can_set_expiration":false,"can_unarchive":false,"can_update_expiration":false,
                      "can_update_after_expiration":false,"require_expiration":false,"auto_archive_expired":false},
      "activity_tracking":{"enabled":true,"owner_activity":true,"guest_activity":false,"own_activity":true,
                           "all_upload_activity":false},
      "closed":false,"archived":false,
      "comments":{"enabled":true,"owner_comments_visible":true,"guest_comments_visible":true,
                  "personal_replies_visible":false,"owner_replies_visible":true},
      "custom_name":"Team","description":null,"display_type":"grid","download_enabled":true,
      "event_flow":[true,false,true,false],
      "filesystem":{"file_creation":true,"file_modification":"all","file_download":"all","file_view":"all",
                    "folder_creation":false,"folder_modification":"owner"},
      "invite":{"can_invite":true},
      "link_1":null,"link_2":null,"link_3":null,"locked":null,"logo":null,"background":null,
      "member_visibility":{"user_can_see_members":true,"owners_can_see_members":true,"guests_can_see_members":false},
      "multiplayer":{"enabled_for_user":true,"enabled_for_owners":true,"enabled_for_guests":false,
                     "owners_can_see_guests":true,"guests_can_see_owners":false,"extra":[1]},
      "parent_type":"workspace","parent_workspace":"W1","parent_user":null,"parent_org":null,"creator":"u1",
      "share_link":null,"platform":"42","share_level":"owner","storage":-7,"intelligence":false,"suspended":false,
      "title":null,"custom_url":null,"user_status":"active","workspace_style":true,"share_type":"shared",
      "notify":"all","guest_chat_enabled":false,"accent_color":{"color":"#ff0000","opacity":1},
      "background_color1":{"color":"#000","opacity":"0.5"},"background_color2":null,
      "background_image":"12","password":"hunter2","created":"2026-01-01","updated":null,"expires":null,
      "deleted":null})");
}

// Returns a key-sorted copy, which suits the object form because its members are matched by name.
// A key the row lacks is added, not refused.
Json share_with(const std::string& key, const Json& value) {
    Json v = json::to_sorted(full_share());
    v[key] = value;
    return v;
}

Json share_without(std::initializer_list<const char*> keys) {
    Json v = json::to_sorted(full_share());
    for (const char* k : keys) v.erase(k);
    return v;
}

// Takes the first count values in the order of full_share and drops their names. Sorting the row
// first would put accent_color where id belongs, so the ordered row is walked and just the nested
// values are sorted. A count above the 53 members is filled up with nulls: positional(54) is a
// complete row plus one surplus null.
Json positional(std::size_t count) {
    Json arr = Json::array();
    const json::OrderedJson share = full_share();
    for (const auto& member : share) {
        if (arr.size() == count) break;
        arr.push_back(json::to_sorted(member));
    }
    while (arr.size() < count) arr.push_back(nullptr);
    return arr;
}

TEST(ShareRecord, DecodesObjectAndPositionalFormsAlike) {
    // 53 is the full number of members, so the array form carries the same values as the object,
    // and a field read from the wrong position would fail the checks below.
    for (const Json& row : {json::to_sorted(full_share()), positional(53)}) {
        auto s = decode_share_details(row);
        ASSERT_TRUE(s.has_value()) << s.error().message;
        EXPECT_EQ(s->id, "S1");
        EXPECT_EQ(s->platform, 42);
        EXPECT_EQ(s->storage, -7);
        EXPECT_EQ(s->background_image, 12);
        // The input is an object with a color and an opacity, of which just the color text is
        // kept. The background colors below stay structs with both parts.
        EXPECT_EQ(s->accent_color, "#ff0000");
        ASSERT_TRUE(s->background_color1.has_value());
        EXPECT_EQ(s->background_color1->opacity, 0.5);
        EXPECT_FALSE(s->background_color2.has_value());
        // The input is [true,false,true,false], so this field and the next take the first and
        // third elements between them.
        EXPECT_TRUE(s->event_flow.enabled);
        EXPECT_TRUE(s->event_flow.can_see_owner_events);
        EXPECT_FALSE(s->invite.setting.has_value());
        EXPECT_TRUE(s->capabilities.can_archive);
        // An optional equals false only when it holds a value, so this tells a decoded false from
        // an absent one. The null given for locked leaves no value at all.
        EXPECT_EQ(s->suspended, false);
        EXPECT_FALSE(s->locked.has_value());
        EXPECT_EQ(s->password, "hunter2");
    }
}

// A missing download_enabled falls back to false, although an explicit null for it is an error in
// RowFailures below. The other removed members are optionals that must end up empty.
TEST(ShareRecord, AbsentOptionalsAndDefaults) {
    auto s = decode_share_details(share_without({"download_enabled", "title", "locked", "suspended", "folder_node_id",
                                                 "platform", "storage", "accent_color", "background_color1",
                                                 "password"}));
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_FALSE(s->download_enabled);
    // Each optional converts to whether it holds a value, not to the value itself, so a decoded
    // false or 0 would fail here as well.
    EXPECT_FALSE(s->title || s->locked || s->suspended || s->folder_node_id || s->platform || s->storage ||
                 s->accent_color || s->background_color1 || s->password);
    // Keys are matched with case; an upper-case twin is ignored.
    Json upper = share_without({"id"});
    upper["ID"] = "S1";
    EXPECT_EQ(decode_share_details(upper).error().message, "missing field `id`");
}

// Text is kept as it is, even when empty, and an object whose color is text is reduced to that
// text. Other values become their JSON text: {"opacity":0.5,"color":3} has no text color, so the
// whole object is kept, with its keys sorted. Null gives no value. Unlike the background colors,
// this field accepts every form tried here.
TEST(ShareRecord, AccentColorForms) {
    struct Case {
        Json value;
        std::optional<std::string> text;
    };
    for (const Case& c : std::vector<Case>{
             {"#abc", "#abc"},
             {"", ""},
             {Json::parse(R"({"opacity":1,"color":"#fff"})"), "#fff"},
             {Json::parse(R"({"opacity":0.5,"color":3})"), R"({"color":3,"opacity":0.5})"},
             {255, "255"},
             {7.0, "7.0"},  // a whole-number float keeps its decimal point
             {true, "true"},
             {Json::array({1, 2}), "[1,2]"},
             {nullptr, std::nullopt},
         }) {
        auto s = decode_share_details(share_with("accent_color", c.value));
        ASSERT_TRUE(s.has_value()) << c.value.dump() << ": " << s.error().message;
        EXPECT_EQ(s->accent_color, c.text) << c.value.dump();
    }
}

// Shows which forms each kind of member refuses and which failure is named. Numeric text is not
// trimmed, so " 1" fails, and a floating point number is refused even when whole, as 42.0 is. The
// 64-bit cases lie one step outside the range at either end. Nested structs report their own
// missing members by the bare name, without the name of the member that holds them.
TEST(ShareRecord, RowFailures) {
    const auto row = [](const std::string& key, const Json& v) { return share_with(key, v).dump(); };
    // For short arrays, the length in the message is the index of the first element that is needed
    // but missing, not the array's size. With 14 elements, index 14 is download_enabled, which has
    // a default and is passed over, so event_flow at index 15 gives length 15. With 44,
    // accent_color is passed over the same way and gives 45. With 5, folder_node_id at index 5 has
    // no default, although it may be null.
    expect_errors(&decode_share_details,
                  {
                      {share_without({"id", "notify"}).dump(), "missing field `id`"},
                      {share_without({"background_image"}).dump(), "missing field `background_image`"},
                      // "archived" sorts before "closed", so its failure is the one reported.
                      {[] {
                           Json v = share_with("closed", "no");
                           // Null is what the expected message names. Had closed been decoded
                           // first, the message would quote the string "no" instead.
                           v["archived"] = nullptr;
                           return v.dump();
                       }(),
                       "invalid type: null, expected a boolean"},
                      {row("download_enabled", nullptr), "invalid type: null, expected a boolean"},
                      {row("locked", "true"), "invalid type: string \"true\", expected a boolean"},
                      {row("platform", ""), "cannot parse integer from empty string"},
                      {row("platform", 1.5), "invalid type: floating point `1.5`, expected i64"},
                      {row("storage", 42.0), "invalid type: floating point `42.0`, expected i64"},
                      {row("platform", true), "expected number, string, or null, got: true"},
                      {row("storage", "9223372036854775808"), "number too large to fit in target type"},
                      {row("storage", "-9223372036854775809"), "number too small to fit in target type"},
                      {row("platform", Json(9223372036854775808ULL)),
                       "invalid value: integer `9223372036854775808`, expected i64"},
                      {row("storage", " 1"), "invalid digit found in string"},
                      {row("background_image", nullptr), "expected number or string, got: null"},
                      {row("capabilities", nullptr), "invalid type: null, expected struct Capabilities"},
                      {row("multiplayer", "x"), "invalid type: string \"x\", expected struct Multiplayer"},
                      {row("capabilities", Json::object()), "missing field `can_archive`"},
                      {row("comments", Json::parse(R"({"Enabled":true})")), "missing field `enabled`"},
                      {row("comments", Json::parse(R"({"enabled":true,"owner_comments_visible":true,
                        "guest_comments_visible":true,"personal_replies_visible":true})")),
                       "missing field `owner_replies_visible`"},
                      {row("invite", Json::parse(R"({"setting":5,"can_invite":true})")),
                       "invalid type: integer `5`, expected a string"},
                      {row("filesystem", Json::parse(R"({"file_view":true})")),
                       "invalid type: boolean `true`, expected a string"},
                      {row("filesystem", Json::parse(R"({"file_creation":"yes"})")),
                       "invalid type: string \"yes\", expected a boolean"},
                      {row("event_flow", Json::array({true})), "invalid length 1, expected struct EventFlow with 4 elements"},
                      {row("event_flow", Json::array({true, true, true, true, true})),
                       "invalid length 5, expected fewer elements in array"},
                      {row("background_color1", "#fff"), "invalid type: string \"#fff\", expected struct BackgroundColor"},
                      {row("background_color1", Json::parse(R"({"color":"#fff"})")), "missing field `opacity`"},
                      {row("background_color1", Json::parse(R"({"color":"#fff","opacity":null})")),
                       "expected number or string, got: null"},
                      {row("background_color1", Json::parse(R"({"color":"#fff","opacity":""})")),
                       "cannot parse float from empty string"},
                      {row("background_color1", Json::parse(R"({"color":"#fff","opacity":"half"})")),
                       "invalid float literal"},
                      {row("background_color2", Json::parse(R"({"color":1,"opacity":1})")),
                       "invalid type: integer `1`, expected a string"},
                      {"null", "invalid type: null, expected struct ShareDetails"},
                      {"42", "invalid type: integer `42`, expected struct ShareDetails"},
                      {positional(54).dump(), "invalid length 54, expected fewer elements in array"},
                      {positional(14).dump(), "invalid length 15, expected struct ShareDetails with 53 elements"},
                      {positional(5).dump(), "invalid length 5, expected struct ShareDetails with 53 elements"},
                      {positional(44).dump(), "invalid length 45, expected struct ShareDetails with 53 elements"},
                  });
}

// Other type errors quote the value they met, such as integer `1`, so a password of the wrong type
// needs a message without its value. A string would decode normally, hence the number, float,
// array and object, which all contain the same digits to search for.
TEST(ShareRecord, PasswordNeverAppearsInAFailure) {
    for (const Json& secret : {Json(918273645), Json(918273645.5), Json::array({"918273645"}),
                               Json::parse(R"({"p":"918273645"})")}) {
        auto s = decode_share_details(share_with("password", secret));
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().message.find("918273645"), std::string::npos) << s.error().message;
        // Searching backwards from position 0 can match only at the start, so this checks the
        // prefix. The failure must still say that the type was wrong.
        EXPECT_EQ(s.error().message.rfind("invalid type: ", 0), 0u) << s.error().message;
    }
}

// Wraps the decode template in a plain function, whose address the failure table below can take.
json::Decoded<WorkspaceSharesResponse> decode_shares_page(const Json& v) {
    return json::decode<WorkspaceSharesResponse>(v);
}

TEST(ShareListing, DropsFailingRowsWithoutTheirPassword) {
    // The row keeps the id S1 from full_share, so the dropped row and the first kept row share an
    // id. The name added next is not needed to decode a share, but the dropped row has to report
    // it.
    Json bad = share_with("closed", "no");
    bad["name"] = "Bad share";
    Json page;
    page["shares"] = Json::array({share_with("id", "S1"), bad, share_with("id", "S3")});
    page["pagination"] = Json::parse(R"({"has_more":false,"limit":100,"offset":0,"total":3})");
    page["result"] = true;
    auto p = decode_shares_page(page);
    ASSERT_TRUE(p.has_value()) << p.error().message;
    ASSERT_EQ(p->shares.items.size(), 2u);
    // Kept rows stay in page order and close the gap: S3 was third in the page and is now at index
    // 1.
    EXPECT_EQ(p->shares.items[1].id, "S3");
    ASSERT_EQ(p->shares.dropped.size(), 1u);
    const DroppedRow& dropped = p->shares.dropped[0];
    EXPECT_EQ(dropped.error, "invalid type: string \"no\", expected a boolean");
    EXPECT_EQ(dropped.id, "S1");
    EXPECT_EQ(dropped.name, "Bad share");
    // Both the value and the key must be gone from the text, while the check on closed shows that
    // the rest of the row is still there.
    EXPECT_EQ(dropped.row.find("hunter2"), std::string::npos);
    EXPECT_EQ(dropped.row.find("password"), std::string::npos);
    EXPECT_NE(dropped.row.find("\"closed\":\"no\""), std::string::npos);

    // A page without rows is a success with nothing kept and nothing dropped, not a failure.
    auto empty = decode_shares_page(Json::parse(R"({"shares":[],"pagination":{"has_more":false,"limit":1,"offset":0,"total":0}})"));
    ASSERT_TRUE(empty.has_value()) << empty.error().message;
    EXPECT_TRUE(empty->shares.items.empty() && empty->shares.dropped.empty());
}

// Failures of the page itself are not dropped like rows: they fail the whole decode. As an array,
// the page holds the shares first and the pagination second, so [[],[true,1,0,0],3] has two good
// parts and fails on the surplus third. The limit must be a number, so "100" is refused here
// although platform and storage accept text.
TEST(ShareListing, PageFailures) {
    expect_errors(&decode_shares_page,
                  {
                      // "pagination" sorts before "shares" and is decoded first.
                      {R"({"shares":null,"pagination":{"limit":1}})", "missing field `has_more`"},
                      {R"({"shares":null,"pagination":{"has_more":false,"limit":1,"offset":0,"total":0}})",
                       "invalid type: null, expected a sequence"},
                      {R"({"pagination":{"has_more":false,"limit":1,"offset":0,"total":0}})", "missing field `shares`"},
                      {R"({"shares":[]})", "missing field `pagination`"},
                      {R"({"shares":[],"pagination":{"has_more":false,"limit":"100","offset":0,"total":0}})",
                       "invalid type: string \"100\", expected i64"},
                      {"[]", "invalid length 0, expected struct WorkspaceSharesResponse with 2 elements"},
                      {"[[]]", "invalid length 1, expected struct WorkspaceSharesResponse with 2 elements"},
                      {"[[],[true,1,0,0],3]", "invalid length 3, expected fewer elements in array"},
                      {"5", "invalid type: integer `5`, expected struct WorkspaceSharesResponse"},
                  });
}

}  // namespace
}  // namespace quilta::records
