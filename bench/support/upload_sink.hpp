// A fast stand-in for the service's upload routes, so that the endpoint is not what a transfer
// benchmark measures: limits, session, chunk, complete and addfile, answered from memory on
// loopback, a thread per connection, keep-alive. Chunk bodies are not stored: their bytes are
// folded into a fast 64-bit checksum per chunk, and a completed session's checksum (the chunks'
// in order) is kept under the file's name, read back (and forgotten) with GET "_sink/placed", so
// that a benchmark can check that every round carried the exact bytes. Given a delay, it holds each
// answer that long before sending it, as a service across a network costs a round trip per
// request. Run it in a forked child, as the fake service, so that its threads and memory stay out
// of the benchmark's figures.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quilta::bench {

// A streaming checksum in four lanes of 64 bits (several GB/s), the same for any split of the input.
class FastSum {
public:
    // The carry holds the last total_ % 32 bytes between calls, which is why the split of the
    // input does not matter. Fed 40 bytes and then 30, the first call runs one stripe and holds 8;
    // the second takes 24 to fill the carry, runs it, and holds the last 6.
    void update(const char* p, std::size_t n) {
        total_ += n;
        if (held_ > 0) {
            const std::size_t take = std::min(n, sizeof carry_ - held_);
            std::memcpy(carry_ + held_, p, take);
            held_ += take, p += take, n -= take;
            // Still short of a stripe, so the bytes wait; running past this point would overwrite
            // the carry from its start.
            if (held_ < sizeof carry_) return;
            stripe(carry_);
            held_ = 0;
        }
        for (; n >= sizeof carry_; p += sizeof carry_, n -= sizeof carry_) stripe(p);
        // Fewer than 32 bytes are left here, so they fit the carry.
        std::memcpy(carry_, p, n);
        held_ = n;
    }
    // Changes no state, so more input may follow. The length goes in first, then the lanes in
    // order, then the held bytes one at a time, since a partial stripe never reached the lanes.
    std::uint64_t digest() const {
        std::uint64_t h = total_ * kP1;
        for (const auto l : lane_) h = mix(h ^ l);
        for (std::size_t i = 0; i < held_; ++i) h = mix(h ^ static_cast<unsigned char>(carry_[i]));
        return h;
    }
    std::uint64_t size() const { return total_; }

    // A file's checksum from its chunks' in order.
    static std::uint64_t fold(std::uint64_t acc, std::uint64_t order, std::uint64_t chunk) { return mix(acc ^ mix(order + chunk * kP2)); }

private:
    // Both constants are odd, so multiplying by them modulo 2^64 loses no bits.
    static constexpr std::uint64_t kP1 = 0x9E3779B185EBCA87ull, kP2 = 0xC2B2AE3D27D4EB4Full;
    // r must be 1 to 63: a shift by 64 is undefined.
    static std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
    static std::uint64_t mix(std::uint64_t h) {
        h ^= h >> 33, h *= kP2, h ^= h >> 29, h *= kP1;
        return h ^ (h >> 32);
    }
    void stripe(const char* p) {
        for (int i = 0; i < 4; ++i) {
            std::uint64_t w;
            // Copied rather than read through a cast pointer, as p may have any alignment. The
            // word is in the host's byte order, so sums compare only between machines of the same
            // order.
            std::memcpy(&w, p + 8 * i, 8);
            lane_[i] = rotl(lane_[i] + w * kP2, 31) * kP1;
        }
    }
    // Distinct starting values keep the lanes apart even when the four words of each stripe are
    // equal.
    std::uint64_t lane_[4] = {1, 2, 3, 4};
    // Left uninitialised: just the first held_ bytes mean anything.
    char carry_[32];
    std::size_t held_ = 0;
    std::uint64_t total_ = 0;
};

