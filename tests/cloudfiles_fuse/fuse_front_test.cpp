// The FUSE front on a real mount: ordinary system calls on the mounted root raise the
// provider's callbacks and map its answers to errno.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/cloudfiles_fuse/mount_fixture.hpp"

namespace quilta::cf {
namespace {

using testing::dir_record;
using testing::file_record;
using testing::FuseFrontTest;
using testing::list_names;
using testing::slurp;
using testing::start_reader;
using testing::Flag;

using testing::MiB;
using testing::pattern;

// Follows a folder from its first listing to a file read in full and counts the callbacks at each
// step: a repeated listing, a stat or a second read must not reach the provider.
TEST_F(FuseFrontTest, ListingAndReadingFetchOnceAndHydrate) {
    auto hidden = file_record("desktop.ini", 3, "root:ini");
    hidden.file_attributes = attributes::kHidden | attributes::kSystem;
    provider->children[root.string()] = {file_record("big.bin", 64 * MiB, "wsfile:big"),
                                         dir_record("Org", "org:1", create_flags::kMarkInSync), hidden};
    provider->contents[p("big.bin")] = pattern(64 * MiB);
    connect();

    // Names compare by byte, so the capital in Org sorts before big.bin; desktop.ini is left out
    // because it is marked hidden and system.
    EXPECT_EQ(list_names(root.string()), (std::vector<std::string>{"Org", "big.bin"}));
    EXPECT_EQ(list_names(root.string()), (std::vector<std::string>{"Org", "big.bin"}));
    EXPECT_EQ(count(CallbackType::FetchPlaceholders), 1);

    // Hidden from listings, reachable by name; stat never hydrates.
    struct stat st {};
    ASSERT_EQ(::stat(p("desktop.ini").c_str(), &st), 0) << std::strerror(errno);
    ASSERT_EQ(::stat(p("big.bin").c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_size, 64 * MiB);
    EXPECT_EQ(count(CallbackType::FetchData), 0);

    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 64 MiB.
    EXPECT_TRUE(slurp(p("big.bin")) == provider->contents[p("big.bin")]);
    EXPECT_EQ(count(CallbackType::FetchData), 1);
    EXPECT_TRUE(record("big.bin").state.hydrated);
    EXPECT_TRUE(slurp(p("big.bin")) == provider->contents[p("big.bin")]);
    EXPECT_EQ(count(CallbackType::FetchData), 1);

    // A lookup in the unpopulated child folder asks for its children.
    EXPECT_EQ(list_names(p("Org")), std::vector<std::string>{});
    EXPECT_EQ(count(CallbackType::FetchPlaceholders), 2);
}

TEST_F(FuseFrontTest, DeleteAndRenameAskTheProviderAndMapRefusals) {
    provider->children[root.string()] = {file_record("keep.txt", 4, "wsfile:keep"), file_record("a.txt", 4, "wsfile:a"),
                                         file_record("gone.txt", 4, "wsfile:gone")};
    connect();
    ASSERT_EQ(list_names(root.string()).size(), 3u);

    provider->delete_answer = status::kAccessDenied;
    ASSERT_NE(::unlink(p("keep.txt").c_str()), 0);
    EXPECT_STREQ(std::strerror(errno), "Permission denied");
    // A refusal has to come before anything is removed, so the backing file is still there.
    EXPECT_TRUE(std::filesystem::exists(b("keep.txt")));

    provider->delete_answer = status::kSuccess;
    ASSERT_EQ(::unlink(p("gone.txt").c_str()), 0) << std::strerror(errno);
    EXPECT_FALSE(std::filesystem::exists(b("gone.txt")));

    ASSERT_EQ(::rename(p("a.txt").c_str(), p("b.txt").c_str()), 0) << std::strerror(errno);
    EXPECT_TRUE(std::filesystem::exists(b("b.txt")));
    // The completion callback may run after rename has returned, so the list of callbacks is taken
    // once the front is idle.
    front->wait_idle();
    auto seen = provider->seen();
    // Finds the first callback of a type, or the end if there was none, which is why both are
    // asserted present before they are compared or dereferenced.
    auto at = [&](CallbackType t) {
        return std::find_if(seen.begin(), seen.end(), [&](auto& s) { return s.type == t; });
    };
    ASSERT_NE(at(CallbackType::NotifyRename), seen.end());
    ASSERT_NE(at(CallbackType::NotifyRenameCompletion), seen.end());
    EXPECT_LT(at(CallbackType::NotifyRename), at(CallbackType::NotifyRenameCompletion));
    EXPECT_EQ(at(CallbackType::NotifyRename)->other_path, p("b.txt"));

    provider->rename_answer = status::kAccessDenied;
    ASSERT_NE(::rename(p("b.txt").c_str(), p("c.txt").c_str()), 0);
    EXPECT_EQ(errno, EACCES);
    EXPECT_TRUE(std::filesystem::exists(b("b.txt")));

    // Out of the mount is another file system: tools copy and delete instead.
    ASSERT_NE(::rename(p("b.txt").c_str(), (tmp.path() / "out.txt").c_str()), 0);
    // The kernel itself refuses a rename between two mounts, so the provider's refusal, still set
    // from above, plays no part in this answer.
    EXPECT_EQ(errno, EXDEV);
}

TEST_F(FuseFrontTest, PlainItemsAreMadeAndWrittenThroughTheMount) {
    connect();
    ASSERT_EQ(::mkdir(p("dir").c_str(), 0755), 0) << std::strerror(errno);
    {
        // The inner block closes the stream, which hands its last bytes to the mount before the
        // backing file is read.
        std::ofstream out(p("dir/new.txt"), std::ios::binary);
        out << "hello world";
    }
    EXPECT_EQ(slurp(b("dir/new.txt")), "hello world");
    ASSERT_EQ(::truncate(p("dir/new.txt").c_str(), 5), 0) << std::strerror(errno);
    EXPECT_EQ(slurp(p("dir/new.txt")), "hello");
    // A second mount on the same root must fail without disturbing the first, through which the
    // link, open and unlink calls below still go.
    auto again = FuseFront::mount(layer, root);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "mount " + root.string() + ": something is already mounted there");
    EXPECT_EQ(slurp(b("dir/new.txt")), "hello");
    EXPECT_EQ(::link(p("dir/new.txt").c_str(), p("dir/hard.txt").c_str()), -1);
    EXPECT_EQ(errno, EPERM);
    int open_fd = ::open(p("dir/new.txt").c_str(), O_RDONLY);
    ASSERT_GE(open_fd, 0) << std::strerror(errno);
    ASSERT_EQ(::unlink(p("dir/new.txt").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(::close(open_fd), 0);  // released after the name is gone
    // rmdir works on an empty folder alone, so the file unlinked while it was open must not have
    // left another name behind in it.
    ASSERT_EQ(::rmdir(p("dir").c_str()), 0) << std::strerror(errno);
    EXPECT_FALSE(std::filesystem::exists(b("dir")));
}

// Two ways to change content that is not here yet. A partial write needs the old bytes around it,
// so the file is fetched first; opening with truncation throws the old bytes away, so nothing is
// fetched. Both leave the item out of sync.
TEST_F(FuseFrontTest, WritingAPlaceholderClearsInSyncAndHydratesFirstUnlessTruncated) {
    provider->children[root.string()] = {file_record("edit.txt", 6, "wsfile:edit"), file_record("over.txt", 6, "wsfile:over")};
    provider->contents[p("edit.txt")] = "abcdef";
    provider->contents[p("over.txt")] = "ghijkl";
    connect();
    ASSERT_EQ(list_names(root.string()).size(), 2u);

    int fd = ::open(p("edit.txt").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::pwrite(fd, "XY", 2, 2), 2) << std::strerror(errno);
    ::close(fd);
    // Two bytes at offset 2 turn abcdef into abXYef; the a, b, e and f can come only from the
    // provider.
    EXPECT_EQ(slurp(b("edit.txt")), "abXYef");
    EXPECT_FALSE(record("edit.txt").state.in_sync);
    EXPECT_EQ(count(CallbackType::FetchData), 1);

    std::ofstream(p("over.txt"), std::ios::binary | std::ios::trunc) << "new";
    EXPECT_EQ(slurp(b("over.txt")), "new");
    EXPECT_TRUE(record("over.txt").state.hydrated);
    EXPECT_FALSE(record("over.txt").state.in_sync);
    EXPECT_EQ(count(CallbackType::FetchData), 1);  // nothing fetched for the truncated one
}

TEST_F(FuseFrontTest, AReaderKilledMidHydrationCancelsTheFetch) {
    provider->children[root.string()] = {file_record("slow.bin", 8 * MiB, "wsfile:slow")};
    Flag first_slice, cancelled;
    // Sends 1 MiB of 8 and then blocks until the cancel arrives, so the fetch is still unfinished
    // when the reader dies, whatever the timing.
    provider->on_fetch_data = [&](const CallbackInfo& i, const FetchDataParams&) {
        std::string head(MiB, 'h');
        TransferDataParams t;
        t.buffer = head.data();
        t.offset = 0;
        t.length = MiB;
        (void)CfExecute(testing::TestProvider::op(OperationType::TransferData, i), t);
        first_slice.raise();
        cancelled.wait();
    };
    provider->on_cancel_fetch_data = [&](const CallbackInfo&, const CancelFetchDataParams&) { cancelled.raise(); };
    connect();
    ASSERT_EQ(list_names(root.string()).size(), 1u);

    pid_t child = start_reader(p("slow.bin"), 4 * MiB);  // past what the provider sends
    ASSERT_GE(child, 0);
    // A child killed before the first slice might not have begun its read, and then there would be
    // no fetch to cancel.
    ASSERT_TRUE(first_slice.wait());
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(cancelled.wait());
    front->wait_idle();  // the fetch callback waits on this test's flags
    EXPECT_EQ(layer->recorder().callbacks_of(CallbackType::CancelFetchData).at(0).flags, cancel_flags::kIoAborted);
    // One MiB of 8 is not the whole content, so the item must not count as hydrated.
    EXPECT_FALSE(record("slow.bin").state.hydrated);
}

// The fetch callback is held until the unmount has returned, so an unmount that waited for it
// would be waiting for a flag this test raises later.
TEST_F(FuseFrontTest, UnmountingWhileACallbackRunsReturns) {
    provider->children[root.string()] = {file_record("stuck.bin", MiB, "wsfile:stuck")};
    Flag fetching, release;
    provider->on_fetch_data = [&](const CallbackInfo&, const FetchDataParams&) {
        fetching.raise();
        release.wait();
    };
    connect();
    ASSERT_EQ(list_names(root.string()).size(), 1u);
    // The device number tells the mount from the folder beneath it: the same path gives another
    // number once the mount is gone.
    struct stat before {};
    ASSERT_EQ(::stat(root.c_str(), &before), 0);

    pid_t child = start_reader(p("stuck.bin"), 0);
    ASSERT_GE(child, 0);
    ASSERT_TRUE(fetching.wait());
    fuse->unmount(std::chrono::milliseconds(0));
    fuse.reset();
    struct stat after {};
    EXPECT_EQ(::stat(root.c_str(), &after), 0) << std::strerror(errno);
    EXPECT_NE(after.st_dev, before.st_dev);  // the bare folder again
    release.raise();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    front->wait_idle();  // the fetch callback waits on this test's flags
}

// A folder a program still holds open when the mount ends gets no releasedir from the kernel:
// its listing goes with the mount (the leak check of the test run sees one left behind).
TEST_F(FuseFrontTest, AFolderStillOpenWhenTheMountEndsLeavesNoListingBehind) {
    provider->children[root.string()] = {file_record("a.txt", 1, "wsfile:a"), file_record("b.txt", 1, "wsfile:b")};
    connect();
    struct stat before {};
    ASSERT_EQ(::stat(root.c_str(), &before), 0);
    DIR* open_folder = ::opendir(root.c_str());
    ASSERT_NE(open_folder, nullptr) << std::strerror(errno);
    // opendir alone reads no entries; this readdir makes the kernel ask for the listing, so that
    // there is one to be left behind.
    ASSERT_NE(::readdir(open_folder), nullptr);
    // Other requests after it, so no buffer of the mount's threads still holds the listing's handle.
    for (int i = 0; i < 64; ++i) {
        struct stat st {};
        ASSERT_EQ(::stat(p(i % 2 ? "a.txt" : "b.txt").c_str(), &st), 0) << std::strerror(errno);
        ASSERT_EQ(list_names(root.string()).size(), 2u);
    }
    fuse->unmount(std::chrono::milliseconds(0));
    fuse.reset();
    struct stat after {};
    EXPECT_EQ(::stat(root.c_str(), &after), 0) << std::strerror(errno);
    EXPECT_NE(after.st_dev, before.st_dev);
    ::closedir(open_folder);
}

// Fills the kernel's caches through stat, changes the items without going through the mount, and
// expects the next call to see the change. Unless told to drop them, the kernel could answer from
// the entries it holds.
TEST_F(FuseFrontTest, ChangesBehindTheMountShowThroughItAtOnce) {
    provider->children[root.string()] = {file_record("grow.bin", 10, "wsfile:grow"), file_record("gone.txt", 3, "wsfile:gone")};
    connect();
    ASSERT_EQ(list_names(root.string()).size(), 2u);
    struct stat st {};
    // Returns 0 or the errno and leaves the result in the shared st, so the size checks below see
    // the item asked for last.
    auto stat_of = [&](const std::string& rel) { return ::stat(p(rel).c_str(), &st) == 0 ? 0 : errno; };
    ASSERT_EQ(stat_of("grow.bin"), 0);  // the kernel holds its attributes now
    ASSERT_EQ(stat_of("gone.txt"), 0);
    // The kernel can also remember that a name is missing, so the later creation of new.bin must
    // drop this answer too.
    ASSERT_EQ(stat_of("new.bin"), ENOENT);

    // The layer's own work: a new size and write time, a new placeholder.
    auto h = CfOpenFileWithOplock(p("grow.bin"), open_flags::kExclusive | open_flags::kWriteAccess);
    ASSERT_TRUE(h) << h.error().text();
    FsMetadata meta;
    meta.file_size = 20;
    meta.last_write_time = 133000000000000000;  // 2022-06-15
    ASSERT_TRUE(CfUpdatePlaceholder(*h, &meta, {}, {}, update_flags::kMarkInSync));
    CfCloseHandle(*h);
    create("", {file_record("new.bin", 5, "wsfile:new")});
    ASSERT_EQ(stat_of("grow.bin"), 0);
    EXPECT_EQ(st.st_size, 20);
    EXPECT_EQ(st.st_mtim.tv_sec, filetime_to_timespec(meta.last_write_time).tv_sec);
    ASSERT_EQ(stat_of("new.bin"), 0);
    EXPECT_EQ(st.st_size, 5);

    // The harness front's changes.
    ASSERT_TRUE(front->remove(p("gone.txt")));
    ASSERT_TRUE(front->rename(p("new.bin"), p("moved.bin")));
    EXPECT_EQ(stat_of("gone.txt"), ENOENT);
    EXPECT_EQ(stat_of("new.bin"), ENOENT);
    EXPECT_EQ(stat_of("moved.bin"), 0);
    EXPECT_EQ(list_names(root.string()), (std::vector<std::string>{"grow.bin", "moved.bin"}));

    // Content the kernel keeps cached across opens is dropped when it changes behind the mount.
    std::ofstream(p("plain.txt"), std::ios::binary) << "one";
    ASSERT_EQ(slurp(p("plain.txt")), "one");
    // The new text is as long as the old, so the size gives no hint; a stale page would show up as
    // the old word.
    ASSERT_TRUE(front->write(p("plain.txt"), 0, "two"));
    EXPECT_EQ(slurp(p("plain.txt")), "two");
}

// The front keeps what it showed of each item; these items are listed and looked at until it
// holds them all, then changed, and each change must show in the next listing and stat.
class FuseSeenTest : public FuseFrontTest {
protected:
    // Lists every folder of `dirs` and stats each name it shows, three times over: the first
    // listing asks the provider, the second reads the items, the third is answered from memory.
    void see(const std::vector<std::string>& dirs) {
        for (int round = 0; round < 3; ++round)
            for (const auto& d : dirs)
                for (const auto& n : list_names(p(d))) {
                    struct stat st {};
                    ASSERT_EQ(::lstat(p(d.empty() ? n : d + "/" + n).c_str(), &st), 0) << d << "/" << n;
                }
    }
    // The item as a listing of its folder hands it to the kernel, then as stat sees it.
    struct stat listed(const std::string& rel) {
        // For moved/child.txt the folder is moved; a name without a slash, such as grow.bin, gives
        // the empty string and so the root.
        auto slash = rel.rfind('/');
        (void)list_names(p(slash == std::string::npos ? "" : rel.substr(0, slash)));
        struct stat st {};
        // EXPECT and not ASSERT, since the fatal form returns without a value and does not compile
        // in a function that has one to return. On failure the caller gets a zeroed stat.
        EXPECT_EQ(::lstat(p(rel).c_str(), &st), 0) << rel << ": " << std::strerror(errno);
        return st;
    }
};

TEST_F(FuseSeenTest, WhatTheLayerChangesShowsInTheNextListingAndStat) {
    provider->children[root.string()] = {file_record("grow.bin", 10, "wsfile:grow"),
                                         file_record("swap.bin", 3, "wsfile:swap"),
                                         dir_record("sub", "wsfolder:sub", create_flags::kDisableOnDemandPopulation)};
    connect();
    ASSERT_EQ(list_names(root.string()).size(), 3u);
    // The provider is not asked for the children of sub, so this one is made directly.
    create("sub", {file_record("child.txt", 4, "wsfile:child")});
    std::ofstream(p("plain.txt")) << "plain";
    // Brings both folders into the front's memory first; if the items were simply read afresh
    // below, a missed invalidation would go unnoticed.
    see({"", "sub"});

    // A plain item hidden by the layer leaves the listing.
    ASSERT_TRUE(layer->set_file_attributes(p("plain.txt"), attributes::kHidden | attributes::kSystem));
    EXPECT_EQ(list_names(root.string()), (std::vector<std::string>{"grow.bin", "sub", "swap.bin"}));

    // A new size and write time.
    auto h = CfOpenFileWithOplock(p("grow.bin"), open_flags::kExclusive | open_flags::kWriteAccess);
    ASSERT_TRUE(h) << h.error().text();
    FsMetadata meta;
    meta.file_size = 20;
    meta.last_write_time = 133000000000000000;
    ASSERT_TRUE(CfUpdatePlaceholder(*h, &meta, {}, {}, update_flags::kMarkInSync));
    CfCloseHandle(*h);
    auto st = listed("grow.bin");
    EXPECT_EQ(st.st_size, 20);
    // 133000000000000000 steps of 100 ns are 13300000000 s since 1601; less 11644473600 s, that is
    // 1655526400 since 1970.
    EXPECT_EQ(st.st_mtim.tv_sec, filetime_to_timespec(meta.last_write_time).tv_sec);

    // Another item under the same name (often on the same inode number).
    ASSERT_TRUE(layer->remove_item(p("swap.bin")));
    create("", {file_record("swap.bin", 7, "wsfile:swap2")});
    // The size goes from 3 to 7. Since the inode number may be the same, neither it nor the name
    // proves that a remembered entry still fits.
    EXPECT_EQ(listed("swap.bin").st_size, 7);

    // A folder moved: its old names are gone, its items show at the new place.
    ASSERT_TRUE(layer->move_item(p("sub"), p("moved")));
    struct stat gone {};
    // Moving a folder must also drop what is remembered of the items below it, not just its own
    // name.
    EXPECT_NE(::lstat(p("sub/child.txt").c_str(), &gone), 0);
    EXPECT_EQ(listed("moved/child.txt").st_size, 4);
    EXPECT_EQ(list_names(root.string()), (std::vector<std::string>{"grow.bin", "moved", "swap.bin"}));

    // Files removed in one call leave the listing and their names at once.
    see({"moved"});
    std::vector<RemoveEntry> entries{RemoveEntry{"child.txt"}};
    ASSERT_TRUE(layer->remove_files(p("moved"), entries, true));
    EXPECT_EQ(entries[0].outcome, Removal::Removed);
    EXPECT_NE(::lstat(p("moved/child.txt").c_str(), &gone), 0);
    EXPECT_TRUE(list_names(p("moved")).empty());
}

TEST_F(FuseSeenTest, WhatProgramsChangeThroughTheMountShowsInTheNextListingAndStat) {
    connect();
    ASSERT_EQ(::mkdir(p("dir").c_str(), 0755), 0) << std::strerror(errno);
    std::ofstream(p("dir/f.txt")) << "abc";
    see({"", "dir"});

    // Mode changes bypass the core: a listing must not hand back the old mode.
    ASSERT_EQ(::chmod(p("dir/f.txt").c_str(), 0600), 0) << std::strerror(errno);
    EXPECT_EQ(listed("dir/f.txt").st_mode & 07777, 0600u);

    std::ofstream(p("dir/f.txt"), std::ios::app) << "defg";
    EXPECT_EQ(listed("dir/f.txt").st_size, 7);
    ASSERT_EQ(::truncate(p("dir/f.txt").c_str(), 2), 0) << std::strerror(errno);
    EXPECT_EQ(listed("dir/f.txt").st_size, 2);

    // A folder's link count follows its children.
    const auto links = listed("dir").st_nlink;
    ASSERT_EQ(::mkdir(p("dir/inner").c_str(), 0755), 0) << std::strerror(errno);
    // The .. of an inner folder counts as a link to its parent, so a new folder adds one and
    // moving it out takes it away; a file such as f.txt adds none.
    EXPECT_EQ(listed("dir").st_nlink, links + 1);
    ASSERT_EQ(::rename(p("dir/inner").c_str(), p("inner").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(listed("dir").st_nlink, links);
    EXPECT_EQ(list_names(p("dir")), (std::vector<std::string>{"f.txt"}));
}

TEST_F(FuseFrontTest, AListingLongerThanOneReplyShowsEveryEntryOnceWithItsSize) {
    // Long names, so the listing takes several replies of the kernel's buffer size.
    std::vector<PlaceholderCreateInfo> records;
    std::vector<std::string> shown;
    for (int i = 0; i < 600; ++i) {
        auto name = std::string(100, 'n') + "-" + std::to_string(i) + ".txt";
        records.push_back(file_record(name, i, "wsfile:" + std::to_string(i)));
        // Each seventh record is hidden: 0, 7 and so on up to 595, which is 86 of them and leaves
        // 514 names to show.
        if (i % 7 == 0) records.back().file_attributes = attributes::kHidden | attributes::kSystem;
        else shown.push_back(name);
    }
    provider->children[root.string()] = records;
    connect();
    // The two lists are compared in byte order, where a name ending in -10.txt comes before one
    // ending in -2.txt, not in the order of creation.
    std::sort(shown.begin(), shown.end());
    ASSERT_EQ(list_names(root.string()), shown);
    // None of these is a multiple of 7, so all four are shown. Record i has size i, so a size that
    // belongs to another entry is caught.
    for (int i : {1, 299, 598, 599}) {
        struct stat st {};
        auto name = std::string(100, 'n') + "-" + std::to_string(i) + ".txt";
        ASSERT_EQ(::stat(p(name).c_str(), &st), 0) << name << ": " << std::strerror(errno);
        EXPECT_EQ(st.st_size, i) << name;
    }
    EXPECT_EQ(list_names(root.string()), shown);  // read again from its start
}

TEST_F(FuseFrontTest, ListingsShowDotAndDotDotWithTheirFoldersInodeNumbers) {
    provider->children[root.string()] = {dir_record("cloud", "wsf:cloud", create_flags::kMarkInSync)};
    connect();
    ASSERT_EQ(::mkdir(p("cloud/d").c_str(), 0755), 0) << std::strerror(errno);
    auto ino = [&](const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
        return st.st_ino;
    };
    // The root's ".." is the root itself, as on a disk's root.
    for (const auto& [dir, parent] : std::vector<std::pair<std::string, std::string>>{
             {p("cloud/d"), p("cloud")}, {p("cloud"), root.string()}, {root.string(), root.string()}}) {
        // Maps each name to the inode number that the listing itself carries, to be compared with
        // what stat says of the same folder.
        std::map<std::string, ino_t> seen;
        DIR* d = ::opendir(dir.c_str());
        ASSERT_NE(d, nullptr) << dir << ": " << std::strerror(errno);
        while (dirent* e = ::readdir(d)) seen[e->d_name] = e->d_ino;
        ::closedir(d);
        // Checked first because operator[] below would add a missing name with the number 0
        // instead of failing on it.
        ASSERT_TRUE(seen.count(".") && seen.count("..")) << dir;
        EXPECT_EQ(seen["."], ino(dir)) << dir;
        EXPECT_EQ(seen[".."], ino(parent)) << dir;
    }
}

// Once the kernel holds a name it can resolve it without asking the mount. Turning the folder into
// one populated on demand must therefore drop the names below it, or the provider would not hear
// of the lookup.
TEST_F(FuseFrontTest, ALookupOfACachedNameBelowAFolderBackOnDemandAsksTheProvider) {
    connect();
    ASSERT_EQ(::mkdir(p("local").c_str(), 0755), 0) << std::strerror(errno);
    std::ofstream(p("local/a.txt"), std::ios::binary) << "a";
    struct stat st {};
    ASSERT_EQ(::stat(p("local/a.txt").c_str(), &st), 0) << std::strerror(errno);  // the kernel holds the name now
    auto fetches_of_local = [&] {
        int n = 0;
        for (auto& s : provider->seen_of(CallbackType::FetchPlaceholders)) n += s.info.full_path == p("local");
        return n;
    };
    ASSERT_EQ(fetches_of_local(), 0);

    // The provider takes the new folder in, its children to come on demand.
    auto h = CreateFileW(p("local"));
    ASSERT_TRUE(h) << h.error().text();
    ASSERT_TRUE(CfConvertToPlaceholder(*h, testing::bytes("folder:local"), convert_flags::kEnableOnDemandPopulation));
    CloseHandle(*h);

    // The provider was given no children for this folder and so does not know a.txt, yet the file
    // must survive the population.
    ASSERT_EQ(::stat(p("local/a.txt").c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(fetches_of_local(), 1);
    ASSERT_EQ(::stat(p("local/a.txt").c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(fetches_of_local(), 1);  // populated now
}

// If the mount went by the path from the time of opening, the write after the rename would look
// for a folder that is gone.
TEST_F(FuseFrontTest, AFileOpenAcrossARenameOfItsFolderIsWrittenAtItsNewPlace) {
    connect();
    ASSERT_EQ(::mkdir(p("old").c_str(), 0755), 0) << std::strerror(errno);
    std::ofstream(p("old/f.txt"), std::ios::binary) << "abc";
    int fd = ::open(p("old/f.txt").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::rename(p("old").c_str(), p("new").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(::pwrite(fd, "XY", 2, 1), 2) << std::strerror(errno);
    EXPECT_EQ(::close(fd), 0);
    EXPECT_EQ(slurp(b("new/f.txt")), "aXY");
    EXPECT_EQ(slurp(p("new/f.txt")), "aXY");
    struct stat st {};
    EXPECT_NE(::stat(p("old/f.txt").c_str(), &st), 0);

    // A name that comes back after its item was removed stands for the new item.
    ASSERT_EQ(::unlink(p("new/f.txt").c_str()), 0) << std::strerror(errno);
    // The same path is now a folder. A node kept from the removed file would still show it as a
    // regular file.
    ASSERT_EQ(::mkdir(p("new/f.txt").c_str(), 0700), 0) << std::strerror(errno);
    ASSERT_EQ(::stat(p("new/f.txt").c_str(), &st), 0) << std::strerror(errno);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// The numbers must rest on something that outlasts a mount. The first mount is asked for a and
// then b, the second for b and then a, so numbers handed out in the order of these lookups would
// come back swapped.
TEST_F(FuseFrontTest, AnItemKeepsItsInodeNumberWhenTheKernelForgetsIt) {
    provider->children[root.string()] = {file_record("a", 1, "wsfile:a"), file_record("b", 1, "wsfile:b")};
    connect();
    ASSERT_EQ(list_names(root.string()).size(), 2u);
    auto ino = [&](const char* name) {
        struct stat st {};
        EXPECT_EQ(::stat(p(name).c_str(), &st), 0) << std::strerror(errno);
        return st.st_ino;
    };
    const auto a = ino("a"), b = ino("b");
    EXPECT_NE(a, b);
    // A new mount knows nothing of the old one's nodes; looked up the other way round.
    fuse.reset();
    auto again = FuseFront::mount(layer, root, options);
    ASSERT_TRUE(again) << again.error().message;
    fuse = std::move(*again);
    EXPECT_EQ(ino("b"), b);
    EXPECT_EQ(ino("a"), a);
}

// The same user operations as the harness front's, made with system calls on the mount.
class MountOps : public testing::FeedOps {
public:
    int make_directory(const std::string& path) override { return rc(::mkdir(path.c_str(), 0755)); }
    int create(const std::string& path, const std::string& data) override {
        // O_EXCL makes an existing name fail with EEXIST instead of being opened and overwritten.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return errno;
        // Empty data means no write call at all, so making a file stays apart from writing it. rc
        // reads errno before the close below can change it.
        int r = data.empty() ? 0 : rc(::pwrite(fd, data.data(), data.size(), 0) == static_cast<ssize_t>(data.size()) ? 0 : -1);
        ::close(fd);
        return r;
    }
    int write(const std::string& path, std::int64_t offset, const std::string& data) override {
        // Neither O_CREAT nor O_TRUNC is given: a missing file is an error, and bytes outside the
        // written range stay.
        int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return errno;
        int r = rc(::pwrite(fd, data.data(), data.size(), offset) == static_cast<ssize_t>(data.size()) ? 0 : -1);
        ::close(fd);
        return r;
    }
    int truncate(const std::string& path, std::int64_t size) override { return rc(::truncate(path.c_str(), size)); }
    int set_mtime(const std::string& path, struct timespec mtime) override {
        // The first slot is the access time, which UTIME_OMIT leaves alone, so of the two times
        // just the write time is set.
        struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
        return rc(::utimensat(AT_FDCWD, path.c_str(), times, 0));
    }
    int rename(const std::string& from, const std::string& to) override { return rc(::rename(from.c_str(), to.c_str())); }
    int remove(const std::string& path) override { return rc(::unlink(path.c_str())); }
    std::string read_all(const std::string& path) override { return slurp(path); }

private:
    // Turns a system call's result into 0 or its errno. It must wrap the call directly, because
    // another call in between could overwrite errno.
    static int rc(int r) { return r == 0 ? 0 : errno; }
};

class FuseFeedTest : public FuseFrontTest {
protected:
    void SetUp() override {
        // Set before the base SetUp runs, so whatever that builds from the options already has the
        // callback.
        options.on_change = log.callback();
        FuseFrontTest::SetUp();
    }
    testing::FeedLog log;
};

TEST_F(FuseFeedTest, TheMountAndTheHarnessReportTheSameChangesOnOneFeed) {
    // Two files alike in size and content, one for each way of making the changes, so that both
    // runs start from the same state and do not meet.
    provider->children[root.string()] = {file_record("h.bin", 13, "wsfile:h"), file_record("m.bin", 13, "wsfile:m")};
    provider->contents[p("h.bin")] = provider->contents[p("m.bin")] = "cloud content";
    connect();
    ASSERT_EQ(list_names(root.string()).size(), 2u);
    auto outside = tmp.path() / "outside.txt";
    std::ofstream(outside) << "elsewhere";

    testing::HarnessOps harness(*front);
    MountOps mount;
    auto through_harness = run_feed_scenario(harness, log, root, outside, "h");
    auto through_mount = run_feed_scenario(mount, log, root, outside, "m");
    EXPECT_EQ(through_mount, through_harness);
    // Two equal results could still be wrong in the same way, so one of them is also held against
    // the fixed list.
    EXPECT_EQ(through_mount, testing::expected_feed_steps());
}

TEST_F(FuseFeedTest, ModeOwnerAndAccessTimeChangesAreMetadataOnly) {
    using K = watch::EventKind;
    using M = watch::ModifyKind;
    connect();
    std::ofstream(p("f.txt"), std::ios::binary) << "abc";
    (void)log.take(root.string(), "-");
    // The write time is left out, since setting it too would make this a different change from the
    // one tested.
    struct timespec atime_only[2] = {{1700000000, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(::chmod(p("f.txt").c_str(), 0600), 0) << std::strerror(errno);
    ASSERT_EQ(::chown(p("f.txt").c_str(), ::getuid(), ::getgid()), 0) << std::strerror(errno);
    ASSERT_EQ(::utimensat(AT_FDCWD, p("f.txt").c_str(), atime_only, 0), 0) << std::strerror(errno);
    // Repeats fold into one.
    EXPECT_EQ(log.take(root.string(), "-"), (std::vector<testing::FeedEvent>{{K::Modify, M::Metadata, {"f.txt"}}}));
    fuse->unmount();
    ASSERT_TRUE(front->make_directory(p("after")));
    EXPECT_EQ(log.take(root.string(), "-"), std::vector<testing::FeedEvent>{});  // the mount's consumer is gone
}

TEST_F(FuseFeedTest, AWritersLastCloseIsReportedOnlyWhenItWrote) {
    using K = watch::EventKind;
    using M = watch::ModifyKind;
    connect();
    auto closes = [&] {
        // The kernel hands the close over after close() returned.
        std::vector<testing::FeedEvent> seen;
        // Polls up to 200 times 10 ms and stops at the first close seen, so a result that is
        // expected to be empty takes the full two seconds.
        for (int i = 0; i < 200 && seen.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            for (auto& e : log.take(root.string(), "-", true))
                if (e.kind == K::Access) seen.push_back(e);
        }
        return seen;
    };
    {
        std::ofstream a(p("f.txt"), std::ios::binary);
        a << "abc" << std::flush;
        std::ofstream b(p("f.txt"), std::ios::binary | std::ios::app);
        b << "def" << std::flush;
        a.close();
        EXPECT_EQ(closes(), std::vector<testing::FeedEvent>{});  // b still writes
    }
    EXPECT_EQ(closes(), (std::vector<testing::FeedEvent>{{K::Access, M::Any, {"f.txt"}}}));
    const int fd = ::open(p("f.txt").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ::close(fd);
    EXPECT_EQ(closes(), std::vector<testing::FeedEvent>{});  // opened for writing, nothing written
}

TEST_F(FuseFrontTest, AKilledListingRaisesCancelFetchPlaceholdersAndTheEnumerationRunsOn) {
    Flag fetching, cancelled;
    // Holds the answer back until the cancel has come in, then sends the child anyway, so the
    // enumeration finishes after the program that asked is dead.
    provider->on_fetch_placeholders = [&](const CallbackInfo& i, const FetchPlaceholdersParams&) {
        fetching.raise();
        cancelled.wait();
        (void)testing::TestProvider::transfer(i, {file_record("late.txt", 4, "wsfile:late")});
    };
    provider->on_cancel_fetch_placeholders = [&](const CallbackInfo&, const CancelFetchPlaceholdersParams&) {
        cancelled.raise();
    };
    connect();
    // fork copies the calling thread alone, so a lock held by another thread stays held in the
    // child; it therefore goes to exec with little in between.
    pid_t child = ::fork();
    if (child == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execlp("ls", "ls", root.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GE(child, 0);
    ASSERT_TRUE(fetching.wait());
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(cancelled.wait());
    front->wait_idle();
    auto cancels = layer->recorder().callbacks_of(CallbackType::CancelFetchPlaceholders);
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].flags, cancel_flags::kIoAborted);
    EXPECT_EQ(cancels[0].full_path, root.string());
    EXPECT_EQ(list_names(root.string()), std::vector<std::string>{"late.txt"});
    // The listing above is answered from the late transfer, so the fetch of the killed program
    // remains the single one.
    EXPECT_EQ(count(CallbackType::FetchPlaceholders), 1);
}

// Files put into the folder before the mount would be hidden beneath it, so mounting moves them
// into the backing folder. left.txt finds its name free there; both.txt finds it taken and goes in
// under the name that aside_name returns, and both contents are kept.
TEST(FuseMountPoint, EntriesInTheBareFolderMoveIntoTheBackingStoreAClashingOneAside) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available here";
    testing::TempDir tmp;
    auto root = tmp.path() / "Quilta";
    std::filesystem::create_directories(root);
    std::ofstream(root / "left.txt") << "mine";
    LayerConfig config;
    config.registry_dir = tmp.path() / "registry";
    config.backing_parent = tmp.path() / "backing";
    auto layer = std::make_shared<Layer>(config);
    auto reg = layer->register_sync_root(testing::sample_info("com.quilta.desk!S-1-22-1-0!a@b.c", root));
    ASSERT_TRUE(reg) << reg.error().text();
    // A name both folders hold: the root's entry stays, the bare one goes in beside it.
    std::ofstream(root / "both.txt") << "bare";
    std::ofstream(std::filesystem::path(reg->backing_path) / "both.txt") << "root's";
    FuseMountOptions options;
    options.aside_name = [](const std::string& name) { return name + " (aside)"; };
    auto m = FuseFront::mount(layer, root, options);
    // Without root rights a refused mount is put down to the machine and skips the test; with them
    // it is a failure.
    if (!m && ::geteuid() != 0) GTEST_SKIP() << "mounting is not permitted here: " << m.error().message;
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(slurp((root / "left.txt").string()), "mine");
    EXPECT_EQ(slurp((std::filesystem::path(reg->backing_path) / "left.txt").string()), "mine");
    EXPECT_EQ(slurp((root / "both.txt").string()), "root's");
    EXPECT_EQ(slurp((root / "both.txt (aside)").string()), "bare");
    m->reset();
    EXPECT_FALSE(is_dead_mount(root));
    EXPECT_FALSE(std::filesystem::exists(root / "left.txt"));  // unmounted: the bare folder again
}

}  // namespace
}  // namespace quilta::cf
