/*
 * Keeps a tree of nodes per container in memory and answers the storage requests on it. A request
 * goes through StorageRoutes, which locks the shared StorageEndpoints, checks token, forced errors
 * and node, then reads or changes the tree. Changes raise a container counter that expires listing
 * cursors and refreshes the child index, and they are reported to the change feed if one is set.
 * Reads are answered in two steps: the route redirects to a one-time address, and ContentServer, a
 * small socket server with its own threads and lock, sends the bytes.
 */
#include "tests/support/fake_service/handlers_storage.hpp"
#include "tests/support/fake_service/change_feed.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

#include <fmt/chrono.h>

#include "tests/support/fake_service/fake_service.hpp"
#include "tests/support/fake_service/handlers_account.hpp"
#include "tests/support/fake_service/handlers_upload.hpp"

namespace quilta::fake {
namespace {

// The two kinds of container. Each gets its own set of routes, and the word is the first half of a
// container's key, as in "share/S1".
constexpr const char* kWords[] = {"workspace", "share"};

// Scrambles a number so that neighbouring inputs give unrelated-looking words. It is a pure
// function with arithmetic modulo 2^64, which is what lets generated content be recomputed at any
// offset.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Folds the bytes of the id in order into one number, so a file id always leads to the same
// content.
std::uint64_t seed_of(std::string_view id) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : id) h = (h ^ c) * 1099511628211ull;
    return h;
}

// Accepts only a whole string of digits that fits: "12" gives 12, while "", "12a", "-1" and an
// overflowing number give none. Callers use none to mean absent or malformed.
std::optional<std::uint64_t> to_u64(std::string_view s) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// A missing field and an empty one look the same to the callers, which refuse both where a value
// is required.
std::string field(const FakeRequest& req, const char* name) {
    auto form = req.form();
    auto it = form.find(name);
    return it == form.end() ? std::string() : it->second;
}

void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
}

// A node's record as the service writes it, with every member (null where the node has none).
// Written as text: a listing page of them built as JSON values costs more than a page's pace.
void append_node(std::string& out, const StorageNode& n) {
    // The key literals bring their own punctuation: the first opens the object and the later ones
    // start with the comma, so the order of these calls is the layout of the record.
    auto text = [&](const char* key, std::string_view value) {
        out += key;
        append_json_string(out, value);
    };
    text("{\"id\":", n.id);
    text(",\"type\":", n.type);
    text(",\"name\":", n.name);
    // The root itself has an empty parent and is reported as its own parent.
    text(",\"parent\":", n.parent.empty() ? "root" : n.parent);
    text(",\"version\":", n.version_tag + std::to_string(n.version));
    text(",\"created\":", n.created);
    text(",\"modified\":", n.modified);
    // A node counts as locked exactly when it has lock information; the two members cannot
    // disagree.
    out += fmt::format(",\"restricted\":false,\"dmca\":false,\"locked\":{},\"lock_info\":{}", !n.lock_info.is_null(),
                       n.lock_info.dump());
    // Notes take this branch together with files, so they too report size, hash and type.
    if (n.type != "folder") {
        out += fmt::format(",\"size\":{}", n.size);
        text(",\"hash\":", n.hash);
        out += ",\"hash_algo\":\"sha256\"";
        text(",\"mimetype\":", n.mimetype);
        text(",\"mimecategory\":", n.mimecategory);
        out += ",\"metadata\":" + n.metadata.dump();
    } else {
        out += ",\"is_share_root\":";
        // Three states: true, false, and null when the node does not say.
        out += n.is_share_root ? (*n.is_share_root ? "true" : "false") : "null";
        if (n.share_id) text(",\"share_id\":", *n.share_id);
        else out += ",\"share_id\":null";
    }
    out.push_back('}');
}

// Goes through the text form so that single-node answers and listing rows cannot drift apart.
Json node_json(const StorageNode& n) {
    std::string out;
    append_node(out, n);
    return Json::parse(out);
}

// What the content server answers for one redirected read.
struct ReadTicket {
    // Used only together with body. A content answer chooses between 200, 206 and 416 from the
    // range.
    int status = 200;
    std::optional<std::string> body;  // an error envelope, sent whole
    std::string file_id;
    // The full length of the content, from which ranges are checked and clipped, not the length of
    // one answer.
    std::uint64_t size = 0;
    std::optional<std::string> content;  // none: generated
    // Sends everything with 200 whatever range the header or the query asks for.
    bool ignore_range = false;
    bool cut = false;  // half the content, then the connection is closed
    std::uint64_t trickle_piece = 0;  // see StorageEndpoints
    std::chrono::milliseconds trickle_pause{0};
    std::optional<std::uint64_t> query_start;  // the range of the query, used without a Range header
    std::optional<std::uint64_t> query_length;
};

}  // namespace

