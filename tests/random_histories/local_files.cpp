// The two ways a history's local steps reach the mount: the layer's harness front (no kernel,
// the callbacks raised as the FUSE front raises them) and the FUSE mount itself, through this
// process's own system calls without root's bypass of mode bits.
#include "tests/random_histories/local_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "tests/support/ordinary_user.hpp"

namespace quilta::histories {
namespace {

namespace fs = std::filesystem;

// Puts the front's results into the interface's terms: a failed lookup, listing or read becomes
// nullopt and its errno is dropped, while the changing calls return the errno. The front is held
// by reference and has to outlive this object.
class HarnessFiles : public LocalFiles {
public:
    explicit HarnessFiles(cf::HarnessFront& front) : front_(front) {}

    std::optional<Stat> stat(const fs::path& p) override {
        auto e = front_.lookup(p);
        if (!e) return std::nullopt;
        return Stat{e->is_directory, static_cast<std::uint64_t>(e->size)};
    }
    std::optional<std::vector<std::string>> list(const fs::path& dir) override {
        auto l = front_.list(dir);
        if (!l) return std::nullopt;
        std::vector<std::string> out;
        for (const auto& e : *l) out.push_back(e.name);
        return out;
    }
    std::optional<std::string> read(const fs::path& p) override {
        auto r = front_.read_all(p);
        if (!r) return std::nullopt;
        return *r;
    }
    int create(const fs::path& p, const std::string& bytes) override { return err(front_.create_file(p, bytes)); }
    int write(const fs::path& p, std::uint64_t offset, const std::string& bytes) override {
        // A write needs the file open at the front first, so each one is an open, write, close
        // round. The result of the close is dropped; the caller gets the errno of the open or of
        // the write.
        if (auto o = front_.open(p); !o) return o.error().errnum;
        const int w = err(front_.write(p, static_cast<std::int64_t>(offset), bytes));
        (void)front_.close(p);
        return w;
    }
    int replace_all(const fs::path& p, const std::string& bytes) override {
        if (auto o = front_.open(p, true); !o) return o.error().errnum;
        // With no bytes to put in, the truncating open is the whole change, and no empty write is
        // raised.
        const int w = bytes.empty() ? 0 : err(front_.write(p, 0, bytes));
        (void)front_.close(p);
        return w;
    }
    int truncate(const fs::path& p, std::uint64_t size) override { return err(front_.truncate(p, static_cast<std::int64_t>(size))); }
    int rename(const fs::path& from, const fs::path& to) override { return err(front_.rename(from, to)); }
    int remove(const fs::path& p) override { return err(front_.remove(p)); }
    int mkdir(const fs::path& p) override { return err(front_.make_directory(p)); }
    int open_writer(const fs::path& p) override {
        const int e = err(front_.open_writer(p));
        // Noted on success alone, so has_writer says false after a refused open.
        if (e == 0) writers_.insert(p);
        return e;
    }
    int writer_write(const fs::path& p, std::uint64_t offset, const std::string& bytes) override {
        return err(front_.write(p, static_cast<std::int64_t>(offset), bytes));
    }
    int close_writer(const fs::path& p) override {
        // The path is forgotten before the close is tried: has_writer is false afterwards even if
        // the close reports an error.
        writers_.erase(p);
        return err(front_.close_writer(p));
    }
    bool has_writer(const fs::path& p) const override { return writers_.count(p) > 0; }

private:
    // An error that carries no errno becomes EIO, since a plain 0 would read as success to the
    // caller.
    static int err(const cf::FrontVoid& r) { return r ? 0 : (r.error().errnum ? r.error().errnum : EIO); }
    cf::HarnessFront& front_;
    std::set<fs::path> writers_;
};

// Each call that takes a path builds a User first, so the kernel checks mode bits as for an
// ordinary program. Held writers are kept as open descriptors, which this object owns until
// close_writer or its own end.
class MountFiles : public LocalFiles {
public:
    ~MountFiles() override {
        for (auto& [p, fd] : writers_) ::close(fd);
    }
    std::optional<Stat> stat(const fs::path& p) override {
        User u;
        struct stat st{};
        // lstat, so a symbolic link is reported as itself and not as what it points to.
        if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
        return Stat{S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
    }
    std::optional<std::vector<std::string>> list(const fs::path& dir) override {
        User u;
        std::error_code ec;
        std::vector<std::string> out;
        for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            out.push_back(it->path().filename().string());
        // An error part way through drops the names gathered so far: the caller gets a whole
        // listing or none.
        if (ec) return std::nullopt;
        return out;
    }
    std::optional<std::string> read(const fs::path& p) override {
        User u;
        const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        std::string out;
        char buf[65536];
        for (;;) {
            const auto n = ::read(fd, buf, sizeof buf);
            // Tested before the end-of-file check below; an interrupted read would otherwise end
            // the loop early and give a short file.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return out;
    }
    // O_EXCL makes an existing file an EEXIST error, so a create cannot overwrite one. The two
    // calls below leave out O_CREAT and get ENOENT for a missing file.
    int create(const fs::path& p, const std::string& bytes) override { return put(p, O_CREAT | O_EXCL | O_WRONLY, 0, bytes); }
    int write(const fs::path& p, std::uint64_t offset, const std::string& bytes) override { return put(p, O_WRONLY, offset, bytes); }
    int replace_all(const fs::path& p, const std::string& bytes) override { return put(p, O_WRONLY | O_TRUNC, 0, bytes); }
    int truncate(const fs::path& p, std::uint64_t size) override {
        User u;
        // errno is read into the return value before `u` is destroyed, so giving the bypass back
        // cannot change the result. The same holds for the calls below.
        return ::truncate(p.c_str(), static_cast<off_t>(size)) == 0 ? 0 : errno;
    }
    int rename(const fs::path& from, const fs::path& to) override {
        User u;
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    }
    int remove(const fs::path& p) override {
        User u;
        // The C library's remove unlinks a file and takes a folder when it is empty; a folder with
        // items in it gives an error.
        return ::remove(p.c_str()) == 0 ? 0 : errno;
    }
    int mkdir(const fs::path& p) override {
        User u;
        return ::mkdir(p.c_str(), 0755) == 0 ? 0 : errno;
    }
    int open_writer(const fs::path& p) override {
        User u;
        const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return errno;
        // One descriptor is kept for each path, so a caller closes the writer it has on `p` before
        // it opens another there.
        writers_[p] = fd;
        return 0;
    }
    int writer_write(const fs::path& p, std::uint64_t offset, const std::string& bytes) override {
        auto it = writers_.find(p);
        if (it == writers_.end()) return EBADF;
        // No User here: the mode bits were checked when the descriptor was opened.
        return write_all(it->second, offset, bytes);
    }
    int close_writer(const fs::path& p) override {
        auto it = writers_.find(p);
        if (it == writers_.end()) return EBADF;
        // The entry goes whatever close returns. The result still matters, because a FUSE file
        // system can report a failed flush at the close.
        const int e = ::close(it->second) == 0 ? 0 : errno;
        writers_.erase(it);
        return e;
    }
    bool has_writer(const fs::path& p) const override { return writers_.count(p) > 0; }

private:
    // This thread works without root's bypass of mode bits while it lives.
    struct User {
        quilta::testing::WithoutRootBypass drop;
    };
    // pwrite may take fewer bytes than asked, so the loop goes on from where it stopped: of 100
    // bytes at offset 40, a first write of 60 leaves 40 to write at offset 100. Empty `bytes` make
    // no call and return 0.
    static int write_all(int fd, std::uint64_t offset, const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const auto n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno;
            done += static_cast<std::size_t>(n);
        }
        return 0;
    }
    // Opens, writes and closes in one go for create, write and replace_all, which differ in the
    // flags and the offset. The mode 0644 counts when O_CREAT makes the file.
    int put(const fs::path& p, int flags, std::uint64_t offset, const std::string& bytes) {
        User u;
        const int fd = ::open(p.c_str(), flags | O_CLOEXEC, 0644);
        if (fd < 0) return errno;
        const int w = write_all(fd, offset, bytes);
        const int c = ::close(fd) == 0 ? 0 : errno;
        // The write's error comes first as the earlier cause; the close's is returned when all the
        // bytes went in.
        return w ? w : c;
    }
    std::map<fs::path, int> writers_;
};

}  // namespace

// The returned object refers to `front`, which the caller keeps alive for as long as it is used.
std::unique_ptr<LocalFiles> harness_files(cf::HarnessFront& front) { return std::make_unique<HarnessFiles>(front); }
std::unique_ptr<LocalFiles> mount_files() { return std::make_unique<MountFiles>(); }

}  // namespace quilta::histories
