// What programs create and change through the mount becomes stored rows, upload and mkdir jobs
// and history entries once each path has been quiet; reads, listings and the layer's own work
// leave nothing behind.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "cloud_filter/connection.hpp"
#include "cloud_filter/placeholder_ops.hpp"
#include "cloud_filter/provider/change_callbacks.hpp"
#include "local/watcher.hpp"
#include "placeholders/commit.hpp"
#include "placeholders/local_changes.hpp"
#include "placeholders/local_fs.hpp"
#include "platform/cloudfiles/cfapi.hpp"
#include "quilta/api/context.hpp"
#include "quilta/storage/download_cache.hpp"
#include "runtime/clock.hpp"
#include "state/digest.hpp"
#include "tests/cloud_filter_callbacks/watched_mount_fixture.hpp"
#include "tests/support/fake_service/fake_service.hpp"
#include "tests/support/fake_service/handlers_account.hpp"
#include "tests/support/fake_service/handlers_storage.hpp"
#include "tests/support/fake_service/handlers_upload.hpp"
#include "tests/support/ordinary_user.hpp"
#include "tests/support/run_program.hpp"
#include "upload/scheduler.hpp"

namespace quilta::local {
namespace {

namespace fs = std::filesystem;
namespace cfo = cloud_filter;
using namespace std::chrono_literals;

class LocalEndToEnd : public cfo::testing::WatchedMountTest {
protected:
    static std::string sha384_of(const std::string& bytes, const fs::path& scratch) {
        std::ofstream(scratch, std::ios::binary) << bytes;
        auto h = state::hash_local_file(scratch, "sha384");
        return h ? *h : std::string("<hash failed>");
    }
    // A known file whose placeholder starts dehydrated and whose row holds the service's hash.
    void known_file(const std::string& id, const std::string& parent, const std::string& name) {
        file(id, "W1", parent, name, 1000);
        const auto hash = sha384_of(fake::generated_content("s" + id, 0, 1000), tmp.path() / ("h-" + id));
        sql(fmt::format("UPDATE workspace_files SET server_file_id = 's{0}', hash = {1}, hash_algo = 'sha384' WHERE "
                        "file_id = {2}",
                        id, q(hash), q(id)));
        std::lock_guard lock(storage->mutex);
        storage->add_file("workspace", "W1", parent == "W1" ? "root" : "s" + parent, "s" + id, name, 1000, hash);
    }
    void seed() override {
        org("o1", "Acme", "acme.example");
        workspace("W1", "Design", "acme.example");
        folder("d1", "W1", "W1", "Drafts");
        sql("UPDATE workspace_folders SET server_folder_id = 'sd1' WHERE folder_id = 'd1'");
        known_file("k1", "d1", "known.txt");
        known_file("k2", "d1", "report.txt");
        known_file("k3", "d1", "same.txt");
    }

    std::vector<std::string> new_files() {
        return rows("SELECT name, parent, hash_algo, server_file_id IS NULL FROM workspace_files WHERE file_id LIKE "
                    "'temp_%' ORDER BY name");
    }
    std::vector<std::string> upload_targets() { return rows("SELECT file_name, target_json FROM upload_jobs ORDER BY id"); }
    std::vector<std::string> history() { return rows("SELECT change_type, local_id FROM file_history ORDER BY id"); }
    std::vector<std::string> mutation_jobs() {
        return rows("SELECT mutation_type, node_id, payload_json FROM mutation_jobs ORDER BY id");
    }
    std::vector<std::string> everything() {
        auto all = rows("SELECT file_id, name, parent, hash FROM workspace_files ORDER BY file_id");
        for (auto& r : rows("SELECT folder_id, name, parent FROM workspace_folders ORDER BY folder_id")) all.push_back(r);
        for (auto& r : upload_targets()) all.push_back(r);
        for (auto& r : history()) all.push_back(r);
        for (auto& r : mutation_jobs()) all.push_back(r);
        return all;
    }
    std::string id_of(const fs::path& path) {
        auto probed = cfo::probe_placeholder_identity(path);
        if (!probed || !*probed) return "<none>";
        return cfo::fmt_placeholder_identity(**probed);
    }
    std::string temp_id_named(const std::string& name) {
        auto r = rows(fmt::format("SELECT file_id FROM workspace_files WHERE name = {} UNION SELECT folder_id FROM "
                                  "workspace_folders WHERE name = {}",
                                  q(name), q(name)));
        return r.size() == 1 ? r[0] : "<" + std::to_string(r.size()) + " rows>";
    }
    std::size_t fetch_data_count() {
        return layer->recorder().callbacks_of(cf::CallbackType::FetchData).size();
    }