// A minimal HTTP/1.1 server on loopback that answers one-time read addresses exactly, streaming
// content in pieces so that no answer is held whole.
class ContentServer {
public:
    // Binds to port 0, so the kernel picks a free port and getsockname tells which one; several
    // servers can run side by side. The accept thread starts last, when the port and the members
    // it uses are ready.
    ContentServer() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            ::listen(listen_fd_, 256) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("fake content server: cannot listen on loopback");
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    // The order matters. Stopping and joining the acceptor first means no connection can be added
    // afterwards. Shutting the open sockets down then wakes threads blocked in recv or send, so
    // that they can be joined.
    ~ContentServer() {
        stopping_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        acceptor_.join();
        ::close(listen_fd_);
        // The threads are moved out and joined without the lock, because each one needs mutex_ in
        // finish before it can end; joining under the lock would deadlock.
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            // Done under the lock that finish closes sockets under, so a descriptor in open_ is
            // still this server's and has not been reused.
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
            threads.swap(threads_);
        }
        for (auto& t : threads) t.join();
    }

    // Stores the ticket under a fresh number and returns its address. serve removes the ticket on
    // first use, so an address works once.
    std::string issue(ReadTicket ticket) {
        std::lock_guard lock(mutex_);
        std::string id = std::to_string(next_++);
        tickets_.emplace(id, std::move(ticket));
        issued_[id] = std::chrono::steady_clock::now();
        return "http://127.0.0.1:" + std::to_string(port_) + "/t/" + id;
    }
    // Answers being sent, and addresses issued within the last moment and not yet asked for (a
    // client that abandoned one never comes).
    std::size_t in_flight() {
        std::lock_guard lock(mutex_);
        const auto recent = std::chrono::steady_clock::now() - std::chrono::milliseconds(200);
        std::size_t waiting = 0;
        // Adds 1 for each address issued less than 200 ms ago; serve takes an address off this
        // list when it is asked for.
        for (const auto& [id, at] : issued_) waiting += at > recent;
        return waiting + answering_.load();
    }

