// Runs the two stub programs with standard error pointed at a file, a closed pipe and nothing.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

enum class Stderr { File, ClosedPipe, Closed };

struct Outcome {
    int status = -1;
    std::string err_bytes;
    std::string out_bytes;
};

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Forks, points the child's descriptors 1 and 2 where the test wants them, then replaces the child
// with the program, which inherits them. The parent reads the files back only after the child has
// ended, so the captured bytes are complete.
Outcome run_stub(const std::string& program, Stderr mode, bool with_args) {
    // The process id keeps test processes that run side by side out of each other's files; runs
    // within one process use the same directory in turn.
    auto dir = std::filesystem::temp_directory_path() / ("stub_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto err_path = dir / "err", out_path = dir / "out";
    int pipefd[2] = {-1, -1};
    if (mode == Stderr::ClosedPipe) {
        EXPECT_EQ(::pipe(pipefd), 0);
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        if (mode == Stderr::File) {
            int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(err, 2);
        } else if (mode == Stderr::ClosedPipe) {
            ::close(pipefd[0]);
            ::dup2(pipefd[1], 2);
        } else {
            ::close(2);
        }
        if (with_args)
            ::execl(program.c_str(), program.c_str(), "--help", "-v", "x y", nullptr);
        else
            ::execl(program.c_str(), program.c_str(), nullptr);
        ::_exit(127);
    }
    if (mode == Stderr::ClosedPipe) {
        ::close(pipefd[0]);
        ::close(pipefd[1]);
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    Outcome o;
    // An exit code stays as it is, 0 to 255, and a death by signal becomes negative: SIGPIPE gives
    // -13, so it can't pass for the 101 a test expects. A program that could not be started shows
    // as 127.
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
    if (mode == Stderr::File) o.err_bytes = slurp(err_path);
    o.out_bytes = slurp(out_path);
    std::filesystem::remove_all(dir);
    return o;
}

struct StubCase {
    std::string program;
    std::string line;
    size_t bytes;
};

class StubTest : public ::testing::TestWithParam<StubCase> {};

TEST_P(StubTest, WritesExactlyItsLineAndExitsOne) {
    for (bool args : {false, true}) {
        Outcome o = run_stub(GetParam().program, Stderr::File, args);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err_bytes, GetParam().line);
        // The length is stated apart from the text, so a slip in one of them shows: for the first
        // stub, 55 characters and the newline make 56.
        EXPECT_EQ(o.err_bytes.size(), GetParam().bytes);
        EXPECT_EQ(o.out_bytes, "");
    }
}

TEST_P(StubTest, ClosedPipeGives101) {
    Outcome o = run_stub(GetParam().program, Stderr::ClosedPipe, false);
    EXPECT_EQ(o.status, 101);
    EXPECT_EQ(o.out_bytes, "");
}

// Descriptor 2 does not exist here, so a write to it fails with EBADF; the expected exit code is
// still 1, not the 101 of a broken pipe.
TEST_P(StubTest, NoStandardErrorCountsAsWritten) {
    Outcome o = run_stub(GetParam().program, Stderr::Closed, false);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out_bytes, "");
}

INSTANTIATE_TEST_SUITE_P(
    Stubs, StubTest,
    ::testing::Values(StubCase{EXTENSION_STUB_PATH, "The File Provider extension is only supported on macOS.\n", 56},
                      StubCase{UI_EXTENSION_STUB_PATH, "The File Provider UI extension is only supported on macOS.\n", 59}));

}  // namespace
