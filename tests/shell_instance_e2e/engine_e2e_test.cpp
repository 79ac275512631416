// The built program as a user meets it: started under Xvfb with a stored login against the fake
// service, it mounts ~/Quilta, shows the account's organisation and workspace, fills a file on
// first read, and what ordinary programs do in the mount (cp, mkdir/mv/rm, sed -i, rm) reaches the
// service through the program's own queues and timings; SIGTERM then ends it cleanly.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "tests/shell_instance_e2e/acme_account.hpp"
#include "tests/shell_instance_e2e/program_process.hpp"
#include "tests/shell_instance_e2e/temp_home.hpp"
#include "tests/support/fake_service/fake_service.hpp"
#include "tests/support/run_program.hpp"

namespace quilta {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::eventually;

class EngineEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        home = testing::make_temp_home("quilta-engine-e2e-");
        testing::install_acme_account(service, account, storage, uploads);
        {
            std::lock_guard lock(storage->mutex);
            storage->add_folder("workspace", "W1", "root", "d1", "Drafts");
            storage->add_file("workspace", "W1", "d1", "f1", "notes.txt", kNotes.size(), "h-notes", kNotes);
            storage->add_file("workspace", "W1", "root", "f2", "old.txt", 4, "h-old", std::string("old\n"));
        }
        testing::use_fake_service(service);
        ASSERT_TRUE(testing::store_login());
        fs::create_directories(home / "scratch");
        ASSERT_TRUE(program.start(root()));
    }
    void TearDown() override {
        program.stop();
        if (HasFailure()) testing::print_program_log(home);
        std::error_code ec;
        fs::remove_all(home, ec);
    }

    fs::path root() const { return home / "Quilta"; }
    fs::path design() const { return root() / "Acme" / "Design"; }
    testing::Run sh(const std::string& script) { return testing::run_program({"sh", "-c", script}, home / "scratch"); }

    // The fake's live nodes of W1 as "parent/name" (parent by name, "" at the top).
    std::set<std::string> fake_tree() {
        std::lock_guard lock(storage->mutex);
        std::set<std::string> out;
        auto& nodes = storage->container("workspace", "W1").nodes;
        for (const auto& [id, n] : nodes) {
            if (id == "root") continue;
            auto parent = nodes.find(n.parent);
            const std::string prefix =
                parent == nodes.end() || parent->first == "root" ? "" : parent->second.name + "/";
            out.insert(prefix + n.name + (n.type == "folder" ? "/" : ""));
        }
        return out;
    }
    std::optional<std::string> fake_content(const std::string& name) {
        std::lock_guard lock(storage->mutex);
        for (const auto& [id, n] : storage->container("workspace", "W1").nodes)
            if (n.name == name && n.type == "file")
                return n.content ? *n.content : fake::generated_content(n.id, 0, n.size);
        return std::nullopt;
    }

    static inline const std::string kNotes = "first line\nsecond line\n";
    fs::path home;
    fake::FakeService service;
    std::shared_ptr<fake::AccountEndpoints> account;
    std::shared_ptr<fake::StorageEndpoints> storage;
    std::shared_ptr<fake::UploadEndpoints> uploads;
    testing::ProgramProcess program;
};

