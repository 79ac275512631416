/*
 * Checks how workspace rows, offset pagination and the list of all workspaces are decoded from
 * JSON. Most rows come from one minimal valid object with a few members changed or removed, and
 * are decoded alone or placed in a list. Alone, a bad row gives an exact message; in a list it is
 * moved to the dropped rows and the others are kept. Structs are also tried as arrays, where
 * position takes the place of the name.
 */
#include <gtest/gtest.h>

#include "quilta/records/listings.hpp"
#include "quilta/records/workspace.hpp"
#include "tests/records/cases.hpp"

namespace quilta::records {
namespace {

using json::Json;
using testing::expect_errors;

// Applies the changes in order to a fresh minimal row. The marker kGone removes a member, whereas
// nullptr sets it to JSON null; the two differ because a required member gives "missing field" in
// one case and a type error in the other.
Json workspace(std::initializer_list<std::pair<const char*, Json>> changes = {}) {
    Json v = Json::parse(R"({"id":"W1","folder_name":"Team","name":"Team","perm_join":"invite",
      "perm_member_manage":"owner","intelligence":false})");
    for (const auto& [k, value] : changes) {
        if (value.is_discarded()) v.erase(k);
        else v[k] = value;
    }
    return v;
}

// A discarded value is not something a JSON document can contain, so it can mark removal without
// being mistaken for data.
const Json kGone = Json(Json::value_t::discarded);

// Plain functions around the decode template, so that the failure tables can take their addresses.
json::Decoded<WorkspaceDetails> decode_workspace(const Json& v) { return json::decode<WorkspaceDetails>(v); }
json::Decoded<OffsetPagination> decode_paging(const Json& v) { return json::decode<OffsetPagination>(v); }

TEST(WorkspaceRecord, MinimalAndFullRows) {
    auto w = decode_workspace(workspace());
    ASSERT_TRUE(w.has_value()) << w.error().message;
    EXPECT_EQ(w->id, "W1");
    // Tests that the optionals are empty, not that they are false: a decoded closed of false would
    // fail here.
    EXPECT_FALSE(w->closed || w->accent_color || w->platform || w->org_domain);

    // Text numbers may carry a sign, so "+42" gives 42 and "-0" gives 0. The accent color needs no
    // opacity, a null archived counts as absent, and the unknown result member is ignored.
    w = decode_workspace(workspace({{"closed", false},
                                    {"archived", nullptr},
                                    {"accent_color", Json::parse(R"({"color":"#123"})")},
                                    {"platform", "+42"},
                                    {"storage", "-0"},
                                    {"org_domain", "example.org"},
                                    {"result", Json::array()}}));
    ASSERT_TRUE(w.has_value()) << w.error().message;
    EXPECT_EQ(w->closed, false);
    EXPECT_FALSE(w->archived.has_value());
    EXPECT_EQ(w->accent_color, "#123");
    EXPECT_EQ(w->platform, 42);
    EXPECT_EQ(w->storage, 0);
    EXPECT_EQ(w->org_domain, "example.org");
}

TEST(WorkspaceRecord, PositionalForm) {
    // Optional members without a default still need their element; only defaulted ones may run out.
    Json arr = Json::parse(R"(["W1",null,null,null,null,"Team",null,null,"Team","invite","owner",null,null,true,
      null,null,null,null,null,null])");
    auto w = decode_workspace(arr);
    ASSERT_TRUE(w.has_value()) << w.error().message;
    EXPECT_TRUE(w->intelligence);
    // The length reported is the index of the first needed element that is missing. After "W1",
    // index 1 has a default and is passed over, so index 2 gives length 2. With 11 elements,
    // indexes 11 and 12 are passed over and intelligence at index 13 gives 13. Beyond the 20 known
    // elements, a surplus one is refused and the full count of 21 is reported.
    expect_errors(&decode_workspace,
                  {
                      {R"(["W1"])", "invalid length 2, expected struct WorkspaceDetails with 20 elements"},
                      {R"(["W1",null,null,null,null,"Team",null,null,"Team","invite","owner"])",
                       "invalid length 13, expected struct WorkspaceDetails with 20 elements"},
                      {[&] {
                           // Copies the row first, because the lambda refers to arr itself and
                           // pushing onto that would change it.
                           Json longer = arr;
                           longer.push_back(1);
                           return longer.dump();
                       }(),
                       "invalid length 21, expected fewer elements in array"},
                  });
}

TEST(WorkspaceRecord, RowFailures) {
    // With several required members gone, one fixed order picks the name: id before perm_join, and
    // folder_name before name. The value 1e21 is a whole number but is held as floating point, so
    // it fails by type and not by range.
    expect_errors(&decode_workspace,
                  {
                      {workspace({{"intelligence", nullptr}}).dump(), "invalid type: null, expected a boolean"},
                      {workspace({{"id", kGone}, {"perm_join", kGone}}).dump(), "missing field `id`"},
                      {workspace({{"name", kGone}, {"folder_name", kGone}}).dump(), "missing field `folder_name`"},
                      // A malformed member is reported before a missing one.
                      {workspace({{"id", kGone}, {"platform", ""}}).dump(), "cannot parse integer from empty string"},
                      {workspace({{"platform", 4.2}}).dump(), "invalid type: floating point `4.2`, expected i64"},
                      {workspace({{"storage", 1e21}}).dump(), "invalid type: floating point `1e21`, expected i64"},
                      {workspace({{"storage", Json::object()}}).dump(), "expected number, string, or null, got: {}"},
                      {workspace({{"locked", "true"}}).dump(), "invalid type: string \"true\", expected a boolean"},
                      {workspace({{"logo", 3}}).dump(), "invalid type: integer `3`, expected a string"},
                      {"true", "invalid type: boolean `true`, expected struct WorkspaceDetails"},
                  });
}

// Unlike platform and storage in a workspace row, these counts must be JSON integers: "100" and
// 100.0 are both refused, and so is 9223372036854775808, one above the 64-bit maximum. Unknown
// members such as x are ignored.
TEST(OffsetPaginationRecord, StrictIntegers) {
    auto p = decode_paging(Json::parse(R"({"has_more":true,"limit":25,"offset":0,"total":80,"x":"y"})"));
    ASSERT_TRUE(p.has_value()) << p.error().message;
    EXPECT_EQ(p->limit, 25);
    expect_errors(&decode_paging,
                  {
                      {R"({"has_more":true,"limit":25,"offset":0})", "missing field `total`"},
                      {R"({"limit":25})", "missing field `has_more`"},
                      {R"({"has_more":true,"limit":"100","offset":0,"total":1})",
                       "invalid type: string \"100\", expected i64"},
                      {R"({"has_more":true,"limit":100.0,"offset":0,"total":1})",
                       "invalid type: floating point `100.0`, expected i64"},
                      {R"({"has_more":true,"limit":9223372036854775808,"offset":0,"total":1})",
                       "invalid value: integer `9223372036854775808`, expected i64"},
                      {R"({"has_more":null,"limit":1,"offset":0,"total":1})", "invalid type: null, expected a boolean"},
                      {R"([true,1,0])", "invalid length 3, expected struct OffsetPagination with 4 elements"},
                      {R"([true,1,0,1,2])", "invalid length 5, expected fewer elements in array"},
                      {R"("p")", "invalid type: string \"p\", expected struct OffsetPagination"},
                  });
}

json::Decoded<AllWorkspacesResponse> decode_all(const Json& v) { return json::decode<AllWorkspacesResponse>(v); }

TEST(WorkspaceListing, DropsFailingRows) {
    Json body;
    // Only intelligence is wrong here. The id and name are intact, so the dropped row can still
    // report them although the row as a whole did not decode.
    Json bad = workspace({{"id", "W2"}, {"name", "Broken"}, {"intelligence", nullptr}});
    body["workspaces"] = Json::array({workspace(), bad, workspace({{"id", "W3"}})});
    body["result"] = true;
    auto all = decode_all(body);
    ASSERT_TRUE(all.has_value()) << all.error().message;
    ASSERT_EQ(all->workspaces.items.size(), 2u);
    // W3 was third in the list and moves up to index 1, since the failing row leaves no gap among
    // the kept ones.
    EXPECT_EQ(all->workspaces.items[1].id, "W3");
    ASSERT_EQ(all->workspaces.dropped.size(), 1u);
    const DroppedRow& d = all->workspaces.dropped[0];
    EXPECT_EQ(d.error, "invalid type: null, expected a boolean");
    EXPECT_EQ(d.id, "W2");
    EXPECT_EQ(d.name, "Broken");
    // This row has no password, so its text must match the compact dump of the input exactly.
    EXPECT_EQ(d.row, bad.dump());

    // The outer array is the response and its single element is the empty list. A bare [] lacks
    // that element, and [[],[]] has one too many.
    auto positional = decode_all(Json::parse(R"([[]])"));
    ASSERT_TRUE(positional.has_value()) << positional.error().message;
    EXPECT_TRUE(positional->workspaces.items.empty());

    // A list that is null, an object or absent fails the whole response, since there are no rows
    // to drop one by one.
    expect_errors(&decode_all,
                  {
                      {R"({"result":true})", "missing field `workspaces`"},
                      {R"({"workspaces":null})", "invalid type: null, expected a sequence"},
                      {R"({"workspaces":{}})", "invalid type: map, expected a sequence"},
                      {"[]", "invalid length 0, expected struct AllWorkspacesResponse with 1 element"},
                      {"[[],[]]", "invalid length 2, expected fewer elements in array"},
                      {"null", "invalid type: null, expected struct AllWorkspacesResponse"},
                  });
}

// Any listing's dropped row, not only a share's, keeps an object's "password" out of its text.
TEST(WorkspaceListing, DroppedRowTextLeavesOutAPassword) {
    // The null intelligence makes the row fail, and the copy differs from it by the password
    // alone. The dropped text must therefore equal the dump of the row that never had one.
    Json bad = workspace({{"id", "W2"}, {"intelligence", nullptr}});
    Json with_secret = bad;
    with_secret["password"] = "hunter2";
    Json body;
    body["workspaces"] = Json::array({with_secret});
    auto all = decode_all(body);
    ASSERT_TRUE(all.has_value()) << all.error().message;
    ASSERT_EQ(all->workspaces.dropped.size(), 1u);
    const DroppedRow& d = all->workspaces.dropped[0];
    EXPECT_EQ(d.row, bad.dump());
    EXPECT_EQ(d.id, "W2");
    EXPECT_EQ(d.error, "invalid type: null, expected a boolean");

    // Only a top-level member of an object row is a password; other rows are shown as they are.
    for (const char* text : {R"(["password","hunter2"])", R"({"id":"W4","nested":{"password":"p"}})"}) {
        // Builds the dropped row directly, without a listing around it. The texts are compact and
        // have their keys in sorted order, so an unchanged row is written back character for
        // character.
        EXPECT_EQ(make_dropped_row(Json::parse(text), "e").row, text);
    }
}

}  // namespace
}  // namespace quilta::records