    fs::path design() const { return root / "Acme" / "Design"; }
    void edit_and_place();
};

class LocalEndToEndAsAUser : public LocalEndToEnd {
protected:
    LocalEndToEndAsAUser() { ordinary_user = true; }
};

TEST_F(LocalEndToEnd, ListingReadingAndNamesNeverSyncedLeaveNoTrace) {
    const auto before = everything();
    ASSERT_EQ(run({"ls", "-R", root.string()}).status, 0);
    auto cat = run({"cat", (design() / "Drafts/known.txt").string()});
    ASSERT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(cat.out, fake::generated_content("sk1", 0, 1000));
    const auto d = (design() / "Drafts").string();
    ASSERT_EQ(sh(fmt::format("cd '{}' && touch known.txt && chmod 600 known.txt && echo a > '~$x.docx' && echo b > y.tmp", d)).status, 0);
    quiet();
    EXPECT_EQ(everything(), before);
}

TEST_F(LocalEndToEnd, NewFilesAndFoldersAreRecordedOnceUnderTheirParents) {
    std::ofstream(tmp.path() / "a.txt") << "alpha";
    std::ofstream(tmp.path() / "b.pdf") << "bravo";
    const auto drafts = design() / "Drafts";
    ASSERT_EQ(run({"cp", (tmp.path() / "a.txt").string(), (drafts / "new.txt").string()}).status, 0);
    ASSERT_EQ(run({"cp", (tmp.path() / "a.txt").string(), (design() / "top.txt").string()}).status, 0);
    ASSERT_EQ(sh(fmt::format("cd '{}' && mkdir -p Sub && cp '{}' '{}' Sub/", drafts.string(), (tmp.path() / "a.txt").string(),
                             (tmp.path() / "b.pdf").string()))
                  .status,
              0);
    quiet();

    const auto sub = temp_id_named("Sub");
    EXPECT_EQ(new_files(), (std::vector<std::string>{"a.txt|" + sub + "|sha384|1", "b.pdf|" + sub + "|sha384|1",
                                                     "new.txt|d1|sha384|1", "top.txt|W1|sha384|1"}));
    EXPECT_EQ(rows("SELECT parent FROM workspace_folders WHERE folder_id LIKE 'temp_%'"), (std::vector<std::string>{"d1"}));
    EXPECT_EQ(mutation_jobs(), (std::vector<std::string>{fmt::format(
                                   R"(mkdir|{0}|{{"Mkdir":{{"parent_id":"d1","name":"Sub","temp_id":"{0}"}}}})", sub)}));
    auto targets = upload_targets();
    std::sort(targets.begin(), targets.end());
    EXPECT_EQ(targets, (std::vector<std::string>{
                           fmt::format(R"(a.txt|{{"AddToWorkspace":{{"workspace_id":"W1","parent_folder_id":"{}"}}}})", sub),
                           fmt::format(R"(b.pdf|{{"AddToWorkspace":{{"workspace_id":"W1","parent_folder_id":"{}"}}}})", sub),
                           R"(new.txt|{"AddToWorkspace":{"workspace_id":"W1","parent_folder_id":"d1"}})",
                           R"(top.txt|{"AddToWorkspace":{"workspace_id":"W1","parent_folder_id":"root"}})"}));
    // Change type 1: created, with origin 1: local.
    EXPECT_EQ(rows("SELECT count(*) FROM file_history WHERE change_type = 1 AND origin = 1 AND local_id LIKE 'temp_%'"),
              (std::vector<std::string>{"5"}));
    EXPECT_EQ(id_of(drafts / "new.txt"), "wsfile:" + temp_id_named("new.txt"));
    EXPECT_EQ(id_of(drafts / "Sub"), "wsf:" + sub);
    EXPECT_EQ(temp_id_named("new.txt").size(), 41u);
}

// A copy that pauses longer than the quiet period is taken only once its writer closes it, so the
// staged bytes are the whole file, not the part written before the pause: in a known folder, and
// in a new one whose rescan finds the file while it is still being written (cp -r, rsync).
TEST_F(LocalEndToEnd, AFileStillOpenForWritingIsTakenOnlyOnceItsWriterClosesIt) {
    for (const std::string folder : {"Drafts", "New"}) {
        SCOPED_TRACE(folder);
        fs::create_directories(design() / folder);
        const auto path = design() / folder / "growing.bin";
        {
            std::ofstream out(path, std::ios::binary);
            out << "first half, " << std::flush;
            quiet(1s);
            EXPECT_EQ(upload_targets(), std::vector<std::string>{});
            out << "second half" << std::flush;
            quiet(1s);
            EXPECT_EQ(upload_targets(), std::vector<std::string>{});
        }
        // The kernel hands the close to the mount after close() has returned.
        for (int i = 0; i < 400 && cf::IsOpenForWriting(path.string()).value_or(false); ++i) std::this_thread::sleep_for(10ms);
        quiet();
        auto staged = rows("SELECT temp_file_path FROM upload_jobs");
        ASSERT_EQ(staged.size(), 1u);
        std::ifstream in(staged[0], std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "first half, second half");
        sql("DELETE FROM upload_jobs");
    }
    EXPECT_EQ(new_files(), (std::vector<std::string>{"growing.bin|d1|sha384|1",
                                                     "growing.bin|" + temp_id_named("New") + "|sha384|1"}));
}

TEST_F(LocalEndToEnd, ChangedKnownFilesBecomeReplaceUploadsOfTheirNewBytes) {
    const auto drafts = design() / "Drafts";
    const auto fetches = fetch_data_count();
    // Written over without being read: nothing is fetched, and the same bytes are no change.
    std::ofstream(tmp.path() / "same") << fake::generated_content("sk3", 0, 1000);
    ASSERT_EQ(run({"cp", (tmp.path() / "same").string(), (drafts / "same.txt").string()}).status, 0);
    EXPECT_EQ(fetch_data_count(), fetches);
    ASSERT_EQ(sh(fmt::format("printf x >> '{}'", (drafts / "known.txt").string())).status, 0);
    // An editor's save: a temporary beside the file, then renamed over it.
    ASSERT_EQ(sh(fmt::format("cd '{}' && printf saved > .goutputstream-AB12CD && mv -f .goutputstream-AB12CD report.txt",
                             drafts.string()))
                  .status,
              0);
    // A download renamed into place.
    ASSERT_EQ(sh(fmt::format("cd '{}' && cat known.txt > dl.part && mv dl.part r.pdf", drafts.string())).status, 0);
    quiet();

    auto targets = upload_targets();
    std::sort(targets.begin(), targets.end());
    EXPECT_EQ(targets, (std::vector<std::string>{
                           R"(known.txt|{"ReplaceInWorkspace":{"workspace_id":"W1","file_id":"sk1"}})",
                           R"(r.pdf|{"AddToWorkspace":{"workspace_id":"W1","parent_folder_id":"d1"}})",
                           R"(report.txt|{"ReplaceInWorkspace":{"workspace_id":"W1","file_id":"sk2"}})"}));
    auto staged = rows("SELECT temp_file_path FROM upload_jobs WHERE file_name = 'known.txt'");
    ASSERT_EQ(staged.size(), 1u);
    std::ifstream in(staged[0], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), fake::generated_content("sk1", 0, 1000) + "x");
    EXPECT_EQ(new_files(), (std::vector<std::string>{"r.pdf|d1|sha384|1"}));
    EXPECT_TRUE(mutation_jobs().empty());
    EXPECT_EQ(rows("SELECT file_id FROM workspace_files WHERE name = 'report.txt'"), (std::vector<std::string>{"k2"}));
}

// An edit made through the mount goes up as a replace; once it is placed the file is in sync
// again (it can be dehydrated and is no longer held as local work), as a first upload is. An
// emptied file is such an edit: the service ends with it empty.
void LocalEndToEnd::edit_and_place() {
    auto uploads = fake::install_upload_handlers(*fake);
    fake::install_account_handlers(*fake);
    fake::place_completed_uploads_in(*uploads, storage);
    upload::UploadServices services;
    services.complete_placeholder = [app = app_state](std::string local_id, upload::CompletionKind kind) {
        handle_placeholder_completion(cfo::ProviderApp{app, nullptr}, cfo::PlaceholderCompletion{std::move(local_id), kind});
    };
    auto processor = upload::make_upload_processor({app_state, {}, services});
    app_state->connectivity->online.store(true);
    struct Case {
        std::string name, command, content;
    };
    for (const auto& c : {Case{"known.txt", "printf ' and an edit' >> known.txt", fake::generated_content("sk1", 0, 1000) + " and an edit"},
                          Case{"report.txt", "truncate -s 0 report.txt", ""}}) {
        SCOPED_TRACE(c.command);
        const auto path = design() / "Drafts" / c.name;
        const auto server_id = "s" + rows("SELECT file_id FROM workspace_files WHERE name = " + q(c.name))[0];
        const auto in_sync = [&]() -> std::optional<std::uint32_t> {
            auto h = cf::CreateFileW(path.string());
            if (!h) return std::nullopt;
            auto info = cf::CfGetPlaceholderInfo(*h);
            (void)cf::CloseHandle(*h);
            if (!info) return std::nullopt;
            return info->in_sync_state;
        };
        ASSERT_EQ(sh(fmt::format("cd '{}' && {}", path.parent_path().string(), c.command)).status, 0);
        // An append first fills the file from the service; the change is taken after that.
        for (int i = 0; i < 100 && upload_targets().empty(); ++i) quiet(100ms);
        ASSERT_EQ(upload_targets(), (std::vector<std::string>{fmt::format(
                                        R"({}|{{"ReplaceInWorkspace":{{"workspace_id":"W1","file_id":"{}"}}}})", c.name, server_id)}));
        EXPECT_EQ(in_sync(), std::optional<std::uint32_t>(0));

        sql("UPDATE upload_jobs SET created_at = '2020-01-01T00:00:00Z'");  // past the wait for further writes
        const auto id = static_cast<std::int32_t>(std::stoi(rows("SELECT id FROM upload_jobs")[0]));
        ASSERT_TRUE(processor.claims->insert(id));
        auto conn = app_state->get_db_connection();
        auto job = db::load_upload_job_by_id(*conn, id);
        conn.reset();
        ASSERT_TRUE(job);
        rt::block_on(upload::upload_job_run(processor, upload::UploadClaim(processor.claims, id), {}, *job, c.name));

        EXPECT_TRUE(upload_targets().empty());
        {
            std::lock_guard lock(storage->mutex);
            EXPECT_EQ(storage->container("workspace", "W1").nodes.at(server_id).content, std::optional<std::string>(c.content));
        }
        EXPECT_EQ(in_sync(), std::optional<std::uint32_t>(1));
        auto cat = run({"cat", path.string()});
        EXPECT_EQ(cat.out, c.content);
    }
}
TEST_F(LocalEndToEnd, AnEditedFileIsInSyncAgainOnceItsReplaceIsPlaced) { edit_and_place(); }
TEST_F(LocalEndToEndAsAUser, AnEditedFileIsInSyncAgainOnceItsReplaceIsPlaced) { edit_and_place(); }

TEST_F(LocalEndToEnd, ACopyMovedAsideForTheServicesFileUploadsAsANewFile) {
    const auto drafts = design() / "Drafts";
    // A plain file the service then adds under the same name, with other bytes.
    ASSERT_EQ(sh(fmt::format("printf mine > '{}'", (drafts / "clash.txt").string())).status, 0);
    front->wait_idle();
    clock->settle();
    file("kc", "W1", "d1", "clash.txt", 1000);
    sql("UPDATE workspace_files SET server_file_id = 'skc' WHERE file_id = 'kc'");
    placeholders::commit_diff(*app_state, {cfo::AddOp{drafts, "wsfile:kc",
                                                      cfo::ItemMetadata{"clash.txt", cfo::ItemKind::File, 1000,
                                                                        "2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z",
                                                                        true}}});
    quiet();

    auto aside = rows("SELECT name, parent FROM workspace_files WHERE file_id LIKE 'temp_%'");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(aside[0].starts_with("clash (conflicted copy ")) << aside[0];
    EXPECT_TRUE(aside[0].ends_with(").txt|d1")) << aside[0];
    EXPECT_EQ(rows("SELECT target_json FROM upload_jobs"),
              (std::vector<std::string>{R"({"AddToWorkspace":{"workspace_id":"W1","parent_folder_id":"d1"}})"}));
}

// The service's copy changes while a file holds bytes written here: by a program that still holds
// it open and writes again after the change lands, and by an append still inside the quiet
// period. Every local byte stays in the file, the service's version comes beside it, and both go
// up: the local file as the replacement of the version now kept beside it, the copy as a new file.
TEST_F(LocalEndToEnd, ARemoteChangeOverUnsentLocalWorkKeepsBothVersions) {
    const auto drafts = design() / "Drafts";
    const auto known = drafts / "known.txt";
    const auto report = drafts / "report.txt";
    const fs::path fifo = tmp.path() / "go";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
        sh(fmt::format("exec 3>>'{}'; printf LOCAL-EDIT-ONE >&3; read line < '{}'; printf LOCAL-EDIT-TWO >&3; exec 3>&-",
                       known.string(), fifo.string()));
    });
    auto holds = [&](const fs::path& path, const std::string& text) {
        std::ifstream in(backing / fs::relative(path, root), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {}).find(text) != std::string::npos;
    };
    for (int i = 0; i < 2000 && !holds(known, "LOCAL-EDIT-ONE"); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(cf::IsOpenForWriting(known.string()).value_or(false));
    ASSERT_EQ(sh(fmt::format("printf LOCAL-EDIT >> '{}'", report.string())).status, 0);

    // Both change at the service, and the listing's Updates land.
    std::vector<cfo::PlaceholderOp> updates;
    for (const auto& [id, name] : {std::pair{std::string("k1"), std::string("known.txt")}, {"k2", "report.txt"}}) {
        const std::string remote(1200, id == "k1" ? 'R' : 'S');
        const auto hash = sha384_of(remote, tmp.path() / ("r-" + id));
        {
            std::lock_guard lock(storage->mutex);
            auto& node = storage->container("workspace", "W1").nodes.at("s" + id);
            node.content = remote;
            node.size = remote.size();
            node.hash = hash;
            ++node.version;
        }
        sql(fmt::format("UPDATE workspace_files SET size = 1200, hash = {} WHERE file_id = {}", q(hash), q(id)));
        updates.push_back(cfo::UpdateOp{drafts / name, "wsfile:" + id,
                                        cfo::ItemMetadata{name, cfo::ItemKind::File, 1200, "2026-01-02T03:04:05Z",
                                                          "2026-01-03T03:04:05Z", true}});
    }
    placeholders::commit_diff(*app_state, updates);
    std::ofstream(fifo) << "go\n";
    writer.join();
    for (int i = 0; i < 400 && cf::IsOpenForWriting(known.string()).value_or(false); ++i) std::this_thread::sleep_for(10ms);
    quiet();

    // Bytes named by what they hold: "k1 + tail" for the original of k1 followed by `tail`, "1200 R"
    // for a run of one letter.
    const auto shape = [](const std::string& bytes) -> std::string {
        for (const char* id : {"k1", "k2"}) {
            const auto original = fake::generated_content(std::string("s") + id, 0, 1000);
            if (bytes.starts_with(original)) return std::string(id) + " + " + bytes.substr(original.size());
        }
        if (!bytes.empty() && bytes.find_first_not_of(bytes[0]) == std::string::npos)
            return fmt::format("{} {}", bytes.size(), bytes[0]);
        return fmt::format("{} other bytes", bytes.size());
    };
    EXPECT_EQ(shape(run({"cat", known.string()}).out), "k1 + LOCAL-EDIT-ONELOCAL-EDIT-TWO");
    EXPECT_EQ(shape(run({"cat", report.string()}).out), "k2 + LOCAL-EDIT");
    std::map<std::string, std::string> copies;  // the stem's name -> the copy's bytes
    for (const auto& e : fs::directory_iterator(drafts)) {
        const auto name = e.path().filename().string();
        if (name.find(" (conflicted copy ") == std::string::npos) continue;
        copies[name.substr(0, name.find(' '))] = shape(run({"cat", e.path().string()}).out);
    }
    EXPECT_EQ(copies, (std::map<std::string, std::string>{{"known", "1200 R"}, {"report", "1200 S"}}));

    // What uploads next: each file's local bytes over the version it now knows of, and each copy as a new file.
    std::map<std::string, std::string> staged;
    for (const auto& r : rows("SELECT file_name, target_json, base_hash, temp_file_path FROM upload_jobs")) {
        const auto cut = r.rfind('|');
        std::ifstream in(r.substr(cut + 1), std::ios::binary);
        auto key = r.substr(0, cut);
        if (key.find(" (conflicted copy ") != std::string::npos) key = key.substr(0, key.find(' ')) + " copy" + key.substr(key.find(").txt") + 5);
        staged[key] = shape(std::string(std::istreambuf_iterator<char>(in), {}));
    }
    const auto base = [&](const std::string& id) {
        return rows(fmt::format("SELECT hash FROM workspace_files WHERE file_id = {}", q(id))).at(0);
    };
    EXPECT_EQ(staged, (std::map<std::string, std::string>{
                          {R"(known.txt|{"ReplaceInWorkspace":{"workspace_id":"W1","file_id":"sk1"}}|)" + base("k1"),
                           "k1 + LOCAL-EDIT-ONELOCAL-EDIT-TWO"},
                          {R"(report.txt|{"ReplaceInWorkspace":{"workspace_id":"W1","file_id":"sk2"}}|)" + base("k2"),
                           "k2 + LOCAL-EDIT"},
                          {R"(known copy|{"AddToWorkspace":{"workspace_id":"W1","parent_folder_id":"d1"}}|)", "1200 R"},
                          {R"(report copy|{"AddToWorkspace":{"workspace_id":"W1","parent_folder_id":"d1"}}|)", "1200 S"}}));
    EXPECT_EQ(rows("SELECT local_id, origin FROM file_history WHERE change_data LIKE '%kept_local%' ORDER BY local_id"),
              (std::vector<std::string>{"k1|2", "k2|2"}));
}