TEST_F(EngineEndToEnd, WhatProgramsDoInTheMountReachesTheService) {
    // The first cycle lists the account; the workspace's folder shows its content, filled on read.
    ASSERT_TRUE(eventually([&] { return fs::exists(design() / "Drafts" / "notes.txt"); }))
        << sh("ls -laR '" + root().string() + "'").out;
    // A read before the first sync has finished is refused with an I/O error: try until it is done.
    testing::Run cat;
    ASSERT_TRUE(eventually([&] {
        cat = sh("cat '" + (design() / "Drafts" / "notes.txt").string() + "'");
        return cat.status == 0;
    })) << cat.err;
    EXPECT_EQ(cat.out, kNotes);

    // A new file, a folder made, moved and partly removed, a known file edited in place, another
    // removed, an empty marker file made: all in one go, as a user's shell session would.
    const std::string d = "'" + design().string() + "'";
    auto done = sh("printf 'brand new\\n' > /tmp/quilta-e2e-src-$$ && cp /tmp/quilta-e2e-src-$$ " + d +
                   "/new.txt && rm /tmp/quilta-e2e-src-$$ && cd " + d +
                   " && mkdir -p A/B && mv A C && rm -r C/B && sed -i 's/second/2nd/' Drafts/notes.txt && rm old.txt"
                   " && touch Drafts/.gitkeep");
    ASSERT_EQ(done.status, 0) << done.err;

    const std::set<std::string> expected{"C/", "Drafts/", "Drafts/.gitkeep", "Drafts/notes.txt", "new.txt"};
    const bool converged = eventually([&] {
        return fake_tree() == expected && fake_content("new.txt") == "brand new\n" &&
               fake_content("notes.txt") == "first line\n2nd line\n" && fake_content(".gitkeep") == "";
    });
    std::string seen;
    for (const auto& n : fake_tree()) seen += n + " ";
    ASSERT_TRUE(converged) << "the fake holds: " << seen << "; new.txt: " << fake_content("new.txt").value_or("<none>")
                           << "; notes.txt: " << fake_content("notes.txt").value_or("<none>");
    {
        std::lock_guard lock(uploads->mutex);
        EXPECT_EQ(uploads->complete_requests, 3u);  // two new files, one replace: each sent once
    }

    // The mount still shows the user's tree, and the program leaves as it should.
    auto ls = sh("cd " + d + " && ls -1");
    EXPECT_EQ(ls.out, "C\nDrafts\nnew.txt\n") << ls.err;
    const int status = program.terminate();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A big file copied in, the program killed while its chunks go up and started again: the upload
// goes on from what the service holds and the service ends with exactly the copied bytes, once.
TEST_F(EngineEndToEnd, AnUploadKilledHalfwayEndsWholeAfterARestart) {
    // Only the workspace's folder is needed here; its content showing is the first test's.
    ASSERT_TRUE(eventually([&] { return fs::is_directory(design()); }));
    const auto source = home / "scratch" / "big.src";
    ASSERT_EQ(sh("head -c 268435456 /dev/urandom > '" + source.string() + "'").status, 0);
    const auto expected = sh("sha384sum < '" + source.string() + "' | cut -d' ' -f1").out;
    ASSERT_EQ(expected.size(), 97u);
    {
        std::lock_guard lock(uploads->mutex);
        uploads->hold_from = 5;  // four chunks land, the next ones wait for the kill
    }
    ASSERT_EQ(sh("cp '" + source.string() + "' '" + (design() / "big.bin").string() + "'").status, 0);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(uploads->mutex);
        return uploads->held_now > 0;
    }));
    program.kill();
    {
        std::lock_guard lock(uploads->mutex);
        uploads->hold_from.reset();
    }
    uploads->release_held_chunks();
    std::map<std::string, std::set<std::int32_t>> held;
    std::size_t logged_before = 0;
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(uploads->mutex);
        return uploads->in_flight == 0;
    }));
    {
        std::lock_guard lock(uploads->mutex);
        logged_before = uploads->chunk_log.size();
        for (const auto& [id, session] : uploads->sessions)
            for (const auto& [order, chunk] : session.chunks) held[id].insert(order);
    }
    ASSERT_EQ(held.size(), 1u);
    EXPECT_GE(held.begin()->second.size(), 4u);

    ASSERT_TRUE(program.start(root()));
    ASSERT_TRUE(eventually([&] { return fake_tree().count("big.bin") == 1; }, 300s)) << sh("ls -la '" + design().string() + "'").out;
    {
        std::lock_guard lock(uploads->mutex);
        EXPECT_EQ(uploads->sent_again(held, logged_before), 0u) << "chunks the service held were sent again";
        // A completion the client gave up waiting for is asked again (answered as done): one
        // session is completed whatever the count of requests.
        EXPECT_GE(uploads->complete_requests, 1u);
        int completed = 0;
        for (const auto& [id, session] : uploads->sessions)
            if (session.completed) {
                ++completed;
                EXPECT_EQ(session.assembled_sha384 + "\n", expected);
            }
        EXPECT_EQ(completed, 1);
    }
    // The mount, served by the new process, reads the same bytes.
    auto read = sh("sha384sum < '" + (design() / "big.bin").string() + "' | cut -d' ' -f1");
    EXPECT_EQ(read.out, expected) << read.err;
}

}  // namespace
}  // namespace quilta
