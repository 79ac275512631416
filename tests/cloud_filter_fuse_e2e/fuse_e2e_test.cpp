// The whole road on a real mount: the provider connected to the sync root served by the FUSE
// front, a seeded database and the fake service, with ordinary programs run on the mount the way
// a user would run them. Skipped, with the reason, where /dev/fuse is absent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "cloud_filter/connection.hpp"
#include "cloud_filter/coverage.hpp"
#include "cloud_filter/provider/change_callbacks.hpp"
#include "cloud_filter/quarantine.hpp"
#include "quilta/api/context.hpp"
#include "quilta/storage/download_cache.hpp"
#include "tests/cloud_filter_callbacks/mounted_fixture.hpp"
#include "tests/cloud_filter_mount/home.hpp"
#include "tests/support/fake_service/fake_service.hpp"
#include "tests/support/fake_service/handlers_storage.hpp"
#include "tests/support/run_program.hpp"

namespace quilta::cloud_filter::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kBigSize = std::uint64_t(100) << 20;

using quilta::testing::Run;
Run run(std::vector<std::string> argv, const fs::path& scratch) { return quilta::testing::run_program(std::move(argv), scratch); }

// The errno of one call made by another process (the provider treats its own process apart).
template <class Call>
int errno_in_child(Call call) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(call() == 0 ? 0 : errno);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The lowercase hex SHA-256 of the fake's generated content of `id`, computed in 4 MiB pieces.
std::string generated_sha256(const std::string& id, std::uint64_t size) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (std::uint64_t at = 0; at < size; at += 4 << 20) {
        auto piece = fake::generated_content(id, at, static_cast<std::size_t>(std::min<std::uint64_t>(4 << 20, size - at)));
        EVP_DigestUpdate(ctx, piece.data(), piece.size());
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

class FuseEndToEnd : public MountedRootTest {
protected:
    void SetUp() override {
        MountedRootTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;

        storage = sign_in_to(*fake);
        seed();

        ConnectOptions options;
        options.operations = std::make_shared<ProviderCallbacks>(nullptr, HydrationOptions{{}, &cache});
        options.serve_with_fuse = true;
        auto connected = connect_provider(ProviderApp{app_state, nullptr}, options);
        if (!connected && ::geteuid() != 0) GTEST_SKIP() << "mounting is not permitted here: " << connected.error().message;
        ASSERT_TRUE(connected) << connected.error().message;
        handle = std::move(*connected);
    }
    void TearDown() override {
        handle.reset();
        if (fake) fake->release_held(true);
        if (app_state) CallbacksTest::TearDown();
        api::install_api_context(nullptr);
        fake.reset();
    }

    // Three organisations (one with an empty workspace, one with none), a hidden one, a workspace
    // not joined, and
    // "Shared with me" with one share; the big file's content lives at the fake service.
    virtual void seed() {
        org("o1", "Acme", "acme.example");
        org("o2", "Globex", "globex.example");
        org("o3", "Hidden", "hidden.example", /*visible=*/false);
        org("o4", "Initech", "initech.example");
        workspace("W1", "Design", "acme.example");
        workspace("W2", "Research", "acme.example");
        workspace("W3", "Ops", "globex.example");  // empty
        workspace("W4", "Left", "globex.example", "left");
        workspace("W5", "Secret", "hidden.example");
        folder("d1", "W1", "W1", "Drafts");
        folder("d2", "W1", "d1", "Old");
        file("f1", "W1", "W1", "big.bin", static_cast<std::int64_t>(kBigSize));
        file("f2", "W1", "d1", "plan.txt", 12);
        file("f3", "W1", "d2", "v1.txt", 3);
        file("f4", "W2", "W2", "runbook.md", 40);
        share("s1", "Plans", "shared");
        share_folder("sf1", "s1", "s1", "Q1");
        share_file("sh1", "s1", "sf1", "budget.xlsx", 7);
        share_file("sh2", "s1", "s1", "readme.txt", 5);
        sql(fmt::format("UPDATE workspace_files SET hash = 'hbig' WHERE file_id = 'f1'"));
        std::lock_guard lock(storage->mutex);
        storage->add_file("workspace", "W1", "root", "f1", "big.bin", kBigSize, "hbig");
    }

    std::size_t big_reads() const { return fake->count("v1.0/workspace/W1/storage/f1/read"); }

    std::unique_ptr<fake::FakeService> fake = std::make_unique<fake::FakeService>();
    std::shared_ptr<fake::StorageEndpoints> storage;
    storage::DownloadCacheState cache;
    std::unique_ptr<ProviderHandle> handle;
};

TEST_F(FuseEndToEnd, ListingTheMountShowsTheSeededTree) {
    auto listed = run({"ls", "-R", root.string()}, tmp.path());
    ASSERT_EQ(listed.status, 0) << listed.err;
    const auto r = root.string();
    EXPECT_EQ(listed.out, fmt::format("{0}:\nAcme\nGlobex\nInitech\nShared with me\n\n"
                                      "{0}/Acme:\nDesign\nResearch\n\n"
                                      "{0}/Acme/Design:\nDrafts\nbig.bin\n\n"
                                      "{0}/Acme/Design/Drafts:\nOld\nplan.txt\n\n"
                                      "{0}/Acme/Design/Drafts/Old:\nv1.txt\n\n"
                                      "{0}/Acme/Research:\nrunbook.md\n\n"
                                      "{0}/Globex:\nOps\n\n"
                                      "{0}/Globex/Ops:\n\n"
                                      "{0}/Initech:\n\n"
                                      "{0}/Shared with me:\nPlans\n\n"
                                      "{0}/Shared with me/Plans:\nQ1\nreadme.txt\n\n"
                                      "{0}/Shared with me/Plans/Q1:\nbudget.xlsx\n",
                                      r));
    // Sizes come from the database; nothing was fetched to list them.
    struct stat st {};
    ASSERT_EQ(::stat((root / "Acme/Design/big.bin").c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), kBigSize);
    EXPECT_EQ(big_reads(), 0u);
}

TEST_F(FuseEndToEnd, AFileReadThroughTheMountHasTheServicesBytesAndIsFetchedOnce) {
    const auto big = (root / "Acme/Design/big.bin").string();
    auto first = run({"sha256sum", big}, tmp.path());
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, generated_sha256("f1", kBigSize) + "  " + big + "\n");
    EXPECT_EQ(big_reads(), 25u);  // 4 MiB chunks, one after another

    fake->clear_requests();
    auto second = run({"sha256sum", big}, tmp.path());
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, first.out);
    EXPECT_TRUE(fake->requests().empty()) << fake->requests().front().path;
}