// git in a workspace folder, as a user runs it: what it makes (read-only objects among them) is
// taken in by the provider, and keeps the mode and change time the user saw before.
TEST_F(LocalEndToEndAsAUser, GitWorksInAWorkspaceFolderAndWhatItMadeKeepsItsModeAndChangeTime) {
    const auto repo = design() / "Drafts" / "repo";
    const std::string look = "stat -c '%n %a %.9Z' . a ro .git/objects && ls -a";
    auto made = sh(fmt::format("mkdir '{0}' && cd '{0}' && git init -q && printf one > a && printf keep > ro && "
                               "chmod 0444 ro && git add a ro && git -c user.name=u -c user.email=u@example.com commit "
                               "-qm first && {1}",
                               repo.string(), look));
    ASSERT_EQ(made.status, 0) << made.err;
    quiet();
    clock->advance_and_settle(15s);
    EXPECT_EQ(id_of(repo), "wsf:" + temp_id_named("repo"));
    EXPECT_NE(id_of(repo / "a"), "<none>");
    auto later = sh(fmt::format("cd '{}' && {} && git status --porcelain && git fsck && cat ro", repo.string(), look));
    EXPECT_EQ(later.status, 0) << later.err;
    EXPECT_EQ(later.out, made.out + "keep");
}

