/*
 * Checks how one page of a node listing is decoded: a good page gives typed nodes and pagination,
 * a bad one an exact error message. Cases start from a valid file or folder, change or remove
 * members through small helpers that return copies, and wrap the result in a page for
 * decode_paged_nodes. Good pages are handed over as parsed JSON, while failures are listed as JSON
 * text beside the message they must produce.
 */
#include <gtest/gtest.h>

#include "quilta/records/listing.hpp"
#include "tests/records/cases.hpp"

namespace quilta::records {
namespace {

using json::Json;
using testing::expect_errors;

// The size is text with leading zeros and must be read as decimal 12, not as octal.
const char* kFile = R"({"type":"file","id":"F1","name":"a.txt","parent":"P","version":"3","created":"c",
  "modified":"m","restricted":false,"dmca":false,"locked":false,"size":"0012","hash":"h","hash_algo":"sha384",
  "mimetype":"text/plain","mimecategory":"text"})";
// An empty lock_info object still decodes as present, while is_share_root and share_id are left
// out here and must decode as absent.
const char* kFolder = R"({"type":"folder","id":"D1","name":"docs","parent":"P","version":"1","created":"c",
  "modified":"m","restricted":false,"dmca":false,"locked":true,"lock_info":{}})";

// Pagination is passed as text so that a case can fix the exact number form: 500, 500.0 and "500"
// are three different inputs to the decoder.
Json page_with(const Json& node, const std::string& pagination = R"({"has_more":false,"page_size":500})") {
    Json body;
    body["nodes"]["items"] = Json::array({node});
    body["pagination"] = Json::parse(pagination);
    return body;
}

Json with(Json v, const std::string& key, const Json& value) {
    v[key] = value;
    return v;
}
// Text such as kFile picks this overload, which parses it. Without it the text would turn into a
// JSON string value instead of an object, and setting a key on that throws.
Json with(const char* base, const std::string& key, const Json& value) { return with(Json::parse(base), key, value); }

Json without(Json v, std::initializer_list<const char*> keys) {
    for (const char* k : keys) v.erase(k);
    return v;
}
Json without(const char* base, std::initializer_list<const char*> keys) { return without(Json::parse(base), keys); }

TEST(ListingRecords, PageOfFileFolderAndNote) {
    Json body = page_with(Json::parse(kFile), R"({"has_more":true,"next_cursor":"c2","page_size":"+500"})");
    body["nodes"]["items"].push_back(Json::parse(kFolder));
    // A note carries the same members as a file, so only the type changes here and file() below
    // must still return its hash.
    body["nodes"]["items"].push_back(with(kFile, "type", "note"));
    body["result"] = true;
    auto page = decode_paged_nodes(body);
    ASSERT_TRUE(page.has_value()) << page.error().message;
    ASSERT_EQ(page->nodes.items.size(), 3u);
    const Node& file = page->nodes.items[0];
    EXPECT_EQ(file.type, NodeType::File);
    ASSERT_NE(file.file(), nullptr);
    EXPECT_EQ(file.file()->size, 12);
    EXPECT_FALSE(file.file()->lock_info.has_value());
    const Node& folder = page->nodes.items[1];
    ASSERT_NE(folder.folder(), nullptr);
    EXPECT_EQ(folder.folder()->id, "D1");
    EXPECT_EQ(folder.folder()->lock_info, Json::object());
    EXPECT_FALSE(folder.folder()->is_share_root.has_value());
    EXPECT_FALSE(folder.folder()->share_id.has_value());
    EXPECT_EQ(page->nodes.items[2].type, NodeType::Note);
    EXPECT_EQ(page->nodes.items[2].file()->hash, "h");
    EXPECT_TRUE(page->pagination.has_more);
    EXPECT_EQ(page->pagination.next_cursor, "c2");
    EXPECT_EQ(page->pagination.page_size, 500);
}

