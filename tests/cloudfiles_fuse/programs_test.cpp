// Ordinary programs on a real mount with the test provider: editors' saves by rename, sed -i,
// rsync, times through a first read, folders whose children were never listed, links, readers
// that are killed or outlive the name they opened, and many programs at once while folders move.
#include <sys/syscall.h>

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "tests/cloudfiles_fuse/mount_fixture.hpp"
#include "tests/support/run_program.hpp"

namespace quilta::cf {
namespace {

using testing::dir_record;
using testing::file_record;
using testing::Flag;
using testing::FuseFrontTest;
using testing::MiB;
using testing::pattern;
using testing::slurp;
using testing::TestProvider;

// Debian's interpreter (scripts/install-deps), not a version manager's shim that may stand first on PATH.
std::string python3() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// Programs run as an ordinary user would run them, on a mount served the same way.
class ProgramsTest : public FuseFrontTest {
protected:
    // googletest builds the fixture object before it calls SetUp, so the flag is already set when
    // SetUp decides whether to drop root's bypass, and when `run` chooses how to start a program.
    ProgramsTest() { ordinary_user = true; }
    // Waits until process `pid` blocks in read(2) (it waits for content), at most a few seconds.
    static bool blocked_in_read(pid_t pid) {
        // /proc/<pid>/syscall begins with the decimal number of the call a blocked process is in,
        // then a space. The space belongs to the match: without it, 63 would also match 630. A
        // process that is not blocked shows "running" instead, which never matches.
        const auto want = std::to_string(SYS_read) + " ";
        // 2,000 tries 5 ms apart make about ten seconds. If the process is gone or its file cannot
        // be read, slurp gives an empty string, which does not match, so the loop goes on to its
        // end and the caller gets false.
        for (int i = 0; i < 2000; ++i) {
            if (slurp("/proc/" + std::to_string(pid) + "/syscall").rfind(want, 0) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // The provider serves `content`, raising `first_slice` after its first MiB and holding the
    // rest back until `release` is raised.
    void serve_holding_after_first_mib(const std::string& content, Flag& first_slice, Flag& release) {
        // The lambda keeps references, so the content and both flags must outlive the fetches it
        // serves. It stops when `done` is exactly 1 MiB, not at the first value past it. The
        // result of release.wait() is ignored: a test that never raises the flag holds the
        // provider for 20 seconds, after which the rest is sent anyway.
        provider->on_fetch_data = [&content, &first_slice, &release](const CallbackInfo& i, const FetchDataParams&) {
            TestProvider::serve(i, content, [&](std::int64_t done) {
                if (done != MiB) return;
                first_slice.raise();
                release.wait();
            });
        };
    }
    // Starts a program without waiting for it, so a test can act while it is blocked. Standard
    // output goes to `out_path`; standard error stays that of the test. The caller owns the child
    // and must waitpid it. A program that cannot be started shows as exit status 127.
    static pid_t spawn(std::vector<std::string> argv, const std::string& out_path) {
        // Built before the fork: the child of a process with other threads may not allocate.
        argv = quilta::testing::as_ordinary_user(std::move(argv));
        // The pointers lead into the strings of `argv`, so `argv` must not change from here to the
        // exec. execvp finds the end of the list by the null pointer added last.
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
            // From the fork to the exec the child makes system calls only: open, dup2, execvp,
            // _exit. It leaves by _exit and not exit, so the test process's exit handlers and
            // buffered output are not run a second time in the copy.
            int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        return pid;
    }
};

// Rows run in order on one mount, and each is judged by four things: exit status and output, the
// callbacks raised meanwhile, the content and identity of names afterwards, and names that must be
// gone. Files are not made again between rows, so a new row needs names of its own.
TEST_F(ProgramsTest, EveryOrdinaryProgramWorksAsOnADisk) {
    struct Command {
        std::vector<std::string> argv;
        std::optional<std::string> out;  // what it prints, when that matters
        std::optional<std::string> err;  // a part of what it says on failure
    };
    // The fields after `commands` have defaults, so a row names only what it expects beyond
    // success. An empty `raised` is still a check: the row must raise no callback that
    // raised_since reports.
    struct Row {
        std::string what;
        std::vector<Command> commands;
        int status = 0;  // of each command
        std::vector<std::string> raised;
        // An empty string here does not mean an empty file. It asks only that the name exists, as
        // for "U/inside.txt", whose bytes the test never gives to the provider.
        std::map<std::string, std::string> content;   // afterwards, read through the mount
        std::map<std::string, std::string> identity;  // afterwards ("<plain>": not a placeholder)
        std::vector<std::string> gone;
        NtStatus delete_answer = status::kSuccess;
    };
    // t1 is older than t2, so `ls -t` must print t2 first. It must still do so after `cat t1` has
    // brought the content in: if the download stamped the file with the present time, t1 would
    // jump to the front.
    auto older = file_record("t1", 5, "wsfile:t1");
    older.last_write_time = 132000000000000000;  // 2019
    auto newer = file_record("t2", 5, "wsfile:t2");
    newer.last_write_time = 133000000000000000;  // 2022
    create("", {file_record("a.txt", 3, "wsfile:a"), file_record("s.txt", 9, "wsfile:s"), file_record("p.txt", 3, "wsfile:p"),
                file_record("v.txt", 4, "wsfile:v"), file_record("r.txt", 3, "wsfile:r"), file_record("c1", 3, "wsfile:c1"),
                file_record("c2", 3, "wsfile:c2"), older, newer, dir_record("U", "wsf:u", create_flags::kMarkInSync),
                dir_record("W", "wsf:w", create_flags::kMarkInSync)});
    // The lengths must agree with the sizes in the records above: "old text\n" is 9 bytes for
    // s.txt and "one\n" is 4 for v.txt. A record gives a file its size before any content is
    // there.
    for (auto [name, bytes] : std::map<std::string, std::string>{{"a.txt", "old"}, {"s.txt", "old text\n"}, {"p.txt", "old"},
                                                                  {"v.txt", "one\n"}, {"r.txt", "old"}, {"c1", "one"},
                                                                  {"c2", "two"}, {"t1", "older"}, {"t2", "newer"}})
        provider->contents[p(name)] = bytes;
    // The records of U and W say nothing of what they hold; that is known to the provider alone
    // until someone asks. So rmdir and `mv -T` have to raise FETCH_PLACEHOLDERS first, and then
    // fail because the folder turns out not to be empty.
    provider->children[p("U")] = {file_record("inside.txt", 1, "wsfile:in")};
    provider->children[p("W")] = {file_record("kept.txt", 1, "wsfile:kept")};
    // new.txt and V come from ordinary writes and not from provider records, so they have no
    // identity. That makes the first row telling: after the move a.txt holds the bytes of new.txt
    // but still answers to "wsfile:a".
    std::ofstream(b("new.txt")) << "fresh";
    std::filesystem::create_directories(b("V"));
    const auto src = tmp.path() / "src";
    std::filesystem::create_directories(src);
    std::ofstream(src / "r.txt") << "from rsync";
    std::ofstream(src / "added.txt") << "added";
    connect();
    // Whatever the first listing of the root raises is raised here, before a row takes its count
    // of callbacks, so it cannot turn up in the first row's list.
    ASSERT_EQ(run({"ls", root.string()}).status, 0);

    // The usual safe save: write a temporary file beside the target, then replace the target in
    // one step. The old content is never read, so this row expects no FETCH_DATA, unlike `sed -i`,
    // which has to read the old text first.
    const std::string py_save =
        "import os\nwith open('p.txt.tmp', 'w') as f:\n    f.write('saved by python')\nos.replace('p.txt.tmp', 'p.txt')\n";
    // Two patterns run through the rows. A save by rename takes the content of the source and
    // keeps the identity of the destination, so the provider sees an edit and not a new file. A
    // refused operation leaves both sides as they were: c1 and c2 keep their bytes and their
    // identities.
    const std::vector<Row> rows{
        {"mv -f onto a placeholder", {{{"mv", "-f", "new.txt", "a.txt"}}}, 0, {}, {{"a.txt", "fresh"}},
         {{"a.txt", "wsfile:a"}}, {"new.txt"}},
        {"sed -i", {{{"sed", "-i", "s/old/new/", "s.txt"}}}, 0, {"FETCH_DATA s.txt"}, {{"s.txt", "new text\n"}},
         {{"s.txt", "wsfile:s"}}},
        {"python's atomic save", {{{python3(), "-c", py_save}}}, 0, {}, {{"p.txt", "saved by python"}},
         {{"p.txt", "wsfile:p"}}, {"p.txt.tmp"}},
        // vim reads the file in, then writes it over in place.
        {"vim -es edit and write", {{{"vim", "-es", "-u", "NONE", "-i", "NONE", "-c", "%s/one/two/", "-c", "wq", "v.txt"}}},
         0, {"FETCH_DATA v.txt"}, {{"v.txt", "two\n"}}, {{"v.txt", "wsfile:v"}}, {"v.txt~"}},
        {"rsync into the root", {{{"rsync", "-rt", (src / "r.txt").string(), (src / "added.txt").string(), "."}}}, 0, {},
         {{"r.txt", "from rsync"}, {"added.txt", "added"}}, {{"r.txt", "wsfile:r"}, {"added.txt", "<plain>"}}},
        {"ls -t before and after the first read, then touch",
         {{{"ls", "-t", "t1", "t2"}, "t2\nt1\n"},
          {{"cat", "t1"}, "older"},
          {{"ls", "-t", "t1", "t2"}, "t2\nt1\n"},
          {{"touch", "t1"}},
          {{"ls", "-t", "t1", "t2"}, "t1\nt2\n"}},
         0, {"FETCH_DATA t1"}},
        {"rmdir of a folder never listed", {{{"rmdir", "U"}}}, 1, {"FETCH_PLACEHOLDERS U"}, {{"U/inside.txt", ""}}},
        {"mv onto a folder never listed", {{{"mv", "-T", "V", "W"}}}, 1, {"FETCH_PLACEHOLDERS W"}, {{"W/kept.txt", ""}}},
        {"ln -s", {{{"ln", "-s", "a.txt", "link"}, std::nullopt, "Operation not permitted"}}, 1, {}, {}, {}, {"link"}},
        {"mknod of a pipe", {{{"mkfifo", "pipe"}, std::nullopt, "Operation not permitted"}}, 1, {}, {}, {}, {"pipe"}},
        {"mv -f refused by the provider", {{{"mv", "-f", "c1", "c2"}}}, 1, {"NOTIFY_DELETE c2"},
         {{"c1", "one"}, {"c2", "two"}}, {{"c1", "wsfile:c1"}, {"c2", "wsfile:c2"}}, {}, status::kAccessDenied},
    };
    for (const auto& r : rows) {
        // Set for each row, not only for the one that refuses, so a refusal cannot carry over into
        // the row after it.
        provider->delete_answer = r.delete_answer;
        // The recorder keeps the callbacks of the whole test, so a row is judged by what was added
        // past this count.
        const auto before = layer->recorder().callbacks().size();
        for (const auto& c : r.commands) {
            auto done = run(c.argv, root);
            EXPECT_EQ(done.status, r.status) << r.what << ": " << c.argv[0] << ": " << done.err;
            // Standard output is compared whole, but standard error only by a part, since programs
            // put their own name and the file's around the system's message.
            if (c.out) { EXPECT_EQ(done.out, *c.out) << r.what << ": " << c.argv[0]; }
            if (c.err) { EXPECT_NE(done.err.find(*c.err), std::string::npos) << r.what << ": " << done.err; }
        }
        // A program can exit while work it caused is still under way. The callbacks and the state
        // of the files are compared only after this wait.
        front->wait_idle();
        EXPECT_EQ(raised_since(before), r.raised) << r.what;
        for (const auto& [name, bytes] : r.content) {
            if (bytes.empty()) EXPECT_TRUE(std::filesystem::exists(p(name))) << r.what << ": " << name;
            else EXPECT_EQ(slurp(p(name)), bytes) << r.what << ": " << name;
        }
        for (const auto& [name, id] : r.identity) EXPECT_EQ(identity_at(name), id) << r.what << ": " << name;
        for (const auto& name : r.gone) EXPECT_FALSE(std::filesystem::exists(b(name))) << r.what << ": " << name;
    }
    // A save by rename leaves the destination a placeholder with new content to send.
    EXPECT_FALSE(record("a.txt").state.in_sync);
    // sed wrote the new text out in full, so s.txt counts as downloaded although the provider
    // still has the old bytes.
    EXPECT_TRUE(record("s.txt").state.hydrated);
}

// Each script runs in a folder of its own on the mount and in a local folder, and must end the
// same in both: its status and what it prints. Beside the folders lies "cloud.txt", on the mount
// a placeholder not yet read.
TEST_F(ProgramsTest, WhatAUsersProgramsDoEndsAsInALocalFolder) {
    struct Row {
        std::string what;
        std::string script;
    };
    // The folder comes after its file in the archive: tar as uid 0 makes folders with their final
    // mode at once, and a 0555 one would refuse its file even on a local disk.
    const std::vector<Row> rows{
        {"git init, add, commit, status, fsck",
         "git init -q && printf 'one\\n' > a && mkdir d && printf two > d/b && git add -A && "
         "git -c user.name=u -c user.email=u@example.com commit -qm first && git status --porcelain && "
         "git fsck && git log --format=%s"},
        {"cp -p of a read-only file", "printf keep > src && chmod 0444 src && cp -p src dst && stat -c '%a %s' dst && cat dst"},
        {"tar x of read-only files in a 0555 folder",
         "mkdir -p t/ro && printf a > t/ro/f && chmod 0444 t/ro/f && chmod 0555 t/ro && "
         "tar cf t.tar -C t --no-recursion ro/f ro && "
         "mkdir x && tar xf t.tar -C x && stat -c '%n %a' x/ro x/ro/f && cat x/ro/f && chmod -R u+w x t && rm -r x t"},
        {"a file made with mode 0000",
         "(umask 0777 && : > z) && stat -c %a z && ls && chmod 644 z && printf hi > z && cat z && rm z && "
         "mkdir e && (umask 0777 && : > e/y) && rm -f e/y && rmdir e && ls -A"},
        {"chmod 0444 of a cloud file, then cat", "chmod 0444 ../cloud.txt && cat ../cloud.txt && stat -c %a ../cloud.txt"},
        {"ls -a", "mkdir d && : > d/f && ls -a d && ls -a"},
        // WAL mode maps its index file shared.
        {"a SQLite database in WAL mode made, closed and reopened",
         "sqlite3 w.db 'pragma journal_mode=wal; create table t(x); insert into t values (1);' && "
         "sqlite3 w.db 'insert into t values (2); select sum(x) from t; pragma journal_mode;' && ls"},
        // Folders of 99 bytes until the whole path nearly meets the kernel's limit (4,096 bytes):
        // under the mount it fits, in the backing folder, whose path is longer, it would not.
        {"a path of 4,000 bytes made and removed",
         "L=$((4088 - ${#PWD})); p=; n=0; while [ $((${#p} + 150)) -lt $L ]; do p=$p$(printf '%099d' $n)/; n=$((n + 1)); done; "
         "p=$p$(printf \"%0$((L - ${#p} - 1))d\" 0)/; "
         "mkdir -p \"$p\" && printf deep > \"${p}f\" && cat \"${p}f\" && ls \"$p\" && rm -r 00* && ls -A"},
    };
    // The same string serves as the provider's content, as the size in the record and as the local
    // copy, so a script that reads ../cloud.txt can print the same in both places.
    const std::string cloud = "from the cloud\n";
    provider->children[root.string()] = {file_record("cloud.txt", static_cast<std::int64_t>(cloud.size()), "wsfile:cloud")};
    provider->contents[p("cloud.txt")] = cloud;
    connect();
    const auto local = tmp.path() / "local";
    std::filesystem::create_directories(local);
    std::ofstream(local / "cloud.txt") << cloud;
    // This listing brings the placeholder in and shows that the root starts with nothing else. The
    // rows share cloud.txt: the chmod row leaves it with mode 0444 in both places, so a row added
    // after that one finds it read-only.
    ASSERT_EQ(testing::list_names(root.string()), std::vector<std::string>{"cloud.txt"});
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        // The folder has the same name in both places, "row0" for the first script, so a script
        // that printed it would not differ for that reason alone.
        const auto folder = "row" + std::to_string(i);
        std::filesystem::create_directory(local / folder);
        std::filesystem::create_directory(root / folder);
        // The local run comes first and must end with 0. If a program is missing or a script is
        // wrong, the failure is reported for the local folder and is not mistaken for one of the
        // mount.
        const auto there = run({"sh", "-c", r.script}, local / folder);
        const auto here = run({"sh", "-c", r.script}, root / folder);
        EXPECT_EQ(there.status, 0) << r.what << " (local folder): " << there.err;
        EXPECT_EQ(here.status, there.status) << r.what << ": " << here.err;
        // Output is compared byte for byte, so a script must not print what depends on where it
        // runs. The long-path script reckons its depth from the length of $PWD, which differs
        // between the two places, but prints only "deep" and "f".
        EXPECT_EQ(here.out, there.out) << r.what;
    }
}

// The system calls of a file-system conformance run on a relative path of PATH_MAX - 1 bytes
// (folders of NAME_MAX bytes), from a folder of the mount and from one 4,096 bytes below it, each
// against the same calls in a local folder. The whole path below the mount's root is longer than
// the kernel takes in one call, so each call must go from its item's own folder.
TEST_F(ProgramsTest, CallsOnPathsOfPathMaxBytesEndAsInALocalFolder) {
    struct Call {
        std::string what;
        // `p` is the path, `folder` its folder, `sibling(c, n)` another name there, `n` bytes shorter
        std::string python;
        std::string local;   // what it gives in a local folder: "ok[ value]" or the errno's name
        std::optional<std::string> mount;  // where the mount differs by design
    };
    // The calls build on each other, so their order matters. "long path" is cut to "long", then
    // O_TRUNC and "new" must read back as "new"; without the truncation it would be "newg". In
    // `make(...) or os.rename(...)` the first part returns None, so the second always runs unless
    // the first raises. When the last part gives None too, the line is a bare "ok".
    const std::vector<Call> calls{
        {"create", "make(p, b'long path')", "ok"},
        {"open and read", "read(p)", "ok b'long path'"},
        {"stat", "mode_and_size(p)", "ok 0o100644 9"},
        {"listing of its folder", "os.listdir(folder) == [os.path.basename(p)]", "ok True"},
        {"chmod", "os.chmod(p, 0o642)", "ok"},
        {"stat after chmod", "mode_and_size(p)", "ok 0o100642 9"},
        {"chown to its owner", "os.chown(p, os.getuid(), os.getgid())", "ok"},
        {"utime", "os.utime(p, (1000000000, 1000000000))", "ok"},
        {"write time after utime", "int(os.stat(p).st_mtime)", "ok 1000000000"},
        {"truncate", "os.truncate(p, 4)", "ok"},
        {"open with O_TRUNC and write", "make(p, b'new', os.O_TRUNC)", "ok"},
        {"read after the new write", "read(p)", "ok b'new'"},
        {"rename to a short name", "os.rename(p, 'short')", "ok"},
        {"rename back", "os.rename('short', p)", "ok"},
        {"rename over another long name", "make(sibling('o'), b'') or os.rename(sibling('o'), p)", "ok"},
        {"hard link from it", "os.link(p, 'hard')", "ok", "EPERM"},
        {"hard link to it", "os.link('plain', sibling('h'))", "ok", "EPERM"},
        {"symbolic link at it", "os.symlink('plain', sibling('s'))", "ok", "EPERM"},
        {"fifo at it", "os.mkfifo(sibling('q'))", "ok", "EPERM"},
        {"unlink", "os.unlink(p)", "ok"},
        {"stat after unlink", "os.stat(p)", "ENOENT"},
        {"mkdir", "os.mkdir(p)", "ok"},
        {"stat of the folder", "oct(os.stat(p).st_mode)", "ok 0o40755"},
        {"rmdir", "os.rmdir(p)", "ok"},
        {"a file in a folder", "os.mkdir(sibling('m', 2)) or make(sibling('m', 2) + '/f', b'')", "ok"},
        {"rmdir of that folder", "os.rmdir(sibling('m', 2))", "ENOTEMPTY"},
        {"unlink of its file and rmdir", "os.unlink(sibling('m', 2) + '/f') or os.rmdir(sibling('m', 2))", "ok"},
        {"create one byte longer", "make(p + 'x', b'')", "ENAMETOOLONG"},
        {"mkdir one byte longer", "os.mkdir(p + 'x')", "ENAMETOOLONG"},
    };
    // With NAME_MAX 255 and PATH_MAX 4096, 4095 // 256 gives 15 folders, and `folder` is 15 * 255
    // + 14 = 3839 bytes. The last name gets 4095 - 3839 - 1 = 255 bytes, so `p` is 4095 long, the
    // most that fits with its closing zero byte. sibling('m', 2) is two bytes shorter to leave
    // room for "/f". For "below", 16 folders of 255 bytes and a slash add 4096 bytes above all
    // that.
    std::string script = R"(import errno, os, sys
NAME_MAX, PATH_MAX = os.pathconf('.', 'PC_NAME_MAX'), os.pathconf('.', 'PC_PATH_MAX')
os.umask(0o022)
def make(path, data, flags=0):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | flags, 0o644)
    os.write(fd, data)
    os.close(fd)
def read(path):
    fd = os.open(path, os.O_RDONLY)
    data = os.read(fd, 100)
    os.close(fd)
    return data
def mode_and_size(path):
    st = os.stat(path)
    return oct(st.st_mode) + ' ' + str(st.st_size)
def call(what, f):
    try:
        out = f()
        print(what + ': ok' + ('' if out is None else ' ' + str(out)))
    except OSError as e:
        print(what + ': ' + errno.errorcode[e.errno])
below = sys.argv[1] == 'below'
if below:
    for _ in range(16):
        os.mkdir('e' * NAME_MAX)
        os.chdir('e' * NAME_MAX)
folders = ['d' * NAME_MAX] * ((PATH_MAX - 1) // (NAME_MAX + 1))
folder = '/'.join(folders)
p = folder + '/' + 'f' * (PATH_MAX - 1 - len(folder) - 1)
def sibling(c, shorter=0):
    return folder + '/' + c * (PATH_MAX - 1 - len(folder) - 1 - shorter)
assert len(p) == PATH_MAX - 1
for i in range(len(folders)):
    os.mkdir('/'.join(folders[:i + 1]))
make('plain', b'')
)";
    // {:?} writes the name as a quoted, escaped literal that Python can read. The lambda puts the
    // work off until `call` runs it inside its try, so an OSError becomes a line with the errno's
    // name and does not end the script.
    for (const auto& c : calls) script += fmt::format("call({:?}, lambda: {})\n", c.what, c.python);
    // Failed unlinks are passed over because the two places differ here: the links and the fifo
    // exist in the local folder and were refused on the mount. Folders go deepest first, as rmdir
    // takes only empty ones. The closing listing would show anything left behind, including an
    // item made by a call that should have failed.
    script += R"(for name in ['hard', 'plain', sibling('h'), sibling('s'), sibling('q')]:
    try: os.unlink(name)
    except OSError: pass
for i in reversed(range(len(folders))):
    os.rmdir('/'.join(folders[:i + 1]))
if below:
    for _ in range(16):
        os.chdir('..')
        os.rmdir('e' * NAME_MAX)
call('what is left', lambda: os.listdir('.'))
)";
    std::string local_out, mount_out;
    // The two expected texts differ only in the calls that carry a third value: "hard link from
    // it: ok" locally and "hard link from it: EPERM" on the mount.
    for (const auto& c : calls) {
        local_out += c.what + ": " + c.local + "\n";
        mount_out += c.what + ": " + c.mount.value_or(c.local) + "\n";
    }
    // The closing listing is part of the script's tail and not of `calls`, so its line is added by
    // hand to both texts.
    local_out += "what is left: ok []\n";
    mount_out += "what is left: ok []\n";
    connect();
    const auto local = tmp.path() / "local";
    std::filesystem::create_directories(local / "folder");
    std::filesystem::create_directory(root / "folder");
    // Both turns use the same folder. The second works only because the first cleaned up after
    // itself; a folder left over would make its mkdir fail.
    for (const std::string where : {"in", "below"}) {
        const auto there = run({python3(), "-c", script, where}, local / "folder");
        EXPECT_EQ(there.status, 0) << where << " (local folder): " << there.err;
        // The table itself is checked against the local folder before the mount is, so a wrong
        // expectation shows here first.
        EXPECT_EQ(there.out, local_out) << where << " (local folder)";
        const auto here = run({python3(), "-c", script, where}, root / "folder");
        EXPECT_EQ(here.status, 0) << where << ": " << here.err;
        EXPECT_EQ(here.out, mount_out) << where;
    }
}

// A mode without write permission must not keep the provider from taking an item in, and must
// still be what programs see. The record's state.mode holds 0444 while the file is read-only, and
// holds nothing once the user has given write permission back.
TEST_F(ProgramsTest, ReadOnlyItemsBecomePlaceholdersAndShowTheModeTheUserGave) {
    connect();
    auto made = run({"sh", "-c", "printf x > ro.txt && chmod 0444 ro.txt && mkdir rd && chmod 0555 rd"}, root);
    ASSERT_EQ(made.status, 0) << made.err;
    // The provider takes both in, as it does with what a program makes.
    for (const auto* name : {"ro.txt", "rd"}) {
        // SetUp dropped root's bypass of mode bits for this thread, so the open and the conversion
        // meet 0444 and 0555 as an ordinary user's program would. With the bypass in place the
        // mode bits would not stand in their way.
        auto h = CreateFileW(p(name));
        ASSERT_TRUE(h) << h.error().text();
        auto c = CfConvertToPlaceholder(*h, testing::bytes(std::string("id:") + name), convert_flags::kMarkInSync);
        EXPECT_TRUE(c) << name << ": " << c.error().text();
        CloseHandle(*h);
    }
    auto modes = [&] { return run({"stat", "-c", "%n %a", "ro.txt", "rd"}, root).out; };
    EXPECT_EQ(modes(), "ro.txt 444\nrd 555\n");
    EXPECT_EQ(record("ro.txt").state.mode, 0444u);
    auto back = run({"sh", "-c", "chmod 0644 ro.txt && chmod 0755 rd && cat ro.txt"}, root);
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.out, "x");
    EXPECT_EQ(modes(), "ro.txt 644\nrd 755\n");
    EXPECT_EQ(record("ro.txt").state.mode, std::nullopt);  // the backing file's own mode again
    // Neither chmod counts as a change of content, so the mark set at the conversion is still
    // there and nothing is waiting to be sent.
    EXPECT_TRUE(record("ro.txt").state.in_sync);
}

// The change time a program sees moves with what programs do through the mount (content, mode,
// names in a folder), never with the layer's own work: taking new items in, the in-sync mark, the
// first read of a cloud file. Backups and git read a file again when it moves.
TEST_F(ProgramsTest, TheChangeTimeMovesOnlyWithWhatProgramsDo) {
    provider->children[root.string()] = {file_record("cloud.txt", 5, "wsfile:cloud")};
    provider->contents[p("cloud.txt")] = "cloud";
    connect();
    auto made = run({"sh", "-c", "mkdir d && printf new > d/f"}, root);
    ASSERT_EQ(made.status, 0) << made.err;
    const std::vector<std::string> items{"d", "d/f", "cloud.txt"};
    // The times are kept as text with nine decimals, so two of them compare exactly. A stat that
    // failed would leave an empty text, which std::stold further down answers with an exception,
    // so the failure cannot pass as "unchanged".
    auto ctimes = [&] {
        std::map<std::string, std::string> out;
        for (const auto& i : items) out[i] = run({"stat", "-c", "%.9Z", i}, root).out;
        return out;
    };
    // Called with flags 0, so the items become placeholders that are not yet in sync. That leaves
    // the in-sync mark as a separate step, with its own check that the change time stays.
    auto layer_takes_in = [&](std::uint32_t flags) {
        for (const auto* name : {"d", "d/f"}) {
            auto h = CreateFileW(p(name));
            ASSERT_TRUE(h) << h.error().text();
            EXPECT_TRUE(CfConvertToPlaceholder(*h, testing::bytes(std::string("id:") + name), flags)) << name;
            CloseHandle(*h);
        }
    };
    // The handle comes from CfOpenFileWithOplock and so goes back through CfCloseHandle, not
    // CloseHandle as above. The null and empty arguments give nothing new to store; the call is
    // made for the flag.
    auto layer_marks_in_sync = [&] {
        for (const auto* name : {"d", "d/f"}) {
            auto h = CfOpenFileWithOplock(p(name), open_flags::kExclusive | open_flags::kWriteAccess);
            ASSERT_TRUE(h) << h.error().text();
            EXPECT_TRUE(CfUpdatePlaceholder(*h, nullptr, {}, {}, update_flags::kMarkInSync)) << name;
            CfCloseHandle(*h);
        }
    };
    // `moved` is exact in both directions: an item named there must show a new change time, and
    // one left out must show the old one. Making d/g has to move d and leave d/f alone.
    struct Step {
        std::string what;
        std::function<void()> act;
        std::set<std::string> moved;
    };
    // The steps share one set of files and run in this order: the items must be placeholders
    // before they can be marked in sync, and cloud.txt is read while no program has written to it
    // yet.
    const std::vector<Step> steps{
        {"the layer takes the new folder and file in", [&] { layer_takes_in(0); }, {}},
        {"the layer marks them in sync", layer_marks_in_sync, {}},
        {"the first read of the cloud file", [&] { EXPECT_EQ(run({"cat", "cloud.txt"}, root).out, "cloud"); }, {}},
        {"chmod of the file", [&] { EXPECT_EQ(run({"chmod", "600", "d/f"}, root).status, 0); }, {"d/f"}},
        {"a file made in the folder", [&] { EXPECT_EQ(run({"touch", "d/g"}, root).status, 0); }, {"d"}},
        {"a write to the cloud file", [&] { EXPECT_EQ(run({"sh", "-c", "printf x >> cloud.txt"}, root).status, 0); },
         {"cloud.txt"}},
    };
    for (const auto& step : steps) {
        const auto before = ctimes();
        // The file system's clock first moves past every time shown, so a change made now would show.
        long double latest = 0;
        // Ten digits of seconds and nine of fraction make 19. A double holds about 16 and would
        // round the time by some hundred nanoseconds; long double on x86-64 holds them.
        for (const auto& [item, text] : before) latest = std::max(latest, std::stold(text));
        for (;;) {
            struct timespec now {};
            ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
            // Linux commonly stamps files from this coarse clock, which advances in ticks of some
            // milliseconds. Two changes within one tick could carry the same time and look like
            // none, so the step waits until the clock is strictly past the latest time shown.
            if (now.tv_sec + now.tv_nsec / 1e9L > latest) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        step.act();
        // Work the layer does after the program has exited must fall before the second snapshot.
        // Otherwise a time it moved would be blamed on the next step.
        front->wait_idle();
        const auto after = ctimes();
        for (const auto& i : items)
            EXPECT_EQ(after.at(i) != before.at(i), step.moved.count(i) == 1)
                << step.what << ": " << i << " " << before.at(i) << " -> " << after.at(i);
    }
}

// A page of a map is read when it is touched, with no read call to wait in, so the content has to
// be brought in for the map. The three scripts map a file before any read, after a first small
// read on the same descriptor, and for writing.
TEST_F(ProgramsTest, SharedMapsOfFilesNotDownloadedYetServeTheirContent) {
    struct Row {
        std::string name;
        std::string script;  // python, in the root
    };
    const std::string show = "print(m[:8].decode(), m[-8:].decode(), len(m))\n";
    const std::vector<Row> rows{
        {"mapped.bin", "import mmap\nf = open('mapped.bin', 'rb')\nm = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)\n" + show},
        // The descriptor was opened while the file was not downloaded, and is mapped once it is.
        {"read-first.bin", "import mmap\nf = open('read-first.bin', 'rb')\nf.read(16)\n"
                           "m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)\n" + show},
        {"written.bin", "import mmap\nf = open('written.bin', 'r+b')\nm = mmap.mmap(f.fileno(), 0)\n"
                        "m[0:3] = b'NEW'\nm.flush()\n" + show},
    };
    // The 100 bytes past 2 MiB leave the last page of the map only partly filled. The scripts
    // print the last 8 bytes of the file, which lie in that page, as well as the length.
    const auto content = pattern(2 * MiB + 100);
    std::vector<PlaceholderCreateInfo> files;
    for (const auto& r : rows) {
        files.push_back(file_record(r.name, static_cast<std::int64_t>(content.size()), "wsfile:" + r.name));
        provider->contents[p(r.name)] = content;
    }
    provider->children[root.string()] = files;
    connect();
    ASSERT_EQ(testing::list_names(root.string()).size(), rows.size());
    const auto tail = content.substr(content.size() - 8) + " " + std::to_string(content.size()) + "\n";
    for (const auto& r : rows) {
        auto done = run({python3(), "-c", r.script}, root);
        EXPECT_EQ(done.status, 0) << r.name << ": " << done.err;
        // The script overwrites 3 bytes, so the first 8 are "NEW" and bytes 3 to 7 of the old
        // content.
        const auto head = r.name == "written.bin" ? "NEW" + content.substr(3, 5) : content.substr(0, 8);
        EXPECT_EQ(done.out, head + " " + tail) << r.name;
    }
    front->wait_idle();
    // One fetch for each file: mapping a file after reading from it, or writing through the map,
    // must not ask the provider for the content again.
    EXPECT_EQ(count(CallbackType::FetchData), static_cast<int>(rows.size()));
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of 2 MiB.
    EXPECT_TRUE(slurp(p("written.bin")) == "NEW" + content.substr(3));
    EXPECT_FALSE(record("written.bin").state.in_sync);
}

// Two programs wait for one download, and the one that joined later is killed. The fetch must go
// on for the other: no cancel is raised, no second fetch starts, and the survivor gets the whole
// file.
TEST_F(ProgramsTest, OneOfTwoReadersKilledLeavesTheOtherServed) {
    const auto content = pattern(3 * MiB);
    provider->children[root.string()] = {file_record("both.bin", 3 * MiB, "wsfile:both")};
    Flag first_slice, release;
    serve_holding_after_first_mib(content, first_slice, release);
    connect();
    ASSERT_EQ(testing::list_names(root.string()).size(), 1u);
    const auto path = p("both.bin");
    pid_t staying = spawn({"cat", path}, (tmp.path() / "staying.out").string());
    ASSERT_TRUE(first_slice.wait());
    // The first reader has to be waiting before the second starts, so that the second joins a
    // fetch already under way.
    ASSERT_TRUE(blocked_in_read(staying));
    pid_t killed = spawn({"cat", path}, (tmp.path() / "killed.out").string());
    // The kill must hit a reader that is waiting for content. Killed earlier, it would never have
    // been one of the fetch's readers and the test would show nothing.
    ASSERT_TRUE(blocked_in_read(killed));
    ::kill(killed, SIGKILL);
    int status = 0;
    ::waitpid(killed, &status, 0);
    // Death by signal shows that a process blocked in a read on the mount can be killed while the
    // provider still holds the content back.
    EXPECT_TRUE(WIFSIGNALED(status));
    release.raise();
    ::waitpid(staying, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(slurp((tmp.path() / "staying.out").string()) == content);
    front->wait_idle();
    EXPECT_TRUE(layer->recorder().callbacks_of(CallbackType::CancelFetchData).empty());
    EXPECT_EQ(count(CallbackType::FetchData), 1);
}

TEST_F(ProgramsTest, AFileChangedWhileCatReadsItForTheFirstTimeEndsAsOnADisk) {
    struct Row {
        std::string name;
        std::vector<std::vector<std::string>> commands;  // run in turn while cat waits for the second MiB
        std::string cat_out;                             // all that cat prints
        std::map<std::string, std::string> content;      // afterwards, read through the mount
        std::vector<std::string> gone;
        int cancels = 0;  // CANCEL_FETCH_DATA raised
    };
    const auto content = pattern(3 * MiB);
    // In the first row cat has had 1 MiB when the file is cut to nothing. Its next read is at
    // offset 1 MiB, past the end of the 3 new bytes, so it sees the end of the file and prints
    // just the first MiB. The content being fetched is no longer wanted, hence the one cancel. A
    // removal or a rename leaves the open file whole, so cat gets all 3 MiB and nothing is
    // cancelled.
    const std::vector<Row> rows{
        {"emptied.bin", {{"truncate", "-s", "0", "emptied.bin"}, {"sh", "-c", "printf new > emptied.bin"}},
         content.substr(0, MiB), {{"emptied.bin", "new"}}, {}, 1},
        // The file stays whole for as long as cat holds it open.
        {"removed.bin", {{"rm", "-f", "removed.bin"}}, content, {}, {"removed.bin"}},
        {"moved.bin", {{"mv", "moved.bin", "renamed.bin"}}, content, {{"renamed.bin", content}}, {"moved.bin"}},
    };
    std::vector<PlaceholderCreateInfo> files;
    for (const auto& r : rows) files.push_back(file_record(r.name, 3 * MiB, "wsfile:" + r.name));
    provider->children[root.string()] = files;
    Flag first_slice, release;
    serve_holding_after_first_mib(content, first_slice, release);
    connect();
    ASSERT_EQ(testing::list_names(root.string()).size(), rows.size());
    for (const auto& r : rows) {
        // The rows share both flags through the provider's callback. Left up from the row before,
        // first_slice would let the commands run too early, and release would let the download
        // through without a stop.
        first_slice.reset();
        release.reset();
        const auto out = tmp.path() / (r.name + ".out");
        const auto cancels_before = layer->recorder().callbacks_of(CallbackType::CancelFetchData).size();
        pid_t cat = spawn({"cat", p(r.name)}, out.string());
        ASSERT_TRUE(first_slice.wait()) << r.name;
        ASSERT_TRUE(blocked_in_read(cat)) << r.name;
        // The provider still holds the rest back here, so the commands meet a fetch under way and
        // not a finished file.
        for (const auto& c : r.commands) {
            auto done = run(c, root);
            EXPECT_EQ(done.status, 0) << r.name << ": " << c[0] << ": " << done.err;
        }
        release.raise();
        int status = 0;
        ::waitpid(cat, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << r.name << ": cat ended with " << status;
        const auto printed = slurp(out.string());
        EXPECT_TRUE(printed == r.cat_out) << r.name << ": cat printed " << printed.size() << " bytes";
        front->wait_idle();
        for (const auto& [name, bytes] : r.content) {
            const auto now = slurp(p(name));
            EXPECT_TRUE(now == bytes) << r.name << ": " << name << " holds " << now.size() << " bytes";
        }
        for (const auto& name : r.gone) EXPECT_FALSE(std::filesystem::exists(b(name))) << r.name << ": " << name;
        // The recorder counts over the whole test, so the row's own cancels are the difference
        // from the count taken before cat started.
        EXPECT_EQ(layer->recorder().callbacks_of(CallbackType::CancelFetchData).size() - cancels_before,
                  static_cast<std::size_t>(r.cancels))
            << r.name;
    }
    // No fetch started again for what a program changed.
    EXPECT_EQ(count(CallbackType::FetchData), static_cast<int>(rows.size()));
}

// Removing the name is not enough to end the download, since the program still has the file open.
// When the last descriptor closes, nobody can reach the content any more, and the provider must be
// told to stop.
TEST_F(ProgramsTest, AFetchWhoseFileHasNoNameEndsWithItsLastReader) {
    const auto content = pattern(3 * MiB);
    provider->children[root.string()] = {file_record("left.bin", 3 * MiB, "wsfile:left")};
    Flag first_slice, release, cancelled;
    serve_holding_after_first_mib(content, first_slice, release);
    provider->on_cancel_fetch_data = [&](const CallbackInfo&, const CancelFetchDataParams&) { cancelled.raise(); };
    connect();
    ASSERT_EQ(testing::list_names(root.string()).size(), 1u);
    // Four bytes lie within the first MiB, so the read returns although the provider holds back
    // the rest. The program can then unlink and close while the fetch is unfinished.
    const std::string script = "import os\nf = open('left.bin', 'rb')\nhead = f.read(4)\nos.unlink('left.bin')\n"
                               "print(head.decode())\nf.close()\n";
    auto r = run({python3(), "-c", script}, root);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, content.substr(0, 4) + "\n");
    // Nobody can read the rest: the fetch is withdrawn once the file is closed.
    EXPECT_TRUE(cancelled.wait());
    // Raised only after the cancel was waited for. Raised before, the provider could send the
    // rest, and the fetch might end by itself with nothing left to withdraw.
    release.raise();
    front->wait_idle();
    EXPECT_EQ(count(CallbackType::FetchData), 1);
    EXPECT_FALSE(std::filesystem::exists(b("left.bin")));
}

// The counterpart of the test above: here the last reader closes when the content is complete but
// the provider's callback has not returned. A fetch that has delivered everything must not be
// cancelled merely because it is still running.
TEST_F(ProgramsTest, AFileReadWholeBeforeItsNameIsRemovedIsNotCancelledWhenClosed) {
    const auto content = pattern(2 * MiB);
    provider->children[root.string()] = {file_record("whole.bin", 2 * MiB, "wsfile:whole")};
    // Every byte is sent, but the provider has not returned from the fetch when the reader closes.
    Flag served, release;
    provider->on_fetch_data = [&](const CallbackInfo& i, const FetchDataParams&) {
        TestProvider::serve(i, content, [&](std::int64_t done) {
            if (done != 2 * MiB) return;
            served.raise();
            release.wait();
        });
    };
    connect();
    ASSERT_EQ(testing::list_names(root.string()).size(), 1u);
    const auto copy = tmp.path() / "whole.out";
    const std::string script = "import os\nf = open('whole.bin', 'rb')\ndata = f.read()\nos.unlink('whole.bin')\n"
                               "f.close()\nopen('" + copy.string() + "', 'wb').write(data)\n";
    auto r = run({python3(), "-c", script}, root);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(slurp(copy.string()) == content);
    // The program has read the whole file by now, so the flag should be up already. The check
    // proves that the provider did reach the hold after its last byte, which the test depends on.
    ASSERT_TRUE(served.wait());
    release.raise();
    front->wait_idle();
    EXPECT_TRUE(layer->recorder().callbacks_of(CallbackType::CancelFetchData).empty());
    EXPECT_EQ(count(CallbackType::FetchData), 1);
}

TEST_F(ProgramsTest, AnOpenFileIsReadOnAfterItsNameIsRemoved) {
    provider->children[root.string()] = {file_record("mine.txt", 10, "wsfile:mine"), file_record("theirs.txt", 10, "wsfile:t")};
    provider->contents[p("mine.txt")] = "0123456789";
    provider->contents[p("theirs.txt")] = "abcdefghij";
    connect();
    ASSERT_EQ(testing::list_names(root.string()).size(), 2u);

    // The program removes the name itself, then reads on and looks at the file.
    const std::string own = "import os\nf = open('mine.txt', 'rb')\nhead = f.read(4)\nos.unlink('mine.txt')\n"
                            "print((head + f.read()).decode(), os.fstat(f.fileno()).st_size)\n";
    auto r = run({python3(), "-c", own}, root);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0123456789 10\n");
    EXPECT_FALSE(std::filesystem::exists(b("mine.txt")));

    // The provider removes it while the program holds it open.
    const auto ready = tmp.path() / "ready", go = tmp.path() / "go";
    // The two sides take turns through files in the temp folder: the program makes `ready` once it
    // has read 4 bytes, and reads on only when `go` exists. The removal therefore falls between
    // its two reads.
    const std::string waits = "import os, time\nf = open('theirs.txt', 'rb')\nhead = f.read(4)\nopen('" + ready.string() +
                              "', 'w').close()\nwhile not os.path.exists('" + go.string() +
                              "'):\n    time.sleep(0.01)\nprint((head + f.read()).decode())\n";
    quilta::testing::Run late;
    // `run` returns only when the program has ended, so it needs a thread of its own while this
    // one removes the file. `late` belongs to that thread until the join.
    std::thread program([&] { late = run({python3(), "-c", waits}, root); });
    for (int i = 0; i < 2000 && !std::filesystem::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The removal goes through the front, as the provider's own would, and not through an unlink
    // by a program as in the first half.
    ASSERT_TRUE(front->remove(p("theirs.txt")));
    std::ofstream(go).close();
    program.join();
    ASSERT_EQ(late.status, 0) << late.err;
    EXPECT_EQ(late.out, "abcdefghij\n");
}

// A test for programs that hang and for content that ends up wrong, under load: eight shells read
// and list the tree while a thread keeps renaming its four folders. What the shells print is not
// looked at, since it depends on timing.
TEST_F(ProgramsTest, ManyProgramsReadAndListWhileFoldersMove) {
    // A tree of dehydrated files, served by identity whatever folder they are in by then.
    std::vector<PlaceholderCreateInfo> top;
    for (int d = 0; d < 4; ++d) top.push_back(dir_record("d" + std::to_string(d), "wsf:" + std::to_string(d), 0));
    provider->children[root.string()] = top;
    for (int d = 0; d < 4; ++d) {
        std::vector<PlaceholderCreateInfo> files;
        // d * 4 + f gives each of the 16 files its own identity, from 0 to 15: file 3 of folder 2
        // is "wsfile:11".
        for (int f = 0; f < 4; ++f)
            files.push_back(file_record("f" + std::to_string(f), 300 << 10, "wsfile:" + std::to_string(d * 4 + f)));
        provider->children[p("d" + std::to_string(d))] = files;
        // A folder may be listed for the first time under either name, depending on where the
        // mover is by then, so the provider must know its children under both.
        provider->children[p("d" + std::to_string(d) + "x")] = files;  // the same folder under its other name
    }
    // The bytes depend on the length asked for and not on the path, so a fetch is answered alike
    // wherever the folder has gone meanwhile. It also lets the closing check compare each file
    // with one pattern of 300 KiB.
    provider->on_fetch_data = [&](const CallbackInfo& i, const FetchDataParams& f) {
        (void)TestProvider::serve(i, pattern(f.required_length));
    };
    connect();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

    std::atomic<bool> stop{false};
    std::atomic<int> renames{0};
    std::thread mover([&] {
        for (int n = 0; !stop; ++n) {
            // Each turn takes the next folder and switches its name: turn 0 makes d0 into d0x, and
            // turn 4 makes it d0 again if the first rename succeeded. A rename that fails is not
            // counted, and the folder gets another chance four turns later.
            const auto d = "d" + std::to_string(n % 4);
            const bool away = std::filesystem::exists(p(d));
            if (::rename(p(away ? d : d + "x").c_str(), p(away ? d + "x" : d).c_str()) == 0) ++renames;
        }
    });
    const std::string script = "for i in 1 2 3; do cat d*/* > /dev/null 2>&1; ls -R . > /dev/null 2>&1; done; exit 0";
    std::vector<pid_t> programs;
    for (int i = 0; i < 8; ++i) {
        // Other threads are running, so the child allocates nothing: the script and the root's
        // path were built before the fork, and it only calls chdir, execlp and _exit.
        pid_t pid = ::fork();
        if (pid == 0) {
            if (::chdir(root.c_str()) != 0) ::_exit(126);
            ::execlp("sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        programs.push_back(pid);
    }
    int finished = 0;
    while (finished < static_cast<int>(programs.size()) && std::chrono::steady_clock::now() < deadline) {
        for (auto& pid : programs) {
            int status = 0;
            // WNOHANG keeps one stuck program from blocking the check of the others. A finished
            // one is set to -1, and the test for pid > 0 then skips it: waitpid with -1 would wait
            // for any child at all.
            if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
                EXPECT_TRUE(WIFEXITED(status)) << "a program ended by a signal";
                pid = -1;
                ++finished;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The mover stops before the files are compared, so the names stand still from here on.
    stop = true;
    mover.join();
    // Programs still running after the minute are killed and reaped, so they do not keep the mount
    // busy while it is taken down.
    for (auto pid : programs)
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    EXPECT_EQ(finished, 8) << "programs still waiting after a minute";
    // Without a single rename the programs would have run on a quiet tree, and the test would have
    // shown nothing.
    EXPECT_GT(renames.load(), 0);
    front->wait_idle();
    // What was filled holds the service's bytes.
    for (int d = 0; d < 4; ++d)
        for (int f = 0; f < 4; ++f) {
            // Where a folder rests depends on how many renames succeeded, so both names are tried.
            // A name with no record, or a file that was never downloaded, is passed over: how much
            // was filled depends on timing, but what was filled must be right.
            for (const auto* suffix : {"", "x"}) {
                const auto rel = "d" + std::to_string(d) + suffix + "/f" + std::to_string(f);
                auto rec = front->core().store().read(rel);
                if (rec && *rec && (*rec)->state.hydrated) { EXPECT_TRUE(slurp(b(rel).string()) == pattern(300 << 10)) << rel; }
            }
        }
}

}  // namespace
}  // namespace quilta::cf
