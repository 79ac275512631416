/*
 * Checks hash_local_file against fixed digests of small files that each test writes to a temporary
 * directory, then checks the form that runs as a task, and last the error texts. A result holds
 * either the digest as lowercase hex or a plain string with the reason, which the tests compare
 * word for word.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "runtime/runtime.hpp"
#include "state/digest.hpp"

namespace quilta::state {
namespace {

class DigestTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so the directory is created and removed
    // around every one of them.
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path write(const std::string& name, const std::string& content) {
        auto p = dir / name;
        // Binary mode keeps the bytes exactly as given, since a changed byte changes the digest.
        // The temporary stream closes at the end of the statement, so the content is written out
        // before the path is returned.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("quilta-digest-" + std::to_string(::getpid()));
};

TEST_F(DigestTest, KnownVectors) {
    const auto abc = write("abc", "abc");
    const auto empty = write("empty", "");
    // More than one 8 KiB read, ending mid-buffer.
    const auto big = write("big", std::string(20000, 'a'));
    struct Case {
        std::filesystem::path file;
        const char* algorithm;
        const char* hex;
    };
    // The spellings sha384, SHA384 and Sha384 give one digest, so case in the name does not
    // matter. The big file takes two full reads of 8192 bytes and one of 3616, which catches
    // hashing stale bytes from the end of the buffer.
    const Case cases[] = {
        {abc, "md5", "900150983cd24fb0d6963f7d28e17f72"},
        {abc, "sha1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {abc, "sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {abc, "sha384", "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {abc, "SHA384", "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {abc, "Sha384", "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {empty, "sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {empty, "MD5", "d41d8cd98f00b204e9800998ecf8427e"},
        {big, "sha1", "7e7308ef97590bcb05f9543bee280fb91976e90c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.algorithm);
        auto got = hash_local_file(c.file, c.algorithm);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, c.hex);
    }
}

TEST_F(DigestTest, BlockingPoolFormGivesTheSameDigest) {
    const auto abc = write("abc", "abc");
    // The result is a task, which block_on drives to completion.
    auto got = rt::block_on(hash_local_file_blocking(abc, "md5"));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "900150983cd24fb0d6963f7d28e17f72");
}

TEST_F(DigestTest, Failures) {
    const auto abc = write("abc", "abc");
    struct Case {
        std::filesystem::path file;
        const char* algorithm;
        std::string error;
    };
    // Ignoring case does not extend to punctuation, so "sha-256" is refused, and the message
    // repeats the name as given. The missing file is paired with an unknown algorithm to fix the
    // order: the open error is reported first. A directory also fails with an error marked "open".
    const Case cases[] = {
        {abc, "sha-256", "unsupported hash algorithm: sha-256"},
        {abc, "SHA512", "unsupported hash algorithm: SHA512"},
        {dir / "missing", "crc32", "open: No such file or directory (os error 2)"},
        {dir, "sha256", "open: Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        auto got = hash_local_file(c.file, c.algorithm);
        ASSERT_FALSE(got) << c.algorithm;
        EXPECT_EQ(got.error(), c.error);
    }
}

}  // namespace
}  // namespace quilta::state