TEST_F(FuseEndToEnd, RemovingAnOrganisationFolderIsRefusedAndTheFolderStays) {
    ASSERT_EQ(run({"ls", "-R", root.string()}, tmp.path()).status, 0);

    // `rm -r` works from the bottom up: the first structural folder it reaches is refused with
    // the system's own message, and nothing above it goes either.
    struct Case {
        std::string folder, refused;
    };
    const Case cases[] = {
        {"Initech", "Initech"},     // an organisation without workspaces
        {"Globex", "Globex/Ops"},   // its empty workspace is reached first
    };
    for (const auto& c : cases) {
        auto removed = run({"rm", "-r", "-f", (root / c.folder).string()}, tmp.path());
        EXPECT_NE(removed.status, 0) << c.folder;
        EXPECT_NE(removed.err.find(fmt::format("cannot remove '{}': Permission denied", (root / c.refused).string())),
                  std::string::npos)
            << removed.err;
        EXPECT_TRUE(fs::is_directory(root / c.refused)) << c.folder;
    }

    // The call itself, made by another process: EACCES.
    const auto initech = root / "Initech";
    EXPECT_EQ(errno_in_child([&] { return ::rmdir(initech.c_str()); }), EACCES);
    EXPECT_EQ(run({"ls", root.string()}, tmp.path()).out, "Acme\nGlobex\nInitech\nShared with me\n");
}

// Names Linux can hold, though the other platform could not, against one it cannot.
class LinuxNames : public FuseEndToEnd {
protected:
    void seed() override {
        org("o1", "Acme", "acme.example");
        workspace("W1", "Q1: plans", "acme.example");
        int n = 0;
        for (const auto& name : shown) file("n" + std::to_string(n++), "W1", "W1", name, 8);
        file("long", "W1", "W1", too_long, 8);
        std::lock_guard lock(storage->mutex);
        sql("UPDATE workspace_files SET hash = 'hc' WHERE file_id = 'n0'");
        storage->add_file("workspace", "W1", "root", "n0", "a:b.txt", 8, "hc");
    }
    const std::vector<std::string> shown{"a:b.txt", "what?.txt", "CON.txt", "trailing dot.", "README.md", "Readme.md"};
    const std::string too_long = [] {
        std::string s;
        for (int i = 0; i < 100; ++i) s += "\xE6\x96\x87";  // 300 bytes
        return s + ".txt";
    }();
};

TEST_F(LinuxNames, AreShownAndOnlyWhatLinuxCannotHoldIsQuarantined) {
    const auto ws = root / "Acme" / "Q1: plans";
    auto listed = run({"ls", ws.string()}, tmp.path());
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "CON.txt\nREADME.md\nReadme.md\na:b.txt\ntrailing dot.\nwhat?.txt\n");
    auto cat = run({"cat", (ws / "a:b.txt").string()}, tmp.path());
    ASSERT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(cat.out, fake::generated_content("n0", 0, 8));

    auto coverage = get_placeholder_coverage(*app_state);
    ASSERT_TRUE(coverage) << coverage.error().message;
    std::vector<BlockedItem> blocked;
    for (const auto& b : coverage->blocked)
        if (b.path.find("Q1: plans") != std::string::npos) blocked.push_back(b);
    ASSERT_EQ(blocked.size(), 1u);
    EXPECT_EQ(blocked[0].kind, BlockedKind::Unrepresentable);
    EXPECT_EQ(blocked[0].reason,
              "\"" + too_long + "\" cannot exist on Linux: it is longer than the 255 bytes a Linux file name may hold");
    clear_quarantined_path(blocked[0].path);
}

