/*
 * Checks how a download is split into byte ranges and how a failed answer becomes an error. Each
 * chunk is tested as an offset with a length and as the request header built from it. Failed
 * answers yield one of two error types, chosen from the status and the body together.
 */
#include <gtest/gtest.h>

#include "quilta/storage/download.hpp"

namespace quilta::storage {
namespace {

TEST(DownloadChunks, RangesOfAFile) {
    struct Case {
        std::uint64_t size;
        std::uint64_t index;
        ChunkRange range;
        const char* header;
    };
    // The header's end is inclusive, so it is offset plus length minus one. The last chunk takes
    // what remains: 10,000,000 - 8,388,608 = 1,611,392 bytes. A file of exactly one chunk gets the
    // full length.
    for (const Case& c : std::vector<Case>{
             {10'000'000, 0, {0, 4'194'304}, "bytes=0-4194303"},
             {10'000'000, 1, {4'194'304, 4'194'304}, "bytes=4194304-8388607"},
             {10'000'000, 2, {8'388'608, 1'611'392}, "bytes=8388608-9999999"},
             {4'194'304, 0, {0, 4'194'304}, "bytes=0-4194303"},
         }) {
        EXPECT_EQ(chunk_range(c.size, c.index), c.range) << c.size << "/" << c.index;
        EXPECT_EQ(range_header(c.range), c.header) << c.size << "/" << c.index;
    }
    EXPECT_EQ(chunk_range(100, 1).length, 0u);  // past the end: nothing, not a wrapped length
}

TEST(DownloadChunks, ErrorOfAFailedAnswer) {
    struct Case {
        std::uint16_t status;
        std::string body;
        bool auth_poll;
        std::int64_t code;
        std::string text;
    };
    // A 401 is an AuthPollError only when its body carries no readable error; with one, the
    // service's code and text are kept. For other statuses a plain body such as "boom" becomes the
    // text, and an empty body gets a message made from the status.
    for (const Case& c : std::vector<Case>{
             {401, R"({"result":false,"error":{"code":10008,"text":"expired"}})", false, 10008, "expired"},
             {401, "", true, 0, ""},
             {401, "<html>", true, 0, ""},
             {403, R"({"result":false,"error":{"code":132102,"text":"no access"}})", false, 132102, "no access"},
             {404, "", false, 0, "File download failed with status 404 Not Found"},
             {599, "", false, 0, "File download failed with status 599 <unknown status code>"},
             {500, "boom", false, 0, "boom"},
         }) {
        const DownloadStatusError e = build_download_error(c.status, c.body);
        if (c.auth_poll) {
            // This alternative carries nothing further to compare.
            EXPECT_TRUE(std::holds_alternative<AuthPollError>(e)) << c.status << " " << c.body;
            continue;
        }
        const auto* api = std::get_if<api::ZorvApiError>(&e);
        ASSERT_NE(api, nullptr) << c.status << " " << c.body;
        EXPECT_EQ(api->http_status, c.status);
        EXPECT_EQ(api->api_error.code, c.code) << c.body;
        EXPECT_EQ(api->api_error.text, c.text) << c.body;
    }
}

}  // namespace
}  // namespace quilta::storage
