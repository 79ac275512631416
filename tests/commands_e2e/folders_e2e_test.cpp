// Where the window says an item lives is where it is on the mount: every container's and
// folder's open_local_folder path is a directory there, and reveal_node shows a file that exists.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud_filter/connection.hpp"
#include "cloud_filter/provider/change_callbacks.hpp"
#include "commands/files.hpp"
#include "quilta/api/context.hpp"
#include "quilta/storage/download_cache.hpp"
#include "tests/cloud_filter_callbacks/mounted_fixture.hpp"
#include "tests/ipc/fakes.hpp"
#include "tests/support/run_program.hpp"

namespace quilta::cloud_filter::testing {
namespace {

namespace fs = std::filesystem;

// Serves a seeded fake account through FUSE and compares the paths the file commands answer with
// what a separate process finds there. SetUp fills the fake service, connects the provider, then
// registers the commands on the harness dispatcher. The tests send commands through answer() and
// check the paths with program_sees(). A revealed path reaches the test through the recorded list
// instead of the command's answer.
class FoldersOnTheMount : public MountedRootTest {
protected:
    void SetUp() override {
        MountedRootTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so this one
        // has to stop by itself.
        if (IsSkipped() || HasFatalFailure()) return;
        sign_in_to(*fake);
        org("o1", "Acme", "acme.example");
        workspace("W1", "Design", "acme.example");
        workspace("W2", "Research", "acme.example");
        folder("d1", "W1", "W1", "Drafts");
        folder("d2", "W1", "d1", "Old");
        file("f3", "W1", "d2", "v1.txt", 3);
        folder("g1", "W2", "W2", "Notes");
        share("s1", "Plans", "shared");
        share_folder("sf1", "s1", "s1", "Q1");
        share_file("sh1", "s1", "sf1", "budget.xlsx", 7);

        ConnectOptions options;
        // The callbacks keep the address of the fixture's cache, so the cache must outlive the
        // handle; its earlier declaration ensures that.
        options.operations = std::make_shared<ProviderCallbacks>(nullptr, HydrationOptions{{}, &cache});
        options.serve_with_fuse = true;
        auto connected = connect_provider(ProviderApp{app_state, nullptr}, options);
        // Only an ordinary user is excused from a failed mount; for root it fails the test on the
        // next line.
        if (!connected && ::geteuid() != 0) GTEST_SKIP() << "mounting is not permitted here: " << connected.error().message;
        ASSERT_TRUE(connected) << connected.error().message;
        handle = std::move(*connected);
        app_state->set_mount_state(state::MountState::mounted(root.string(), std::chrono::system_clock::now()));

        h.state.manage(app_state);
        h.state.manage(std::make_shared<commands::FileRevealer>(commands::FileRevealer{[this](const std::string& p) -> VoidResult {
            revealed.push_back(p);
            return {};
        }}));
        commands::register_file_commands(h.dispatcher);
    }
    void TearDown() override {
        // The handle goes first, while the state and the fake service behind the mount are still
        // there.
        handle.reset();
        if (app_state) CallbacksTest::TearDown();
        api::install_api_context(nullptr);
        fake.reset();
    }
    // A program other than this one asks the mount.
    bool program_sees(const char* test_flag, const std::string& path) {
        // test(1) exits with 0 when the path exists and has the asked type.
        return quilta::testing::run_program({"test", test_flag, path}, tmp.path()).status == 0;
    }
    nlohmann::json answer(const std::string& command, nlohmann::json args) {
        auto a = h.call(command, std::move(args));
        // An undispatched command gives null JSON, which the caller's own checks then reject.
        EXPECT_TRUE(a && a->ok) << command << ": " << (a ? a->json : "not dispatched");
        return a ? nlohmann::json::parse(a->json) : nlohmann::json();
    }

    std::unique_ptr<fake::FakeService> fake = std::make_unique<fake::FakeService>();
    storage::DownloadCacheState cache;
    std::unique_ptr<ProviderHandle> handle;
    ipc::testing::Harness h;
    std::vector<std::string> revealed;
};

TEST_F(FoldersOnTheMount, EveryFolderPathIsADirectoryOnTheMount) {
    // A parent equal to the container id means the container's top folder; d2 lies two levels
    // down, in Drafts/Old.
    struct Case {
        const char *type, *id, *parent;
    } cases[] = {
        {"workspace", "W1", "W1"}, {"workspace", "W1", "d1"}, {"workspace", "W1", "d2"},
        {"workspace", "W2", "W2"}, {"workspace", "W2", "g1"}, {"share", "s1", "s1"}, {"share", "s1", "sf1"},
    };
    for (const auto& c : cases) {
        auto path = answer("open_local_folder", {{"containerType", c.type}, {"containerId", c.id}, {"parentId", c.parent}});
        ASSERT_TRUE(path.is_string()) << path.dump();
        EXPECT_TRUE(path.get<std::string>().starts_with(root.string())) << path;
        EXPECT_TRUE(program_sees("-d", path)) << c.type << " " << c.parent << ": " << path;
    }
}

TEST_F(FoldersOnTheMount, RevealedFilesExistOnTheMount) {
    answer("reveal_node", {{"localId", "f3"}, {"nodeKind", "file"}});
    answer("reveal_node", {{"localId", "sh1"}, {"nodeKind", "file"}});
    // Fatal, because the next check indexes the list.
    ASSERT_EQ(revealed.size(), 2u);
    // The parents of f3 run d2, d1, W1, which gives Old, Drafts, Design from the inside out.
    EXPECT_EQ(revealed[0], (root / "Acme" / "Design" / "Drafts" / "Old" / "v1.txt").string());
    for (const auto& p : revealed) EXPECT_TRUE(program_sees("-f", p)) << p;
}

}  // namespace
}  // namespace quilta::cloud_filter::testing