// A missing cursor and a null one both decode to no cursor, yet an empty string stays an empty
// cursor, so the two results must be told apart. The page size may be a number or decimal text,
// down to the lowest 32-bit value.
TEST(ListingRecords, CursorAndPageSizeForms) {
    struct Case {
        const char* pagination;
        std::optional<std::string> cursor;
        std::int32_t page_size;
    };
    for (const Case& c : std::vector<Case>{
             {R"({"has_more":false,"page_size":500})", std::nullopt, 500},
             {R"({"has_more":false,"next_cursor":null,"page_size":"500"})", std::nullopt, 500},
             {R"({"has_more":false,"next_cursor":"","page_size":"-2147483648"})", "", INT32_MIN},
         }) {
        Json body = Json::parse(R"({"nodes":{"items":[]}})");
        body["pagination"] = Json::parse(c.pagination);
        auto page = decode_paged_nodes(body);
        ASSERT_TRUE(page.has_value()) << c.pagination << ": " << page.error().message;
        EXPECT_EQ(page->pagination.next_cursor, c.cursor) << c.pagination;
        EXPECT_EQ(page->pagination.page_size, c.page_size) << c.pagination;
        EXPECT_TRUE(page->nodes.items.empty());
    }
}

TEST(ListingRecords, PageFailures) {
    // This helper varies the node under valid paging and the next varies the paging around a valid
    // file, so the message has to come from the half being varied.
    const auto page = [](const Json& node) { return page_with(node).dump(); };
    const auto paging = [](const char* p) { return page_with(Json::parse(kFile), p).dump(); };
    // Members that are present are decoded in key order, before missing ones are looked for.
    // Missing members follow a fixed order of their own: with id and hash both gone, id is named
    // although hash sorts first. The value 2147483648 is one above the 32-bit maximum, and its
    // number form and text form fail with different messages.
    expect_errors(&decode_paged_nodes,
                  {
                      {R"({"pagination":{"has_more":false,"page_size":1}})", "missing field `nodes`"},
                      {R"({"nodes":{"items":[]}})", "missing field `pagination`"},
                      {R"({"nodes":{"items":{}},"pagination":{}})", "invalid type: map, expected a sequence"},
                      {R"([])", "invalid length 0, expected struct PagedNodesResponse with 2 elements"},
                      {R"("page")", "invalid type: string \"page\", expected struct PagedNodesResponse"},
                      {R"({"nodes":null,"pagination":{}})", "invalid type: null, expected struct NodesContainer"},
                      {page(Json(5)), "invalid type: integer `5`, expected internally tagged enum Node"},
                      {page(without(kFile, {"type"})), "missing field `type`"},
                      {page(with(kFile, "type", "File")), "unknown variant `File`, expected one of `file`, `folder`, `note`"},
                      {page(without(kFile, {"hash"})), "missing field `hash`"},
                      {page(without(with(kFile, "type", "note"), {"hash"})), "missing field `hash`"},
                      {page(without(kFile, {"id", "hash"})), "missing field `id`"},
                      {page(with(kFile, "restricted", "false")), "invalid type: string \"false\", expected a boolean"},
                      // One bad node after good ones fails the whole page.
                      {[] {
                           Json body = page_with(Json::parse(kFile));
                           body["nodes"]["items"].push_back(Json::parse(kFolder));
                           // The number 0 is not taken as false, so this third node fails after
                           // two that decode.
                           body["nodes"]["items"].push_back(with(kFolder, "dmca", 0));
                           return body.dump();
                       }(),
                       "invalid type: integer `0`, expected a boolean"},
                      // The smallest malformed name wins over later ones and over any missing member.
                      {page(without(with(with(kFile, "restricted", 1), "dmca", "x"), {"id"})),
                       "invalid type: string \"x\", expected a boolean"},
                      {page(with(kFile, "size", "")), "cannot parse integer from empty string"},
                      {page(with(kFile, "size", nullptr)), "expected number or string, got: null"},
                      {page(with(kFile, "size", 1.5)), "invalid type: floating point `1.5`, expected i64"},
                      {page(with(kFolder, "is_share_root", "true")), "invalid type: string \"true\", expected a boolean"},
                      {page(with(kFolder, "share_id", 7)), "invalid type: integer `7`, expected a string"},
                      {paging(R"({"has_more":false,"page_size":500.0})"), "invalid type: floating point `500.0`, expected i32"},
                      {paging(R"({"has_more":false,"page_size":"5e2"})"), "invalid digit found in string"},
                      {paging(R"({"has_more":false,"page_size":2147483648})"), "invalid value: integer `2147483648`, expected i32"},
                      {paging(R"({"has_more":false,"page_size":"2147483648"})"), "number too large to fit in target type"},
                      {paging(R"({"has_more":false,"page_size":true})"), "expected number or string, got: true"},
                  });
}

}  // namespace
}  // namespace quilta::records