// Files of 8 MiB, two of the service's 4 MiB pieces each, that programs change or map while
// they are read for the first time.
class FirstReads : public FuseEndToEnd {
protected:
    void seed() override {
        org("o1", "Acme", "acme.example");
        workspace("W1", "Design", "acme.example");
        for (const auto& [id, name] : files) {
            file(id, "W1", "W1", name, static_cast<std::int64_t>(kSize));
            sql(fmt::format("UPDATE workspace_files SET hash = 'h{0}' WHERE file_id = '{0}'", id));
            std::lock_guard lock(storage->mutex);
            storage->add_file("workspace", "W1", "root", id, name, kSize, "h" + id);
        }
    }
    static constexpr std::uint64_t kSize = std::uint64_t(8) << 20;
    const std::vector<std::pair<std::string, std::string>> files{
        {"t1", "emptied.bin"}, {"r1", "removed.bin"}, {"m1", "moved.bin"}, {"p1", "mapped.bin"}};
};

TEST_F(FirstReads, AFileChangedOrMappedWhileItIsFirstReadEndsAsOnADisk) {
    struct Row {
        std::string id, name;
        std::vector<std::vector<std::string>> commands;  // run in turn while cat waits for the service
        bool cat_gets_all = true;                        // else nothing: the file was emptied first
        std::string after, after_content;                // a name read afterwards, and what it holds
    };
    const auto content = [&](const std::string& id) { return fake::generated_content(id, 0, kSize); };
    const std::vector<Row> rows{
        {"t1", "emptied.bin", {{"truncate", "-s", "0", "emptied.bin"}, {"sh", "-c", "printf new > emptied.bin"}}, false,
         "emptied.bin", "new"},
        {"r1", "removed.bin", {{"rm", "-f", "removed.bin"}}},
        {"m1", "moved.bin", {{"mv", "moved.bin", "renamed.bin"}}, true, "renamed.bin", content("m1")},
    };
    const auto ws = root / "Acme" / "Design";
    ASSERT_EQ(run({"ls", ws.string()}, tmp.path()).out, "emptied.bin\nmapped.bin\nmoved.bin\nremoved.bin\n");
    const auto cat_scratch = tmp.path() / "cat";
    fs::create_directories(cat_scratch);
    for (const auto& r : rows) {
        // The service holds back the first piece until the command has run.
        fake->script("v1.0/workspace/W1/storage/" + r.id + "/read", fake::Script::fault_of(fake::Fault::Hold));
        quilta::testing::Run cat;
        std::thread reader([&] { cat = quilta::testing::run_program({"cat", (ws / r.name).string()}, cat_scratch); });
        for (int i = 0; i < 4000 && fake->held() == 0; ++i) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(fake->held(), 1u) << r.name;
        for (const auto& c : r.commands) {
            auto done = quilta::testing::run_program(c, tmp.path(), ws);
            EXPECT_EQ(done.status, 0) << r.name << ": " << c[0] << ": " << done.err;
        }
        fake->release_held();
        reader.join();
        EXPECT_EQ(cat.status, 0) << r.name << ": " << cat.err;
        EXPECT_TRUE(cat.out == (r.cat_gets_all ? content(r.id) : std::string())) << r.name << ": cat printed "
                                                                                  << cat.out.size() << " bytes";
        if (!r.after.empty()) {
            auto read = run({"cat", (ws / r.after).string()}, tmp.path());
            EXPECT_TRUE(read.out == r.after_content) << r.name << ": " << r.after << " holds " << read.out.size() << " bytes";
        }
    }
    // A shared map of a file not downloaded yet (Python's default).
    const std::string map = "import hashlib, mmap\nf = open('mapped.bin', 'rb')\n"
                            "m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)\nprint(hashlib.sha256(m).hexdigest())\n";
    auto mapped = quilta::testing::run_program({"python3", "-c", map}, tmp.path(), ws);
    EXPECT_EQ(mapped.status, 0) << mapped.err;
    EXPECT_EQ(mapped.out, generated_sha256("p1", kSize) + "\n");
}

TEST_F(FuseEndToEnd, TheProvidersOwnProcessRemovesAnOrganisationFromAnyOfItsThreads) {
    ASSERT_EQ(run({"ls", "-R", root.string()}, tmp.path()).status, 0);
    // The mount reports the calling thread; the provider's rule is about its process.
    std::error_code ec;
    std::uintmax_t removed = 0;
    std::thread([&] { removed = fs::remove_all(root / "Globex", ec); }).join();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(removed, 2u);  // the organisation and its one workspace
    EXPECT_EQ(run({"ls", root.string()}, tmp.path()).out, "Acme\nInitech\nShared with me\n");
}

}  // namespace
}  // namespace quilta::cloud_filter::testing