// The checksum of a file as the sink computes it for chunks of `chunk` bytes.
inline std::uint64_t file_fast_sum(const std::string& path, std::uint64_t chunk, std::uint64_t& size) {
    // A file that cannot be opened gives size 0 and sum 0, the same as an empty one.
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    // Chunks are numbered from 1 and the number goes into the fold, so the result matches the
    // sink's only for a client that numbers its chunks the same way.
    std::uint64_t acc = 0, order = 1;
    size = 0;
    for (;; ++order) {
        FastSum sum;
        while (sum.size() < chunk && in) {
            in.read(buffer.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(buffer.size(), chunk - sum.size())));
            // The last read of a file is usually short, so the count actually read is used, not
            // the count asked for.
            sum.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
        }
        // Ends a file that is an exact multiple of the chunk size. With chunks of 10, a 20-byte
        // file folds orders 1 and 2 and stops here on an empty third; a 25-byte file ends below,
        // after a third chunk of 5.
        if (sum.size() == 0) break;
        size += sum.size();
        acc = FastSum::fold(acc, order, sum.digest());
        if (sum.size() < chunk) break;
    }
    return acc;
}

// Each connection has its own thread, and they meet in the maps of sessions and placed files under
// one mutex. A session is opened by name, gathers chunk checksums in any order, and on completion
// is folded into one entry under that name. The threads hold a plain pointer to the sink, so it
// must outlive them, which serve() ensures by never returning.
class UploadSink {
public:
    struct Chunk {
        std::uint64_t size = 0, sum = 0;
    };
    struct Session {
        std::string name;
        // Keyed by order, so chunks that arrive out of turn on parallel connections are still
        // folded in sequence, and a chunk sent again replaces its earlier entry.
        std::map<std::uint64_t, Chunk> chunks;
    };
    struct Placed {
        std::uint64_t size = 0, sum = 0;
    };

    explicit UploadSink(std::uint64_t chunk_size, std::chrono::milliseconds delay = {}) : chunk_size_(chunk_size), delay_(delay) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is left at 0, so the kernel picks a free one, read back below. Once listen
        // succeeds clients can connect, even before serve() runs: the kernel queues them.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 256) != 0) std::_Exit(2);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    int port() const { return port_; }

    [[noreturn]] void serve() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Without this, a small answer could be held back until the peer acknowledges earlier
            // data, and that wait would show up in the measured times.
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::thread([this, fd] { connection(fd); }).detach();
        }
    }

