// The fake service's storage endpoints behave as the client expects the service to.
#include <gtest/gtest.h>

#include <thread>

#include "quilta/api/request.hpp"
#include "quilta/storage/folder_list.hpp"
#include "quilta/storage/operations.hpp"
#include "tests/support/fake_service/change_feed.hpp"
#include "tests/support/fake_service/handlers_account.hpp"
#include "tests/storage/storage_fixture.hpp"

namespace quilta::storage {
namespace {

using testing::StorageFixture;
using Json = nlohmann::json;

// Fills W1's root with one folder and four files of 3 bytes, whose ids are "F-" plus the name. The
// tests rely on these ids and on the total of five nodes.
class FakeStorage : public StorageFixture {
protected:
    void SetUp() override {
        StorageFixture::SetUp();
        std::lock_guard lock(storage->mutex);
        storage->add_folder("workspace", "W1", "root", "D1", "b-folder");
        // Added out of alphabetical order, so that a sorted listing shows the service sorts and
        // does not just replay insertion order.
        for (const char* n : {"e.txt", "a.txt", "d.txt", "c.txt"}) storage->add_file("workspace", "W1", "root", std::string("F-") + n, n, 3, "h");
        // Five nodes at two to a page make pages of 2, 2 and 1, so every full listing of the root
        // has to follow cursors.
        storage->page_limit = 2;
    }

    // Files come first, then folders marked with a slash, so the result shows the order within
    // each group but not between them. The listing must have succeeded, since the value is read
    // unchecked.
    std::vector<std::string> listed(const tl::expected<FolderListing, FolderListError>& got) {
        std::vector<std::string> names;
        for (const auto& f : got->files) names.push_back(f.name);
        for (const auto& f : got->folders) names.push_back(f.name + "/");
        return names;
    }

    // Sends a form with the accepted token and returns the status with the parsed body. The status
    // is left for the caller to assert, and the body has to be JSON because parsing throws on
    // anything else.
    std::pair<int, Json> post(const std::string& path, std::vector<std::pair<std::string, std::string>> fields) {
        auto b = api::post_form_api_request(path, fields);
        b.bearer_auth("tok");
        auto sent = run(api::send_api_request(std::move(b)));
        EXPECT_TRUE(sent);
        auto text = run(sent->response.text());
        return {sent->response.status(), Json::parse(*text)};
    }
};

TEST_F(FakeStorage, ListsPageByPageInNameOrder) {
    ListingBreaker breaker;
    auto got = run(folder_list(ContainerRef::workspace("W1"), "tok", "root", breaker));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(listed(got), (std::vector<std::string>{"a.txt", "c.txt", "d.txt", "e.txt", "b-folder/"}));
    auto sent = fake->requests_to("v1.0/workspace/W1/storage/root/list");
    // Three pages mean three requests: the first has no cursor to send, and the last must carry
    // the one it was given.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_FALSE(sent[0].query_value("cursor"));
    EXPECT_TRUE(sent[2].query_value("cursor"));
}

// Every member of the service's records is on the page, null where a node has no value, and the
// values a node was given reach the client's decoder as given.
TEST_F(FakeStorage, ListingsCarryEveryMemberOfTheRecords) {
    // The quote, the backslash and the control byte must be escaped in JSON, and the last letter
    // is two bytes of UTF-8. The space after \x01 ends that escape, as a hex escape takes in every
    // hex digit that follows it.
    const std::string odd_name = "q\"uote\\d \x01 \xc3\xa9.txt";
    {
        std::lock_guard lock(storage->mutex);
        // Large enough for the whole folder to fit on one page, which the hand-made request
        // further down depends on, as it reads a single page.
        storage->page_limit = 500;
        // The reference is filled in completely before the next node is added, so it is not used
        // across a later insertion.
        auto& file = storage->add_file("workspace", "W1", "D1", "F-full", odd_name, 7, "ab12");
        file.version_tag = "v7k2.";
        file.created = "2025-03-01 10:00:00";
        file.modified = "2025-03-02 11:30:00";
        file.mimetype = "text/plain";
        file.mimecategory = "text";
        file.lock_info = Json{{"by", "u2"}};
        file.metadata = Json{{"creator", {{"id", "u1"}, {"name", "Ada"}}}};
        auto& shared = storage->add_folder("workspace", "W1", "D1", "D-shared", "shared");
        shared.is_share_root = true;
        shared.share_id = "S9";
        storage->add_folder("workspace", "W1", "D1", "D-plain", "plain");
    }
    ListingBreaker breaker;
    auto got = run(folder_list(ContainerRef::workspace("W1"), "tok", "D1", breaker));
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->files.size(), 1u);
    const auto& f = got->files[0];
    EXPECT_EQ(f.name, odd_name);
    // The service appends a number to the tag it was given: "v7k2." is listed as "v7k2.1".
    EXPECT_EQ(f.version, "v7k2.1");
    EXPECT_EQ(f.created, "2025-03-01 10:00:00");
    EXPECT_EQ(f.modified, "2025-03-02 11:30:00");
    EXPECT_EQ(f.mimetype, "text/plain");
    EXPECT_EQ(f.mimecategory, "text");
    EXPECT_EQ(f.hash, "ab12");
    EXPECT_EQ(f.size, 7);
    EXPECT_TRUE(f.locked);
    EXPECT_EQ(f.lock_info, Json({{"by", "u2"}}));
    EXPECT_EQ(f.metadata, Json({{"creator", {{"id", "u1"}, {"name", "Ada"}}}}));
    ASSERT_EQ(got->folders.size(), 2u);
    EXPECT_EQ(got->folders[0].name, "plain");
    // A plain folder has null for both share members, and the decoder must keep that apart from
    // false or an empty id.
    EXPECT_EQ(got->folders[0].is_share_root, std::nullopt);
    EXPECT_EQ(got->folders[0].share_id, std::nullopt);
    EXPECT_EQ(got->folders[1].is_share_root, true);
    EXPECT_EQ(got->folders[1].share_id, "S9");

