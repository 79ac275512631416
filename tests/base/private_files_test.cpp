#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/logging_writer.hpp"
#include "base/paths.hpp"
#include "base/private_files.hpp"
#include "tests/base/temp_env.hpp"

namespace quilta::base {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 01000000;  // shows as a wrong mode, never as a right one
    return st.st_mode & 07777;
}

// The umask of the test, put back after: it is the whole process's.
class WithUmask {
public:
    explicit WithUmask(mode_t mask) : old_(::umask(mask)) {}
    ~WithUmask() { ::umask(old_); }

private:
    mode_t old_;
};

TEST(PrivateFiles, FoldersAndFilesAreTheUsersAloneWhateverTheUmask) {
    // 0 gives everyone everything the call asks for; 0277 takes the owner's own write bit too.
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
        SCOPED_TRACE(mask);
        test::TempDir tmp;
        WithUmask umask(mask);
        const auto dir = tmp.path() / "a" / "b" / "c";
        ASSERT_TRUE(make_private_folder(dir));
        for (const auto& made : {tmp.path() / "a", tmp.path() / "a" / "b", dir}) EXPECT_EQ(mode_of(made), 0700u) << made;

        const int fd = open_private_file(dir / "log", O_APPEND);
        ASSERT_GE(fd, 0);
        ::close(fd);
        EXPECT_EQ(mode_of(dir / "log"), 0600u);

        test::write_text(dir / "source", "the bytes");
        fs::permissions(dir / "source", fs::perms(0755));
        ASSERT_TRUE(copy_to_private_file(dir / "source", dir / "copy"));
        EXPECT_EQ(mode_of(dir / "copy"), 0600u);
        EXPECT_EQ(test::read_text(dir / "copy"), "the bytes");
    }
}

TEST(PrivateFiles, WhatWasThereIsNarrowedAndWhatLiesAboveIsLeft) {
    test::TempDir tmp;
    const auto above = tmp.path() / "shared";
    const auto own = above / "own";
    fs::create_directories(own);
    fs::permissions(above, fs::perms(0755));
    fs::permissions(own, fs::perms(0777));
    ASSERT_TRUE(make_private_folder(own));
    EXPECT_EQ(mode_of(own), 0700u);
    EXPECT_EQ(mode_of(above), 0755u);

    // An older file is narrowed when opened and a longer one cut to what is copied.
    test::write_text(own / "old.log", "line\n");
    test::write_text(own / "copy", "a much longer text than the source");
    test::write_text(own / "source", "short");
    fs::permissions(own / "old.log", fs::perms(0644));
    fs::permissions(own / "copy", fs::perms(0666));
    const int fd = open_private_file(own / "old.log", O_APPEND);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(mode_of(own / "old.log"), 0600u);
    EXPECT_EQ(test::read_text(own / "old.log"), "line\n");
    ASSERT_TRUE(copy_to_private_file(own / "source", own / "copy"));
    EXPECT_EQ(test::read_text(own / "copy"), "short");
    EXPECT_EQ(mode_of(own / "copy"), 0600u);

    // A link planted where a private file goes is never followed.
    const auto target = tmp.path() / "target";
    test::write_text(target, "");
    fs::create_symlink(target, own / "planted");
    EXPECT_LT(open_private_file(own / "planted", O_APPEND), 0);
    EXPECT_EQ(errno, ELOOP);

    // A file where a folder should be is an error, not a folder.
    auto refused = make_private_folder(own / "old.log" / "x");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find(own.string()), std::string::npos) << refused.error().message;
}

TEST(PrivateFiles, AnOlderInstallIsNarrowedAtStartDownToTheFoldersOfTheProgramOnly) {
    test::TempHome home;
    const auto config = resolve_app_data_path();
    const auto data = resolve_local_data_path("cloudfiles").parent_path();
    const auto logs = *resolve_log_directory();
    const auto content = data / "cloudfiles" / "backing" / "root" / "Shared folder";
    for (const auto& dir : {config / "vfs" / "42", content, logs}) fs::create_directories(dir);
    const std::vector<fs::path> narrowed = {config,           config / "vfs", config / "vfs" / "42", data,
                                            data / "cloudfiles", data / "cloudfiles" / "backing", logs.parent_path(),
                                            logs};
    for (const auto& dir : narrowed) fs::permissions(dir, fs::perms(0755));
    fs::permissions(content, fs::perms(0755));
    fs::permissions(home.path() / ".config", fs::perms(0755));
    narrow_program_folders();
    for (const auto& dir : narrowed) EXPECT_EQ(mode_of(dir), 0700u) << dir;
    // The user's own folders, and what the mount shows inside the backing store, keep their modes.
    EXPECT_EQ(mode_of(content), 0755u);
    EXPECT_EQ(mode_of(home.path() / ".config"), 0755u);
}

TEST(PrivateFiles, TheLogFileIsTheUsersAlone) {
    test::TempDir tmp;
    WithUmask umask(0);
    auto writer = DailyFileWriter::open(tmp.path(), std::chrono::system_clock::now());
    ASSERT_TRUE(writer) << writer.error().message;
    writer->reset();
    int files = 0;
    for (const auto& entry : fs::directory_iterator(tmp.path())) {
        ++files;
        EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
    }
    EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace quilta::base