private:
    // A body's length is taken from Content-Length alone; without that header it counts as 0.
    struct Request {
        std::string method, path, content_type;
        std::uint64_t length = 0;
        bool expect_continue = false, close = false;
    };

    // Owns the socket and a 1 MiB buffer whose unread bytes lie between begin_ and end_. Bytes
    // received beyond one request stay there for the next.
    class Conn {
    public:
        explicit Conn(int fd) : fd_(fd), buffer_(1 << 20) {}
        ~Conn() { ::close(fd_); }
        // More bytes into the buffer; false at the end of the stream.
        bool fill() {
            // With nothing unread, starting over at the front gives recv the whole buffer and
            // avoids the move below.
            if (begin_ == end_) begin_ = end_ = 0;
            // Unread bytes are moved to the front to make room. If they already fill the buffer,
            // recv is asked for 0 bytes and returns 0, which reads as the end of the stream, so a
            // head or a body read whole must fit in 1 MiB.
            if (end_ == buffer_.size()) {
                std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
                end_ -= begin_, begin_ = 0;
            }
            const ssize_t n = ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
            if (n <= 0) return false;
            end_ += static_cast<std::size_t>(n);
            return true;
        }
        // The view points into the buffer and is good only until the next fill(), which may move
        // or overwrite the bytes.
        std::string_view held() const { return {buffer_.data() + begin_, end_ - begin_}; }
        // n must not exceed held().size(); it is not checked.
        void consume(std::size_t n) { begin_ += n; }
        bool send_all(std::string_view s) {
            while (!s.empty()) {
                // send may take only part of the text, hence the loop. MSG_NOSIGNAL makes a closed
                // peer an error return instead of a SIGPIPE that would end the process.
                const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
                if (n <= 0) return false;
                s.remove_prefix(static_cast<std::size_t>(n));
            }
            return true;
        }

    private:
        int fd_;
        std::vector<char> buffer_;
        std::size_t begin_ = 0, end_ = 0;
    };

    static std::string lower(std::string_view s) {
        std::string out(s);
        for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    }

    static bool read_head(Conn& c, Request& r) {
        std::size_t at;
        while ((at = c.held().find("\r\n\r\n")) == std::string_view::npos)
            if (!c.fill()) return false;
        const std::string head(c.held().substr(0, at));
        // Steps over the blank line too, leaving the buffer at the first byte of the body.
        c.consume(at + 4);
        std::size_t line_end = head.find("\r\n");
        const std::string first = head.substr(0, line_end);
        // The path lies between the first and last space: "POST /v1.0/upload?x=1 HTTP/1.1" becomes
        // "v1.0/upload" once the query and leading slashes are cut. A trailing slash stays, and
        // route() compares it.
        const auto sp1 = first.find(' '), sp2 = first.rfind(' ');
        r.method = first.substr(0, sp1);
        r.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
        if (auto q = r.path.find('?'); q != std::string::npos) r.path.resize(q);
        while (!r.path.empty() && r.path.front() == '/') r.path.erase(0, 1);
        // line_end sits on the line break before the next header, so each pass starts 2 past it.
        // The last header has no break after it; next is then npos and the loop ends.
        while (line_end != std::string::npos && line_end < head.size()) {
            const auto next = head.find("\r\n", line_end + 2);
            const std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
            line_end = next;
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            // HTTP header names are case-insensitive, so they are lowered before comparing.
            const std::string name = lower(line.substr(0, colon));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            if (name == "content-length") r.length = std::strtoull(value.c_str(), nullptr, 10);
            else if (name == "content-type") r.content_type = value;
            else if (name == "expect") r.expect_continue = lower(value) == "100-continue";
            else if (name == "connection") r.close = lower(value) == "close";
        }
        return true;
    }

    // The whole body as text (small requests only).
    static bool read_body(Conn& c, std::uint64_t length, std::string& out) {
        while (c.held().size() < length)
            if (!c.fill()) return false;
        out.assign(c.held().substr(0, length));
        c.consume(length);
        return true;
    }

    // Finds one field of a URL-encoded form: "name" in "name=a%20b.txt&parent=root" gives "a
    // b.txt". A missing field gives an empty string, the same as an empty value.
    static std::string field_of(const std::string& form, const std::string& name) {
        for (std::size_t at = 0; at <= form.size();) {
            const auto amp = form.find('&', at);
            const std::string pair = form.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
            // Matching with the "=" keeps a longer name such as "names" from passing for "name".
            if (pair.starts_with(name + "=")) return decode(pair.substr(name.size() + 1));
            if (amp == std::string::npos) break;
            at = amp + 1;
        }
        return {};
    }
    static std::string decode(const std::string& s) {
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '+') out += ' ';
            else if (s[i] == '%' && i + 2 < s.size()) out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16)), i += 2;
            else out += s[i];
        }
        return out;
    }
    static std::string json_text(const std::string& s) {
        std::string out = "\"";
        for (char ch : s) {
            if (ch == '"' || ch == '\\') out += '\\';
            out += ch;
        }
        return out + "\"";
    }

    // A chunk's multipart body: the text parts, then the file part's bytes up to the closing line.
    bool take_chunk(Conn& c, const Request& r, std::uint64_t& order, Chunk& chunk) {
        const std::string prefix = "multipart/form-data; boundary=";
        if (!r.content_type.starts_with(prefix)) return false;
        // The 8 covers the fixed characters around the boundary, so a 10-character boundary gives
        // a tail of 18. This needs the boundary unquoted and last in the header.
        const std::uint64_t tail = r.content_type.size() - prefix.size() + 8;  // "\r\n--" boundary "--\r\n"
        std::size_t head_end;
        const std::string_view marker = "filename=\"chunk\"";
        for (;;) {
            // Reads on until the file part's own blank line is buffered, and gives up once the
            // whole body is held without it. The search restarts after each fill because the old
            // view is no longer good.
            const auto at = c.held().find(marker);
            if (at != std::string_view::npos && (head_end = c.held().find("\r\n\r\n", at)) != std::string_view::npos) break;
            if (c.held().size() >= r.length || !c.fill()) return false;
        }
        const std::string head(c.held().substr(0, head_end + 4));
        const std::string key = "name=\"order\"\r\n\r\n";
        // Only the text before the file's bytes is searched, so the order field must come ahead of
        // the file part.
        const auto o = head.find(key);
        if (o == std::string::npos) return false;
        order = std::strtoull(head.c_str() + o + key.size(), nullptr, 10);
        c.consume(head.size());
        // The lengths are unsigned, so without this check a short body would wrap to a huge count.
        // With length 1000, head 300 and tail 18, 682 bytes of file are left.
        if (r.length < head.size() + tail) return false;
        std::uint64_t left = r.length - head.size() - tail;
        FastSum sum;
        // The bytes are summed straight from the buffer, so a chunk may be far larger than 1 MiB.
        while (left > 0) {
            if (c.held().empty() && !c.fill()) return false;
            // Capped at what is left of the file, so the closing line never enters the sum.
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left, c.held().size()));
            sum.update(c.held().data(), take);
            c.consume(take);
            left -= take;
        }
        // Taken off the buffer so that the next request on this connection starts at its own first
        // byte.
        std::string closing;
        if (!read_body(c, tail, closing)) return false;
        chunk = {sum.size(), sum.digest()};
        return true;
    }

    // Content-Length tells a keep-alive client where the answer ends, as the connection stays
    // open.
    static std::string answer(int status, const std::string& body) {
        return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    void connection(int fd) {
        Conn c(fd);
        for (;;) {
            Request r;
            if (!read_head(c, r)) return;
            // A client that sent Expect may hold its body back until this arrives, so it goes out
            // before any of the body is read.
            if (r.expect_continue && !c.send_all("HTTP/1.1 100 Continue\r\n\r\n")) return;
            std::string reply;
            const auto segments = split(r.path);
            // Chunk uploads are handled apart from route(), because their bodies are streamed and
            // route() gets its body whole.
            if (r.method == "POST" && segments.size() == 4 && segments[0] == "v1.0" && segments[1] == "upload" && segments[3] == "chunk") {
                std::uint64_t order = 0;
                Chunk chunk;
                if (!take_chunk(c, r, order, chunk)) return;
                // Taken after the body has been read and summed, so connections do that work in
                // parallel, and released at the end of this block, before the delay and the send.
                std::lock_guard lock(mutex_);
                auto it = sessions_.find(segments[2]);
                // The body is already consumed by now, so the connection stays usable after a 404.
                if (it == sessions_.end()) reply = answer(404, R"({"result":false,"error":{"code":10507,"text":"Upload session not found"}})");
                else it->second.chunks[order] = chunk, reply = answer(200, R"({"result":true})");
            } else {
                std::string body;
                if (!read_body(c, r.length, body)) return;
                reply = route(r, segments, body);
            }
            // Only the answer waits: an interim 100 Continue is no round trip of the service's.
            if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
            if (!c.send_all(reply) || r.close) return;
        }
    }

    // A trailing slash adds no empty segment: "v1.0/upload/S1/complete" and the same with "/" at
    // the end both give four.
    static std::vector<std::string> split(const std::string& path) {
        std::vector<std::string> out;
        for (std::size_t at = 0; at < path.size();) {
            const auto slash = path.find('/', at);
            out.push_back(path.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
            if (slash == std::string::npos) break;
            at = slash + 1;
        }
        return out;
    }

    std::string route(const Request& r, const std::vector<std::string>& s, const std::string& body) {
        std::lock_guard lock(mutex_);
        if (r.method == "GET" && r.path == "v1.0/upload/limits/")
            return answer(200, R"({"result":true,"limits":{"chunk_size":)" + std::to_string(chunk_size_) +
                                   R"(,"size":17179869184,"chunks":100000,"sessions":64,"sessions_size_max":1.5e10}})");
        if (r.method == "POST" && r.path == "v1.0/upload") {
            // Sessions and file nodes draw on one counter, so a number is not used twice: "S1" may
            // be followed by "N2".
            const std::string id = "S" + std::to_string(++next_id_);
            sessions_[id].name = field_of(body, "name");
            return answer(200, R"({"result":true,"id":")" + id + "\"}");
        }
        if (r.method == "POST" && s.size() == 4 && s[1] == "upload" && s[3] == "complete") {
            auto it = sessions_.find(s[2]);
            if (it == sessions_.end()) return answer(404, R"({"result":false,"error":{"code":10507,"text":"Upload session not found"}})");
            Placed p;
            // The map runs in ascending order and the sum starts at 0, as in file_fast_sum. Gaps
            // are not refused: a lost chunk shows as a different size and sum.
            for (const auto& [order, chunk] : it->second.chunks) p.size += chunk.size, p.sum = FastSum::fold(p.sum, order, chunk.sum);
            // A second upload of the same name before the list is read replaces the first.
            placed_[it->second.name] = p;
            // Completing the same session again therefore gets a 404.
            sessions_.erase(it);
            return answer(200, R"({"result":true,"id":")" + s[2] + "\"}");
        }
        if (r.method == "POST" && r.path.ends_with("/addfile/")) {
            const std::string name = field_of(body, "name");
            return answer(200, R"({"result":true,"node":{"id":"N)" + std::to_string(++next_id_) + R"(","type":"file","name":)" +
                                   json_text(name) + R"(,"parent":"root"}})");
        }
        if (r.method == "GET" && r.path == "_sink/placed") {  // "name size sum" lines, then forgotten
            std::string lines;
            // A name may contain spaces, so a reader should take size and sum from the right end
            // of the line.
            for (const auto& [name, p] : placed_) lines += name + " " + std::to_string(p.size) + " " + std::to_string(p.sum) + "\n";
            placed_.clear();
            return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(lines.size()) + "\r\n\r\n" + lines;
        }
        return answer(404, R"({"result":false,"error":{"code":1,"text":"Not found"}})");
    }

    // Announced in the limits answer; the size of arriving chunks is not held to it.
    std::uint64_t chunk_size_;
    std::chrono::milliseconds delay_;
    int listener_ = -1;
    int port_ = 0;
    // Guards next_id_, sessions_ and placed_. The members above it are set in the constructor and
    // only read afterwards, so threads use them without the lock.
    std::mutex mutex_;
    std::uint64_t next_id_ = 0;
    std::map<std::string, Session> sessions_;
    std::map<std::string, Placed> placed_;
};

// The sink in a forked child; gives its pid and fills `port`. Start it before any thread runs.
inline pid_t start_child_sink(std::uint64_t chunk_size, int& port, std::chrono::milliseconds delay = {}) {
    int fds[2];
    if (::pipe(fds) != 0) std::exit(1);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        UploadSink sink(chunk_size, delay);
        const int p = sink.port();
        // Sent once the constructor has begun listening, so the parent can connect as soon as it
        // has the number.
        if (::write(fds[1], &p, sizeof p) != sizeof p) std::_Exit(1);
        ::close(fds[1]);
        // Never returns, so the child cannot fall through into the parent's code below.
        sink.serve();
    }
    ::close(fds[1]);
    // Blocks until the child reports. If the fork failed or the child ended early, no write end
    // remains open, so read returns 0 and the benchmark exits instead of hanging.
    if (::read(fds[0], &port, sizeof port) != sizeof port) std::exit(1);
    ::close(fds[0]);
    // The caller has to kill and reap this child, which does not end by itself.
    return pid;
}

}  // namespace quilta::bench