    // The raw page is fetched as well, because the check below is about which members the JSON
    // has, not about decoded values.
    auto b = api::build_json_api_request("v1.0/workspace/W1/storage/D1/list");
    b.bearer_auth("tok");
    auto sent = run(api::send_api_request(std::move(b)));
    ASSERT_TRUE(sent);
    const auto page = Json::parse(*run(sent->response.text()));
    for (const auto& item : page["nodes"]["items"]) {
        const bool folder = item["type"] == "folder";
        const std::vector<std::string> members =
            folder ? std::vector<std::string>{"id", "name", "parent", "version", "created", "modified", "restricted", "dmca",
                                              "locked", "lock_info", "is_share_root", "share_id"}
                   : std::vector<std::string>{"id", "name", "parent", "version", "created", "modified", "restricted", "dmca",
                                              "locked", "lock_info", "size", "hash", "hash_algo", "mimetype",
                                              "mimecategory", "metadata"};
        // contains is true for a member whose value is null, so this fails only when the member is
        // absent.
        for (const auto& m : members) EXPECT_TRUE(item.contains(m)) << item["id"] << " lacks " << m;
    }
}

TEST_F(FakeStorage, ACursorOfAChangedContainerIsExpired) {
    storage->expire_cursors = 1;
    ListingBreaker breaker;
    auto got = run(folder_list(ContainerRef::workspace("W1"), "tok", "root", breaker));
    ASSERT_TRUE(got) << got.error().text();  // restarted once
    // Names gathered before the restart must be dropped; if they were kept, the list would be
    // longer than the five nodes.
    EXPECT_EQ(listed(got).size(), 5u);
    EXPECT_TRUE(capture.contains("Pagination cursor invalidated, restarting listing"));

    // A change between pages invalidates the cursor taken before it.
    auto first = run(api::send_api_request([&] {
        // The first page is requested by hand to get hold of its cursor, which folder_list does
        // not hand out.
        auto b = api::build_json_api_request("v1.0/workspace/W1/storage/root/list?page_size=2");
        b.bearer_auth("tok");
        return b;
    }()));
    auto page = Json::parse(*run(first->response.text()));
    const std::string cursor = page["pagination"]["next_cursor"];
    // The rename is the change that makes the cursor above stale. The next request sends that
    // cursor and must be answered with an error code instead of a page.
    ASSERT_TRUE(run(rename("tok", ContainerRef::workspace("W1"), "F-a.txt", "z.txt")));
    auto b = api::build_json_api_request("v1.0/workspace/W1/storage/root/list");
    b.bearer_auth("tok").query("cursor", cursor);
    auto stale = run(api::send_api_request(std::move(b)));
    EXPECT_EQ(Json::parse(*run(stale->response.text()))["error"]["code"], 175408);
}

TEST_F(FakeStorage, RefusalsByCode) {
    struct Case {
        std::int64_t code;
        int status;
        std::string expected;
    };
    for (const auto& c : std::vector<Case>{{1688, 402, "billing"}, {1695, 402, "billing"}, {1696, 402, "billing"},
                                           {10008, 401, "auth"}, {10011, 401, "auth"}, {132102, 404, "api"}}) {
        SCOPED_TRACE(c.code);
        {
            std::lock_guard lock(storage->mutex);
            // The error is keyed by the container's id here, where other tests key it by a file's
            // id.
            storage->errors["W1"] = fake::ForcedError{c.status, c.code, "refused", 1};
        }
        // A new breaker for each row, so that nothing one refused listing leaves in it can affect
        // the next.
        ListingBreaker breaker;
        auto got = run(folder_list(ContainerRef::workspace("W1"), "tok", "root", breaker));
        ASSERT_FALSE(got);
        const auto& v = got.error().value;
        // Turns the alternative held by the error into a word, so a mismatch prints as text; a
        // type the table does not expect shows up as "other".
        std::string kind = std::holds_alternative<api::BillingError>(v)               ? "billing"
                           : std::holds_alternative<FolderListError::AuthExpired>(v) ? "auth"
                           : std::holds_alternative<FolderListError::Api>(v)         ? "api"
                                                                                     : "other";
        EXPECT_EQ(kind, c.expected);
    }
    // From here the account accepts only "other", so the 401 below comes from the token check and
    // not from a forced error.
    fake->with_account([](fake::FakeAccount& a) { a.valid_access_tokens = {"other"}; });
    auto details = run(api::send_api_request([&] {
        auto b = api::build_json_api_request("v1.0/workspace/W1/storage/F-a.txt/details/");
        b.bearer_auth("tok");
        return b;
    }()));
    EXPECT_EQ(details->response.status(), 401);
}

TEST_F(FakeStorage, OperationsChangeTheTreeAndGoneNodesAnswer404Or410) {
    // The name has to survive form encoding: a bare "&" would end the field after "new ", and the
    // last letter is not ASCII.
    auto [s1, made] = post("v1.0/workspace/W1/storage/root/createfolder", {{"name", "new & é"}});
    ASSERT_EQ(s1, 200);
    auto [s2, again] = post("v1.0/workspace/W1/storage/root/createfolder", {{"name", "new & é"}});
    ASSERT_EQ(s2, 200);
    EXPECT_EQ(made["node"]["id"], again["node"]["id"]);  // an existing name answers the existing folder
    EXPECT_EQ(made["node"]["name"], "new & é");
    const std::string folder = made["node"]["id"];

    // The file is moved before the folder is deleted, so its 410 further down shows that a
    // deletion reaches the folder's contents.
    ASSERT_TRUE(run(move_node("tok", ContainerRef::workspace("W1"), "F-c.txt", folder)));
    {
        std::lock_guard lock(storage->mutex);
        // Stands in for a finished upload. U2 is never registered, so adding a file from it must
        // fail.
        storage->uploads["U1"] = "uploaded!";
    }
    auto added = run(addfile("tok", ContainerRef::workspace("W1"), folder, "up.txt", "U1"));
    ASSERT_TRUE(added) << added.error().text();
    EXPECT_EQ(added->node.parent, folder);
    auto unknown = run(addfile("tok", ContainerRef::workspace("W1"), folder, "up.txt", "U2"));
    ASSERT_FALSE(unknown);
    // U1 is used a second time, after addfile: taking an upload into one file does not use it up.
    ASSERT_TRUE(run(update_from_upload("tok", ContainerRef::workspace("W1"), "F-d.txt", "U1")));
    // Without a start or a length the whole content is read, which shows the new bytes replaced
    // the old ones.
    auto content = run(download_workspace_file_content("tok", "W1", "F-d.txt", std::nullopt, std::nullopt));
    ASSERT_TRUE(content);
    EXPECT_EQ(*content, "uploaded!");

    ListingBreaker breaker;
    auto inside = run(folder_list(ContainerRef::workspace("W1"), "tok", folder, breaker));
    ASSERT_TRUE(inside) << inside.error().text();
    EXPECT_EQ(listed(inside), (std::vector<std::string>{"c.txt", "up.txt"}));

    auto b = api::build_api_request("v1.0/workspace/W1/storage/" + folder + "/delete", "DELETE");
    b.bearer_auth("tok");
    ASSERT_EQ(run(api::send_api_request(std::move(b)))->response.status(), 200);
    struct Case {
        std::string node;
        std::uint16_t status;
    };
    // A node that existed and was deleted answers 410; an id that was never there answers 404.
    // Both are classified as Gone.
    for (const auto& c : std::vector<Case>{{"F-c.txt", 410}, {folder, 410}, {"never", 404}}) {
        auto got = run(download_workspace_file_content("tok", "W1", c.node, 0, 3));
        ASSERT_FALSE(got) << c.node;
        ASSERT_TRUE(std::get_if<api::ZorvApiError>(&got.error()));
        EXPECT_EQ(std::get<api::ZorvApiError>(got.error()).http_status, c.status) << c.node;
        EXPECT_EQ(classify_download_error(got.error(), "m").kind, DownloadErrorKind::Gone);
    }
}

// A client woken by a change's activity searches the events at once, so the change's event is in
// the log before its activity is announced. The log is held busy here: the activity must not show.
TEST_F(FakeStorage, AChangesEventIsLoggedBeforeItsActivityIsAnnounced) {
    auto account = fake::install_account_handlers(*fake);
    auto feed = fake::install_change_feed(*fake, storage, account);
    // Holding the account's mutex keeps the change from writing its event, which stretches the
    // moment between event and activity so that it can be observed.
    std::unique_lock log_busy(account->mutex);
    // Runs on its own thread because the rename is expected to block on the log. No assertion that
    // leaves the test early may stand before the join, as destroying a joinable thread ends the
    // process.
    std::thread change([&] {
        std::lock_guard lock(storage->mutex);
        storage->rename_node("workspace", "W1", "F-a.txt", "z.txt");
    });
    auto announced = [&] {
        // The lock is only tried, because the renaming thread may hold it while it waits for the
        // log. A failed try counts as not announced.
        std::unique_lock lock(feed->mutex, std::try_to_lock);
        return lock && !feed->activity["W1"].empty();
    };
    bool early = false;
    // Watches for up to 60 × 5 ms = 300 ms and stops at the first early activity.
    for (int i = 0; i < 60 && !early; ++i) {
        early = announced();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The log must be freed before the join; the other way round, this thread would wait for a
    // rename that waits for this lock.
    log_busy.unlock();
    change.join();
    EXPECT_FALSE(early) << "the activity was announced while its event was not in the log";
    EXPECT_TRUE(announced());
    std::lock_guard lock(account->mutex);
    ASSERT_EQ(account->events.size(), 1u);
    EXPECT_EQ(account->events[0]["name"], "workspace_storage_file_renamed");
}

}  // namespace
}  // namespace quilta::storage