// Folders of 99 bytes until the file's path nearly meets the kernel's limit (4,096 bytes): the
// backing folder's path is longer than the root's, and what the provider takes in must still be
// reachable there.
TEST_F(LocalEndToEndAsAUser, APathNearTheKernelsLimitIsMadeTakenInAndRemoved) {
    const auto drafts = design() / "Drafts";
    auto made = sh(fmt::format(
        "cd '{}' && L=$((4088 - ${{#PWD}})); p=; n=0; while [ $((${{#p}} + 150)) -lt $L ]; do "
        "p=$p$(printf '%099d' $n)/; n=$((n + 1)); done; p=$p$(printf \"%0$((L - ${{#p}} - 1))d\" 0)/; "
        "mkdir -p \"$p\" && printf deep > \"${{p}}f\" && cat \"${{p}}f\" && echo \" $((n + 1)) folders\"",
        drafts.string()));
    ASSERT_EQ(made.status, 0) << made.err;
    // Each folder is recorded once its parent is: creates below a new one wait for their retry.
    for (int round = 0; round < 10 && new_files().empty(); ++round) {
        quiet();
        clock->advance_and_settle(15s);
    }
    const auto folders = rows("SELECT count(*) FROM workspace_folders WHERE folder_id LIKE 'temp_%'");
    EXPECT_EQ("deep " + folders.at(0) + " folders\n", made.out);
    const auto files = new_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].substr(0, 2), "f|");
    auto gone = sh(fmt::format("cd '{}' && rm -r 00* && ls -A", drafts.string()));
    EXPECT_EQ(gone.status, 0) << gone.err;
    EXPECT_EQ(gone.out, "known.txt\nreport.txt\nsame.txt\n");
}

}  // namespace
}  // namespace quilta::local