private:
    // Gives each connection a thread of its own, so a slow or paused answer holds up no other
    // client.
    void accept_loop() {
        while (!stopping_) {
            pollfd p{listen_fd_, POLLIN, 0};
            // The timeout makes the loop look at stopping_ at least every 200 ms, even if nothing
            // connects. A poll that fails or times out just goes round again.
            if (::poll(&p, 1, 200) <= 0) continue;
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Head and content go out in separate sends; without this option a small second piece
            // could wait for the client's acknowledgement.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            std::lock_guard lock(mutex_);
            // Checked again because stopping may have begun while this connection was being
            // accepted.
            if (stopping_) {
                ::close(fd);
                break;
            }
            open_.insert(fd);
            threads_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // send may take only part of the data, so the rest is sent in further rounds, and an
    // interrupted call is repeated. MSG_NOSIGNAL turns a client that went away into a false result
    // instead of a signal that would end the process.
    static bool send_all(int fd, std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Tests can force any status, so an unlisted one gets a neutral word; the number is what
    // counts.
    static const char* reason(int status) {
        switch (status) {
            case 200: return "OK";
            case 206: return "Partial Content";
            case 400: return "Bad Request";
            case 401: return "Unauthorized";
            case 402: return "Payment Required";
            case 403: return "Forbidden";
            case 404: return "Not Found";
            case 410: return "Gone";
            case 416: return "Range Not Satisfiable";
            case 429: return "Too Many Requests";
            case 500: return "Internal Server Error";
            default: return "Status";
        }
    }

    // extra must consist of whole header lines that each end in "\r\n", since the blank line that
    // ends the head follows it directly.
    static bool head(int fd, int status, const std::string& type, std::uint64_t length, const std::string& extra = {}) {
        return send_all(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\nContent-Type: " + type +
                                "\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra + "\r\n");
    }

    static bool answer_json(int fd, int status, const std::string& body) {
        return head(fd, status, "application/json", body.size()) && send_all(fd, body);
    }

    // The answer of one ticket to a request that carried `range` (the Range header, if any).
    static bool answer(int fd, const std::optional<ReadTicket>& ticket, const std::optional<std::string>& range) {
        if (!ticket) return answer_json(fd, 404, FakeResponse::error(404, 404, "Unknown read address").body);
        if (ticket->body) return answer_json(fd, ticket->status, *ticket->body);
        const std::uint64_t size = ticket->size;
        // last is inclusive. Empty content is handled apart because size - 1 would wrap round to a
        // huge number.
        std::uint64_t start = 0, last = size == 0 ? 0 : size - 1;
        bool ranged = false;
        const auto unsatisfiable = FakeResponse::error(416, 1, "Range not satisfiable").body;
        // The Range header wins over the range in the query, which is looked at only when there is
        // no header.
        if (range && !ticket->ignore_range) {
            std::string_view r(*range);
            if (r.rfind("bytes=", 0) != 0) return answer_json(fd, 416, unsatisfiable);
            r.remove_prefix(6);
            auto dash = r.find('-');
            // "bytes=4-9" gives 4 and 9. An open end as in "bytes=4-" means up to the last byte. A
            // range without a first number, such as "bytes=-5", or a list of ranges does not parse
            // and is answered 416.
            auto s = to_u64(r.substr(0, dash));
            auto e = dash == std::string_view::npos || dash + 1 == r.size() ? std::optional<std::uint64_t>(last)
                                                                             : to_u64(r.substr(dash + 1));
            if (!s || !e || *s > *e || *s >= size) return answer_json(fd, 416, unsatisfiable);
            start = *s;
            // An end beyond the content is clipped: with size 10, "bytes=4-99" sends bytes 4 to 9
            // and reports "bytes 4-9/10".
            last = std::min(*e, last);
            ranged = true;
        } else if (!ticket->ignore_range && (ticket->query_start || ticket->query_length)) {
            // A missing start means 0 and a missing length means up to the end. With size 10,
            // start 4 and length 3, last becomes 6.
            start = ticket->query_start.value_or(0);
            std::uint64_t length = ticket->query_length.value_or(size);
            if (length == 0 || start >= size) return answer_json(fd, 416, unsatisfiable);
            last = std::min(start + length - 1, last);
            ranged = true;
        }
        // For empty content the usual formula would give 1.
        const std::uint64_t length = size == 0 ? 0 : last - start + 1;
        std::string extra;
        if (ranged)
            extra = "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(last) + "/" +
                    std::to_string(size) + "\r\n";
        if (!head(fd, ranged ? 206 : 200, "application/octet-stream", length, extra)) return false;
        // One piece's storage for the whole answer: large answers are generated faster than sent.
        const std::uint64_t kPiece = ticket->trickle_piece ? ticket->trickle_piece : 256 << 10;
        // The head has already promised the full length, so a cut answer of 5 bytes sends 2 and
        // the client sees the body end early when the connection closes.
        const std::uint64_t sent_length = ticket->cut ? length / 2 : length;
        std::string piece(static_cast<std::size_t>(std::min(kPiece, std::max<std::uint64_t>(sent_length, 1))), '\0');
        // at is a position in the whole content, not in the answer, so a ranged read returns the
        // same bytes as that part of a full read.
        for (std::uint64_t at = start; at < start + sent_length; at += kPiece) {
            const auto n = static_cast<std::size_t>(std::min(kPiece, start + sent_length - at));
            if (ticket->content) ticket->content->copy(piece.data(), n, static_cast<std::size_t>(at));
            else generate_content_into(piece.data(), ticket->file_id, at, n);
            if (!send_all(fd, std::string_view(piece.data(), n))) return false;
            // Pauses only between pieces; after the last one the answer ends at once.
            if (ticket->trickle_pause.count() > 0 && at + n < start + sent_length)
                std::this_thread::sleep_for(ticket->trickle_pause);
        }
        return !ticket->cut;
    }

    // Serves requests on one connection one after another until the client leaves, asks for a
    // close or an answer demands one. Only heads are read, so requests are expected to carry no
    // body.
    void serve(int fd) {
        std::string buffer;
        char chunk[16384];
        for (;;) {
            auto end = buffer.find("\r\n\r\n");
            while (end == std::string::npos) {
                ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
                if (n < 0 && errno == EINTR) continue;
                // A closed connection, a receive error and a head that grows past 64 KiB without
                // ending all finish the connection without an answer.
                if (n <= 0 || buffer.size() > 65536) {
                    finish(fd);
                    return;
                }
                buffer.append(chunk, static_cast<std::size_t>(n));
                end = buffer.find("\r\n\r\n");
            }
            std::string request = buffer.substr(0, end);
            // Bytes after the blank line belong to the next request and stay in the buffer for the
            // next round.
            buffer.erase(0, end + 4);
            std::optional<std::string> range;
            bool close_after = false;
            std::string target;
            std::size_t pos = 0;
            for (int line = 0; pos < request.size(); ++line) {
                auto eol = request.find("\r\n", pos);
                std::string text = request.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
                pos = eol == std::string::npos ? request.size() : eol + 2;
                if (line == 0) {
                    auto a = text.find(' '), b = text.rfind(' ');
                    // Takes what lies between the first and the last space: "GET /t/7 HTTP/1.1"
                    // gives "/t/7". A line without two spaces leaves the target empty, which ends
                    // in a 404.
                    if (a != std::string::npos && b > a) target = text.substr(a + 1, b - a - 1);
                    continue;
                }
                auto colon = text.find(':');
                if (colon == std::string::npos) continue;
                std::string name = text.substr(0, colon), value = text.substr(colon + 1);
                // Header names are case-insensitive in HTTP, so they are compared in lower case.
                for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                if (name == "range") range = value;
                if (name == "connection" && value == "close") close_after = true;
            }
            // Raised before the address leaves issued_, so in_flight never misses a read that is
            // passing from waiting to being answered; for a moment it may count it twice.
            ++answering_;
            std::optional<ReadTicket> ticket;
            if (target.rfind("/t/", 0) == 0) {
                // The ticket is moved out under the lock and answered after the lock is released,
                // so a long answer does not block new addresses or other connections. A second
                // request for the same address finds nothing and gets 404.
                std::lock_guard lock(mutex_);
                auto it = tickets_.find(target.substr(3));
                if (it != tickets_.end()) {
                    ticket = std::move(it->second);
                    tickets_.erase(it);
                    issued_.erase(target.substr(3));
                }
            }
            const bool answered = answer(fd, ticket, range);
            --answering_;
            if (!answered || close_after) {
                finish(fd);
                return;
            }
        }
    }

    // Must run before the serving thread ends. Taking the descriptor out of open_ and closing it
    // under one lock keeps the destructor from shutting down a number that has since been reused.
    void finish(int fd) {
        std::lock_guard lock(mutex_);
        open_.erase(fd);
        ::close(fd);
    }

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    // Atomic because it changes outside mutex_; the maps and lists below are used only under that
    // lock.
    std::atomic<std::size_t> answering_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::map<std::string, ReadTicket> tickets_;
    std::map<std::string, std::chrono::steady_clock::time_point> issued_;
    std::uint64_t next_ = 1;
    // Sockets that still have a serving thread; the destructor uses them to wake those threads.
    std::set<int> open_;
    // Finished threads stay here until the destructor joins them.
    std::vector<std::thread> threads_;
};

namespace {

// The request's container and node, or the answer that ends it.
struct Target {
    std::string word;
    std::string container_id;
    std::string node_id;
    StorageContainer* container = nullptr;
    StorageNode* node = nullptr;
};

// Turns storage requests into reads and changes of the shared tree. Each request method takes the
// mutex before it calls resolve; resolve and the private helpers rely on that and take no lock
// themselves.
class StorageRoutes {
public:
    explicit StorageRoutes(std::shared_ptr<StorageEndpoints> s) : s_(std::move(s)) {}

    // Token, forced errors, then the node: 404 unknown, 410 deleted.
    std::optional<FakeResponse> resolve(const FakeRequest& req, const FakeAccount& account, const std::string& word,
                                        Target& t, bool need_node = true) {
        if (auto no = reject_token(req, account)) return no;
        t.word = word;
        t.container_id = req.params.at(0);
        t.node_id = req.params.at(1);
        // Errors set for the container are tried before those set for the node.
        for (const auto& key : {t.container_id, t.node_id}) {
            auto it = s_->errors.find(key);
            if (it == s_->errors.end()) continue;
            // pass lets that many requests through first, and times limits the failures after
            // that. With pass 2 and times 1, two requests succeed, the third fails and the entry
            // is gone for the fourth. If times starts at 0 the error stays.
            if (it->second.pass > 0) {
                --it->second.pass;
                continue;
            }
            // Built before the entry may be erased, since it copies status, code and text from it.
            FakeResponse r = FakeResponse::error(it->second.status, it->second.code, it->second.text);
            if (it->second.times > 0 && --it->second.times == 0) s_->errors.erase(it);
            return r;
        }
        auto c = s_->containers.find(word + "/" + t.container_id);
        if (c == s_->containers.end()) return FakeResponse::error(404, 1, "No such " + word);
        t.container = &c->second;
        // Without need_node the node pointer stays null, and the caller does its own lookup;
        // remove needs this to answer a repeated delete differently.
        if (!need_node) return std::nullopt;
        if (t.container->deleted.count(t.node_id)) return FakeResponse::error(410, 1, "Node was deleted");
        auto n = t.container->nodes.find(t.node_id);
        if (n == t.container->nodes.end()) return FakeResponse::error(404, 1, "Node not found");
        t.node = &n->second;
        return std::nullopt;
    }

    FakeResponse list(const FakeRequest& req, const FakeAccount& account, const std::string& word) {
        std::lock_guard lock(s_->mutex);
        Target t;
        if (auto stop = resolve(req, account, word, t)) return *stop;
        if (t.node->type != "folder") return FakeResponse::error(400, 1, "Not a folder");
        std::uint64_t offset = 0;
        // A cursor is "<changes>.<offset>", for example "7.500". It is good only while the
        // container's counter still has that value, so any change between two pages makes the
        // client start over. A malformed cursor is treated as expired too.
        if (auto cursor = req.query_value("cursor")) {
            auto dot = cursor->find('.');
            auto changes = to_u64(std::string_view(*cursor).substr(0, dot));
            auto at = dot == std::string::npos ? std::nullopt : to_u64(std::string_view(*cursor).substr(dot + 1));
            if (s_->expire_cursors > 0 || !changes || !at || *changes != t.container->changes) {
                // Only requests that bring a cursor use up this count; first pages do not.
                if (s_->expire_cursors > 0) --s_->expire_cursors;
                return FakeResponse::error(400, 175408, "Pagination cursor expired");
            }
            offset = *at;
        }
        std::vector<const StorageNode*> children;
        // The parent is compared again because the index refreshes only when the counter or the
        // number of nodes differs. Unlisted nodes are left out here but can still be reached by
        // their id.
        for (const auto& id : t.container->child_ids(t.node_id))
            if (auto n = t.container->nodes.find(id); n != t.container->nodes.end() && n->second.parent == t.node_id &&
                                                      id != "root" && !s_->unlisted.contains(id))
                children.push_back(&n->second);
        // A cursor is just a position, so the order must be the same for every page; the id
        // settles equal names.
        std::sort(children.begin(), children.end(), [](auto* a, auto* b) { return std::tie(a->name, a->id) < std::tie(b->name, b->id); });
        std::uint64_t page = std::min<std::uint64_t>(to_u64(req.query_value("page_size").value_or("")).value_or(500), s_->page_limit);
        // A page of at least one row makes sure that following the cursors gets to the end. A
        // missing or malformed page_size has already become 500, capped by page_limit.
        page = std::max<std::uint64_t>(page, 1);
        std::uint64_t end = std::min<std::uint64_t>(children.size(), offset + page);
        std::string body = "{\"result\":true,\"nodes\":{\"items\":[";
        for (std::uint64_t i = offset; i < end; ++i) {
            if (i > offset) body.push_back(',');
            append_node(body, *children[i]);
        }
        Json pagination{{"has_more", end < children.size()}, {"page_size", page}};
        // With 1200 children, pages of 500 and counter 7, the cursors are "7.500" and "7.1000";
        // the last page has none.
        if (end < children.size()) pagination["next_cursor"] = std::to_string(t.container->changes) + "." + std::to_string(end);
        body += "]},\"pagination\":" + pagination.dump() + "}";
        return FakeResponse(200, {}, std::move(body));
    }

    FakeResponse details(const FakeRequest& req, const FakeAccount& account, const std::string& word) {
        std::lock_guard lock(s_->mutex);
        Target t;
        if (auto stop = resolve(req, account, word, t)) return *stop;
        return FakeResponse::ok({{"node", node_json(*t.node)}});
    }

    // Every answer of the read endpoint is sent by the content server (see the header).
    FakeResponse read(const FakeRequest& req, const FakeAccount& account, const std::string& word) {
        // The ticket takes copies of everything the answer needs, so a later change or delete does
        // not affect a read that was already redirected.
        ReadTicket ticket;
        ContentServer* server = nullptr;
        {
            std::lock_guard lock(s_->mutex);
            server = s_->content_server.get();
            Target t;
            if (auto stop = resolve(req, account, word, t)) {
                // A refusal is redirected as well: its status and body travel in the ticket, and
                // the client meets them at the second address.
                ticket.status = stop->status;
                ticket.body = stop->body;
            } else if (t.node->type == "folder") {
                ticket.status = 400;
                ticket.body = FakeResponse::error(400, 1, "Not a file").body;
            } else {
                ticket.file_id = t.node->id;
                ticket.content = t.node->content;
                // Where real content is held its length counts, even if the node states another
                // size; otherwise the stated size tells how much to generate.
                ticket.size = t.node->content ? t.node->content->size() : t.node->size;
                ticket.ignore_range = s_->ignore_range;
                ticket.trickle_piece = s_->trickle_piece;
                ticket.trickle_pause = s_->trickle_pause;
                // Used up only by reads that reach a file, not by refused ones.
                if (s_->cut_reads > 0) {
                    --s_->cut_reads;
                    ticket.cut = true;
                }
                // A missing or malformed number becomes none and is then treated as not given.
                ticket.query_start = to_u64(req.query_value("start").value_or(""));
                ticket.query_length = to_u64(req.query_value("length").value_or(""));
            }
        }
        FakeResponse r;
        r.status = 307;
        r.body.clear();
        // Called after the storage lock is released, so the two locks are not nested here.
        r.headers.emplace_back("Location", server->issue(std::move(ticket)));
        return r;
    }

    FakeResponse rename(const FakeRequest& req, const FakeAccount& account, const std::string& word, bool note) {
        std::lock_guard lock(s_->mutex);
        Target t;
        if (auto stop = resolve(req, account, word, t)) return *stop;
        auto name = field(req, "name");
        if (name.empty()) return FakeResponse::error(400, 1, "Missing name");
        // Each of the two rename endpoints takes only its own sort of node: the note endpoint
        // refuses files and folders, and the general one refuses notes.
        if (note != (t.node->type == "note")) return FakeResponse::error(400, 1, note ? "Not a note" : "Is a note");
        t.node->name = name;
        // Counted before the report goes out, so the node handed to the feed already has its new
        // version.
        changed(*t.container, *t.node);
        s_->note(word, t.container_id, *t.node, "renamed");
        return FakeResponse::ok();
    }

    FakeResponse move(const FakeRequest& req, const FakeAccount& account, const std::string& word) {
        std::lock_guard lock(s_->mutex);
        Target t;
        if (auto stop = resolve(req, account, word, t)) return *stop;
        auto parent = field(req, "parent");
        if (!is_folder(*t.container, parent)) return FakeResponse::error(404, 1, "Parent folder not found");
        // Also true when the target is the node itself. Allowing either would create a loop that
        // is cut off from the root.
        if (inside(*t.container, parent, t.node_id)) return FakeResponse::error(400, 1, "Cannot move a folder into itself");
        t.node->parent = parent;
        changed(*t.container, *t.node);
        s_->note(word, t.container_id, *t.node, "moved");
        return FakeResponse::ok();
    }

    FakeResponse addfile(const FakeRequest& req, const FakeAccount& account, const std::string& word) {
        std::lock_guard lock(s_->mutex);
        Target t;
        if (auto stop = resolve(req, account, word, t)) return *stop;
        if (t.node->type != "folder") return FakeResponse::error(400, 1, "Not a folder");
        auto name = field(req, "name");
        auto upload = upload_content(field(req, "from"));
        if (name.empty()) return FakeResponse::error(400, 1, "Missing name");
        if (!upload) return FakeResponse::error(400, 1, "Unknown upload");
        // add_file raises the counter and reports the change, so neither is done here. Size and
        // hash come from the upload's overrides when a test set them, and otherwise from the
        // content.
        auto& n = s_->add_file(word, t.container_id, t.node_id, "N" + std::to_string(s_->next_id++), name,
                               upload_size(field(req, "from"), *upload), upload_hash(field(req, "from"), *upload), *upload);
        return FakeResponse::ok({{"node", {{"id", n.id}, {"type", n.type}, {"name", n.name}, {"parent", t.node_id}}}});
    }

    FakeResponse replace(const FakeRequest& req, const FakeAccount& account, const std::string& word) {
        std::lock_guard lock(s_->mutex);
        Target t;
        if (auto stop = resolve(req, account, word, t)) return *stop;
        if (t.node->type != "file") return FakeResponse::error(400, 1, "Not a file");
        auto upload = upload_content(field(req, "from"));
        if (!upload) return FakeResponse::error(400, 1, "Unknown upload");
        // Content, size and hash change together under the lock, so a listing never shows a
        // mixture of old and new.
        t.node->content = *upload;
        t.node->size = upload_size(field(req, "from"), *upload);
        t.node->hash = upload_hash(field(req, "from"), *upload);
        changed(*t.container, *t.node);
        s_->note(word, t.container_id, *t.node, "updated");
        return FakeResponse::ok({{"node", {{"id", t.node->id}, {"type", t.node->type}, {"name", t.node->name},
                                           {"parent", t.node->parent}}}});
    }

    FakeResponse createfolder(const FakeRequest& req, const FakeAccount& account, const std::string& word) {
        std::lock_guard lock(s_->mutex);
        Target t;
        if (auto stop = resolve(req, account, word, t)) return *stop;
        if (t.node->type != "folder") return FakeResponse::error(400, 1, "Not a folder");
        auto name = field(req, "name");
        if (name.empty()) return FakeResponse::error(400, 1, "Missing name");
        // An existing folder is returned as it is, with no change counted and nothing reported; a
        // file of the same name does not match.
        for (const auto& [id, n] : t.container->nodes)  // the service answers the existing folder
            if (n.parent == t.node_id && n.type == "folder" && n.name == name) return FakeResponse::ok({{"node", node_json(n)}});
        auto& n = s_->add_folder(word, t.container_id, t.node_id, "D" + std::to_string(s_->next_id++), name);
        // Rounded down to whole seconds so that the text has no fraction.
        n.created = fmt::format("{:%Y-%m-%d %H:%M:%S}", std::chrono::floor<std::chrono::seconds>(s_->wall_now()));
        return FakeResponse::ok({{"node", node_json(n)}});
    }

    FakeResponse remove(const FakeRequest& req, const FakeAccount& account, const std::string& word) {
        std::lock_guard lock(s_->mutex);
        Target t;
        // Looks for the node itself, because resolve would answer 410 for one that was already
        // deleted.
        if (auto stop = resolve(req, account, word, t, false)) return *stop;
        // A repeated delete: the service names a node it already removed with its own code.
        if (t.container->deleted.count(t.node_id)) return FakeResponse::error(404, 185566, "Node already deleted");
        auto found = t.container->nodes.find(t.node_id);
        if (found == t.container->nodes.end()) return FakeResponse::error(404, 1, "Node not found");
        t.node = &found->second;
        if (t.node_id == "root") return FakeResponse::error(400, 1, "Cannot delete the root");
        // The ids are collected first, since erasing during the walk would break both the
        // iteration and the parent chains that inside follows. The node itself is among them.
        std::vector<std::string> doomed;
        for (const auto& [id, n] : t.container->nodes)
            if (id != "root" && inside(*t.container, id, t.node_id)) doomed.push_back(id);
        // Reported before erasing, while t.node still points to a live node. The whole subtree
        // gives one report and raises the counter once.
        s_->note(word, t.container_id, *t.node, "deleted");
        for (const auto& id : doomed) {
            t.container->nodes.erase(id);
            t.container->deleted.insert(id);
        }
        ++t.container->changes;
        return FakeResponse::ok();
    }

    FakeResponse transfer(const FakeRequest& req, const FakeAccount& account, const std::string& word) {
        std::lock_guard lock(s_->mutex);
        Target t;
        if (auto stop = resolve(req, account, word, t)) return *stop;
        if (field(req, "mode") != "move") return FakeResponse::error(400, 1, "Unknown mode");
        StorageContainer* dest = nullptr;
        // The request names the destination by id alone, so both kinds of container are tried.
        for (const char* w : kWords)
            if (auto it = s_->containers.find(std::string(w) + "/" + field(req, "instance")); it != s_->containers.end())
                dest = &it->second;
        auto parent = field(req, "parent");
        if (!dest || !is_folder(*dest, parent)) return FakeResponse::error(404, 1, "Destination not found");
        if (dest == t.container && inside(*t.container, parent, t.node_id))
            return FakeResponse::error(400, 1, "Cannot move a folder into itself");
        // A folder goes with everything below it; every node gets an id of the destination.
        std::vector<std::string> below;
        for (const auto& [id, n] : t.container->nodes)
            if (id != t.node_id && id != "root" && inside(*t.container, id, t.node_id)) below.push_back(id);
        // Maps old ids to new ones. If the next number is 40, moving folder F with file A inside
        // makes F "N40" and A "N41", and A's parent is rewritten to "N40".
        std::map<std::string, std::string> renamed{{t.node_id, "N" + std::to_string(s_->next_id++)}};
        for (const auto& id : below) renamed[id] = "N" + std::to_string(s_->next_id++);
        // The nodes are copied before the originals are erased below; t.node must not be used
        // after that, but t.node_id is a copy and stays good.
        std::vector<StorageNode> moving{*t.node};
        for (const auto& id : below) moving.push_back(t.container->nodes.at(id));
        s_->note(word, t.container_id, *t.node, "deleted");
        for (const auto& [old_id, new_id] : renamed) {
            t.container->nodes.erase(old_id);
            // The old ids now answer 410 in the source container.
            t.container->deleted.insert(old_id);
        }
        ++t.container->changes;
        for (auto& n : moving) {
            // Must be found out before the id is replaced. The top node goes under the requested
            // parent; the parent of each lower node moved along with it, so its new id is in the
            // map.
            const bool top = n.id == t.node_id;
            n.parent = top ? parent : renamed.at(n.parent);
            n.id = renamed.at(n.id);
            dest->nodes[n.id] = n;
        }
        auto& placed = dest->nodes.at(renamed.at(t.node_id));
        ++dest->changes;
        for (const char* w : kWords)
            if (s_->containers.count(std::string(w) + "/" + field(req, "instance"))) s_->note(w, field(req, "instance"), placed, "added");
        return FakeResponse::ok({{"node", node_json(placed)}});
    }

private:
    // The node's version shows clients that it changed; the container's counter expires cursors
    // and makes child_ids rebuild its index.
    static void changed(StorageContainer& c, StorageNode& n) {
        ++n.version;
        ++c.changes;
    }
    static bool is_folder(const StorageContainer& c, const std::string& id) {
        auto it = c.nodes.find(id);
        return it != c.nodes.end() && it->second.type == "folder";
    }
    // True when `id` is `ancestor` or lies below it.
    static bool inside(const StorageContainer& c, std::string id, const std::string& ancestor) {
        // Climbs from parent to parent until it meets the ancestor, the empty parent of the root
        // or an unknown id. The depth limit ends the walk if the parents ever form a loop.
        for (int depth = 0; depth < 10000 && !id.empty(); ++depth) {
            if (id == ancestor) return true;
            auto it = c.nodes.find(id);
            if (it == c.nodes.end()) return false;
            id = it->second.parent;
        }
        return false;
    }
    // What the listing calls "sha256" is one: a client that hashes its own bytes compares equal.
    static std::string content_hash(const std::string& content) { return sha256_of(content); }
    // The content of the upload a {"type":"upload","upload":{"id":"..."}} reference names.
    static std::optional<std::string> upload_id(const std::string& reference) {
        // The reference is JSON inside a form field. Parsing without exceptions turns bad text
        // into none, and so does any missing or mistyped part of the expected shape.
        auto j = Json::parse(reference, nullptr, false);
        if (j.is_discarded() || !j.is_object() || j.value("type", "") != "upload" || !j.contains("upload") ||
            !j["upload"].is_object() || !j["upload"].contains("id") || !j["upload"]["id"].is_string())
            return std::nullopt;
        return j["upload"]["id"].get<std::string>();
    }
    std::optional<std::string> upload_content(const std::string& reference) const {
        auto id = upload_id(reference);
        if (!id) return std::nullopt;
        auto it = s_->uploads.find(*id);
        if (it == s_->uploads.end()) return std::nullopt;
        return it->second;
    }
    // A hash set for the upload wins over the real one, so a test can make a file report a hash
    // that its bytes do not have. upload_size works the same way.
    std::string upload_hash(const std::string& reference, const std::string& content) const {
        auto id = upload_id(reference);
        auto it = id ? s_->upload_hashes.find(*id) : s_->upload_hashes.end();
        return it == s_->upload_hashes.end() ? content_hash(content) : it->second;
    }
    std::uint64_t upload_size(const std::string& reference, const std::string& content) const {
        auto id = upload_id(reference);
        auto it = id ? s_->upload_sizes.find(*id) : s_->upload_sizes.end();
        return it == s_->upload_sizes.end() ? content.size() : it->second;
    }

    std::shared_ptr<StorageEndpoints> s_;
};

}  // namespace

// Content is a sequence of 8-byte words, each computed from the file's seed and the word's index,
// so any range can be made without the bytes before it. The caller provides room for length bytes.
void generate_content_into(char* out, std::string_view file_id, std::uint64_t offset, std::size_t length) {
    const std::uint64_t seed = seed_of(file_id);
    std::size_t i = 0;
    while (i < length) {
        const std::uint64_t pos = offset + i;
        const std::uint64_t word = mix(seed ^ (pos / 8));
        const std::size_t in_word = pos % 8;
        // Finishes the current word or the request, whichever ends first. For offset 5 and length
        // 10 it copies the last 3 bytes of word 0 and then 7 bytes of word 1.
        const std::size_t n = std::min<std::size_t>(8 - in_word, length - i);
        std::memcpy(out + i, reinterpret_cast<const char*>(&word) + in_word, n);
        i += n;
    }
}

std::string generated_content(std::string_view file_id, std::uint64_t offset, std::size_t length) {
    std::string out(length, '\0');
    generate_content_into(out.data(), file_id, offset, length);
    return out;
}

// Returns the ids under a parent from an index that is rebuilt only when the counter or the number
// of nodes differs from the last build. Code that edits a parent directly must raise changes, or
// the index stays old. The reference is good until the next rebuild.
const std::vector<std::string>& StorageContainer::child_ids(const std::string& parent) {
    if (indexed_changes_ != changes || indexed_count_ != nodes.size()) {
        children_.clear();
        for (const auto& [id, n] : nodes) children_[n.parent].push_back(id);
        indexed_changes_ = changes;
        indexed_count_ = nodes.size();
    }
    // Lets a parent without children return a reference without adding an entry to the index.
    static const std::vector<std::string> none;
    auto it = children_.find(parent);
    return it == children_.end() ? none : it->second;
}

// Creating the state also starts the content server, so read addresses can be issued at once.
StorageEndpoints::StorageEndpoints() : content_server(std::make_unique<ContentServer>()) {}

std::size_t StorageEndpoints::reads_in_flight() const { return content_server->in_flight(); }
// Defined here because destroying the owned ContentServer needs its full type, which only this
// file has.
StorageEndpoints::~StorageEndpoints() = default;

// Creates the container on first use and makes sure it has a root, whose empty parent ends every
// climb up the tree. Tests and routes can therefore add nodes without a setup step.
StorageContainer& StorageEndpoints::container(const std::string& word, const std::string& id) {
    auto& c = containers[word + "/" + id];
    if (!c.nodes.count("root")) c.nodes["root"] = StorageNode{"root", "folder", "root", "", 0, "", std::nullopt, 1};
    return c;
}

StorageNode& StorageEndpoints::add_folder(const std::string& word, const std::string& container_id,
                                          const std::string& parent, const std::string& id, const std::string& name) {
    auto& c = container(word, container_id);
    ++c.changes;
    // An id that is already in use is replaced by the new node. This method takes no lock, since
    // the route that calls it already holds the mutex.
    auto& n = c.nodes[id] = StorageNode{id, "folder", name, parent, 0, "", std::nullopt, 1};
    note(word, container_id, n, "created");
    return n;
}

StorageNode& StorageEndpoints::add_file(const std::string& word, const std::string& container_id,
                                        const std::string& parent, const std::string& id, const std::string& name,
                                        std::uint64_t size, const std::string& hash, std::optional<std::string> content) {
    auto& c = container(word, container_id);
    ++c.changes;
    auto& n = c.nodes[id] = StorageNode{id, "file", name, parent, size, hash, std::move(content), 1};
    note(word, container_id, n, "added");
    return n;
}

void StorageEndpoints::note(const std::string& word, const std::string& container_id, const StorageNode& node,
                            const std::string& action) {
    // Without a feed the tree works the same and changes go unreported.
    if (!feed) return;
    // A note is reported as a file, so renaming one gives "file_renamed". A node without a parent
    // is reported under its container's id.
    const std::string kind = node.type == "folder" ? "folder" : "file";
    feed->storage_change(word, container_id, node.id, node.parent.empty() ? container_id : node.parent, kind + "_" + action);
}

void StorageEndpoints::rename_node(const std::string& word, const std::string& container_id, const std::string& id,
                                   const std::string& name) {
    auto& c = container(word, container_id);
    // at throws for an unknown id, so a mistake in a test's setup shows up at once instead of
    // creating an empty node. move_node and delete_node do likewise.
    auto& n = c.nodes.at(id);
    n.name = name;
    ++n.version;
    ++c.changes;
    note(word, container_id, n, "renamed");
}

void StorageEndpoints::move_node(const std::string& word, const std::string& container_id, const std::string& id,
                                 const std::string& parent) {
    auto& c = container(word, container_id);
    auto& n = c.nodes.at(id);
    // Unlike the move route, this checks neither that the parent exists nor that it lies outside
    // the moved folder; the caller chooses a fitting one.
    n.parent = parent;
    ++n.version;
    ++c.changes;
    note(word, container_id, n, "moved");
}

void StorageEndpoints::delete_node(const std::string& word, const std::string& container_id, const std::string& id) {
    auto& c = container(word, container_id);
    // Comes before the erase because it reads the node. Only this one node is removed, whereas the
    // delete route takes everything below it too.
    note(word, container_id, c.nodes.at(id), "deleted");
    c.nodes.erase(id);
    c.deleted.insert(id);
    ++c.changes;
}

void StorageEndpoints::restore_node(const std::string& word, const std::string& container_id, const StorageNode& node) {
    auto& c = container(word, container_id);
    // resolve looks at deleted before it looks at nodes, so an id left there would go on answering
    // 410.
    c.deleted.erase(node.id);
    // The node goes back exactly as given, version included; only the container's counter moves.
    c.nodes[node.id] = node;
    ++c.changes;
    note(word, container_id, node, "restored");
}

// Registers the same actions for both kinds of container and returns the state they share. The
// handlers own the routes object, which in turn owns the state, so both outlast this call.
std::shared_ptr<StorageEndpoints> install_storage_handlers(FakeService& service) {
    auto s = std::make_shared<StorageEndpoints>();
    auto routes = std::make_shared<StorageRoutes>(s);
    for (const std::string word : kWords) {
        // The first placeholder is the container id and the second the node id, in the order
        // resolve reads them.
        const std::string base = "v1.0/" + word + "/{}/storage/{}/";
        auto add = [&](const char* method, const std::string& action, auto member) {
            // Captures word and member by value, because the handler runs long after this loop's
            // variables are gone.
            service.route(method, base + action, [routes, word, member](const FakeRequest& req, FakeAccount& account) {
                return member(*routes, req, account, word);
            });
        };
        add("GET", "list", [](StorageRoutes& r, auto& q, auto& a, auto& w) { return r.list(q, a, w); });
        add("GET", "details/", [](StorageRoutes& r, auto& q, auto& a, auto& w) { return r.details(q, a, w); });
        add("GET", "read", [](StorageRoutes& r, auto& q, auto& a, auto& w) { return r.read(q, a, w); });
        // The trailing slash tells two actions apart: "update" renames, while "update/" further
        // down replaces a file's content.
        add("POST", "update", [](StorageRoutes& r, auto& q, auto& a, auto& w) { return r.rename(q, a, w, false); });
        add("POST", "move", [](StorageRoutes& r, auto& q, auto& a, auto& w) { return r.move(q, a, w); });
        add("POST", "addfile/", [](StorageRoutes& r, auto& q, auto& a, auto& w) { return r.addfile(q, a, w); });
        add("POST", "update/", [](StorageRoutes& r, auto& q, auto& a, auto& w) { return r.replace(q, a, w); });
        add("POST", "createfolder", [](StorageRoutes& r, auto& q, auto& a, auto& w) { return r.createfolder(q, a, w); });
        add("DELETE", "delete", [](StorageRoutes& r, auto& q, auto& a, auto& w) { return r.remove(q, a, w); });
        add("POST", "transfer", [](StorageRoutes& r, auto& q, auto& a, auto& w) { return r.transfer(q, a, w); });
        // Only workspaces get the endpoint that renames notes; shares have no such route.
        if (word == "workspace")
            add("POST", "updatenote", [](StorageRoutes& r, auto& q, auto& a, auto& w) { return r.rename(q, a, w, true); });
    }
    return s;
}

}  // namespace quilta::fake
