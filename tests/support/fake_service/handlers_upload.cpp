/*
 * Answers the upload routes of the fake service: create opens a session, chunk stores one piece of
 * it as a file in a temporary directory, complete joins the pieces, and details lists the sizes
 * stored so far. The routes share one UploadEndpoints, guarded by its mutex, where tests set
 * holds, refusals and expiries and read back counters and the chunk log. A session must be created
 * before its chunks, and complete accepts it when orders run from 1 without a gap and the joined
 * bytes match the size and hash given at creation. on_completed then hands the result on, for
 * instance to the storage endpoints.
 */
#include "tests/support/fake_service/handlers_upload.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <openssl/evp.h>

#include "tests/support/fake_service/fake_service.hpp"
#include "tests/support/fake_service/handlers_account.hpp"
#include "tests/support/fake_service/handlers_storage.hpp"

namespace quilta::fake {
namespace {

namespace fs = std::filesystem;

// Lowercase, high half of the byte first: 0xAF gives "af". Hash checks compare this text directly,
// so a client hash in uppercase does not match.
std::string hex(const unsigned char* d, unsigned n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += digits[d[i] >> 4];
        out += digits[d[i] & 15];
    }
    return out;
}

FakeResponse bad(std::string text) { return FakeResponse::error(400, 1, std::move(text)); }

// At most 19 digits are read, since the largest such number, 9999999999999999999, still fits 64
// bits and stoull cannot overflow. Signs, spaces and an empty text give none; leading zeros pass,
// so "007" is 7.
std::optional<std::uint64_t> decimal(std::string_view text) {
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return std::stoull(std::string(text));
}

class UploadRoutes {
public:
    explicit UploadRoutes(std::shared_ptr<UploadEndpoints> s) : s_(std::move(s)) {}

    FakeResponse create(const FakeRequest& req, const FakeAccount& account) {
        if (auto no = reject_token(req, account)) return *no;
        if (req.header("content-type") != "application/x-www-form-urlencoded") return bad("Expected a form");
        const auto form = req.form();
        // A field given twice counts as missing, so an ambiguous form is refused instead of one
        // value being picked.
        auto one = [&](const char* k) -> std::optional<std::string> {
            if (form.count(k) != 1) return std::nullopt;
            return form.find(k)->second;
        };
        auto size = one("size");
        auto name = one("name"), hash = one("hash"), algo = one("hash_algo");
        if (!size || !decimal(*size) || !name || !hash || !algo) return bad("Missing upload fields");
        std::lock_guard lock(s_->mutex);
        FakeUploadSession session;
        // Ids queued by a test go first, in queue order. The counter used otherwise is shared with
        // the chunk file names in take_chunk, so session numbers may skip: after "us-5" a chunk
        // may take 6 and the next session is "us-7".
        if (!s_->next_session_ids.empty()) {
            session.id = s_->next_session_ids.front();
            s_->next_session_ids.pop_front();
        } else {
            session.id = "us-" + std::to_string(s_->next_id++);
        }
        session.size = *decimal(*size);
        session.name = *name;
        session.hash = *hash;
        session.hash_algo = *algo;
        session.org = one("org");
        // Copied before the session is moved into the map, because the answer still needs it. An
        // id that is already in the map has its session replaced.
        const std::string id = session.id;
        s_->sessions[id] = std::move(session);
        return FakeResponse::ok({{"id", id}});
    }

    // Wraps take_chunk with the bookkeeping: numbers the request, holds it if a test asked for
    // that, and logs the outcome. Refused requests are counted and logged too. Log entries stand
    // in the order requests finish, which can differ from the order they arrived.
    FakeResponse chunk(const FakeRequest& req, const FakeAccount& account) {
        ChunkRequestLog entry;
        entry.session_id = req.params.at(0);
        entry.content_type = req.header("content-type").value_or("");
        entry.content_length = req.header("content-length");
        std::uint64_t nth = 0;
        {
            std::unique_lock lock(s_->mutex);
            nth = ++s_->chunk_requests;
            ++s_->in_flight;
            // Taken before the hold, so held requests count towards the peak.
            s_->high_water = std::max(s_->high_water, s_->in_flight);
            if (s_->hold_from && nth >= *s_->hold_from) {
                // The waiter remembers the generation it started in and leaves once
                // release_held_chunks moves it on. Other notifications on the same condition
                // variable do not let it through, nor does a hold set again right after the
                // release keep it. With hold_from 3, requests 3, 4 and later ones wait here.
                const auto gen = s_->release_generation;
                ++s_->held_now;
                s_->changed.notify_all();
                s_->changed.wait(lock, [&] { return s_->release_generation != gen; });
                --s_->held_now;
            }
        }
        // Called without the lock, because take_chunk locks the mutex itself and it is not
        // recursive. This also lets parsing and hashing of several chunks overlap.
        FakeResponse answer = take_chunk(req, account, nth, entry);
        std::lock_guard lock(s_->mutex);
        --s_->in_flight;
        entry.status = answer.status;
        s_->chunk_log.push_back(std::move(entry));
        s_->changed.notify_all();
        return answer;
    }

    FakeResponse complete(const FakeRequest& req, const FakeAccount& account) {
        if (auto no = reject_token(req, account)) return *no;
        std::unique_lock lock(s_->mutex);
        ++s_->complete_requests;
        if (s_->hold_completes) {
            const auto gen = s_->release_generation;
            ++s_->held_completes_now;
            s_->changed.notify_all();
            s_->changed.wait(lock, [&] { return s_->release_generation != gen; });
            --s_->held_completes_now;
            s_->changed.notify_all();
        }
        // Looked up after the wait, not before: the wait gives up the lock, and the session may
        // have expired meanwhile.
        auto* session = find(req.params.at(0));
        if (!session) return missing(req.params.at(0));
        // A repeated complete gets the same answer without joining again or calling on_completed a
        // second time. The chunk files are gone by then.
        if (session->completed) return FakeResponse::ok({{"id", session->id}});
        const fs::path out = s_->dir / (session->id.size() < 100 ? sanitize(session->id) + ".assembled" : "long.assembled");
        std::ofstream file(out, std::ios::binary | std::ios::trunc);
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_DigestInit_ex(ctx.get(), EVP_sha384(), nullptr);
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx256(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_DigestInit_ex(ctx256.get(), EVP_sha256(), nullptr);
        std::uint64_t total = 0;
        std::int32_t expect = 1;
        std::vector<char> buffer(1 << 20);
        for (const auto& [order, c] : session->chunks) {
            // Relies on chunks being visited in ascending order. With orders 1, 2 and 4, expect is
            // 3 when 4 comes up; the increment makes it 4, so the message subtracts one and names
            // chunk 3. A session without chunks passes the loop and is judged as empty content.
            if (order != expect++) return bad("Missing chunk " + std::to_string(expect - 1));
            std::ifstream in(c.file, std::ios::binary);
            // The last read of a chunk usually falls short and ends the loop, yet gcount still
            // tells how many bytes it brought, so they are hashed and written before the loop
            // stops.
            while (in) {
                in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                const auto got = static_cast<std::size_t>(in.gcount());
                EVP_DigestUpdate(ctx.get(), buffer.data(), got);
                EVP_DigestUpdate(ctx256.get(), buffer.data(), got);
                file.write(buffer.data(), static_cast<std::streamsize>(got));
                total += got;
            }
        }
        // Flushes the joined content to disk before on_completed, which may open the file by its
        // path.
        file.close();
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        EVP_DigestFinal_ex(ctx.get(), d, &n);
        const std::string digest = hex(d, n);
        EVP_DigestFinal_ex(ctx256.get(), d, &n);
        const std::string digest256 = hex(d, n);
        // Failing here or at the hash leaves the session open with its chunk files, so a client
        // can send a chunk again and retry complete.
        if (total != session->size) return bad("Assembled size differs from the session's");
        if (digest != session->hash) return bad("Assembled hash differs from the session's");
        session->completed = true;
        session->assembled = out;
        session->assembled_size = total;
        session->assembled_sha384 = digest;
        session->assembled_sha256 = digest256;
        // Deletes the files but keeps the chunk entries, so details still reports the sizes after
        // completion.
        for (auto& [order, c] : session->chunks) fs::remove(c.file);
        // Runs with the upload mutex held, so the callback must not lock it again. A callback that
        // locks the storage mutex fixes the order as upload first, then storage.
        if (s_->on_completed) s_->on_completed(*session);
        return FakeResponse::ok({{"id", session->id}});
    }

    // Chunk orders become text keys because JSON object keys are strings: chunk 2 of 10 bytes is
    // listed as "2": 10.
    FakeResponse details(const FakeRequest& req, const FakeAccount& account) {
        if (auto no = reject_token(req, account)) return *no;
        std::lock_guard lock(s_->mutex);
        auto* session = find(req.params.at(0));
        if (!session) return missing(req.params.at(0));
        nlohmann::json chunks = nlohmann::json::object();
        for (const auto& [order, c] : session->chunks) chunks[std::to_string(order)] = c.size;
        return FakeResponse::ok({{"session", {{"id", session->id}, {"chunks", chunks}}}});
    }

private:
    std::shared_ptr<UploadEndpoints> s_;

    // Keeps a session id to one path component: "a/b" becomes "a_b", so the joined file stays
    // directly in the directory.
    static std::string sanitize(const std::string& id) {
        std::string out;
        for (char c : id) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return out;
    }

    // Under the lock: the session, or none when unknown or expired.
    FakeUploadSession* find(const std::string& id) {
        if (s_->expire_all || s_->expired.count(id)) return nullptr;
        auto it = s_->sessions.find(id);
        return it == s_->sessions.end() ? nullptr : &it->second;
    }
    // For use after find gave none. Expired and unknown sessions share the code 10507 and differ
    // in status, 400 against 404; under expire_all even an id never created is answered as
    // expired.
    FakeResponse missing(const std::string& id) {
        if (s_->expire_all || s_->expired.count(id) || s_->sessions.count(id))
            return FakeResponse::error(400, 10507, "Upload session expired");
        return FakeResponse::error(404, 10507, "Upload session not found");
    }

    // Checks run from token and forced refusal through the form's exact layout to the chunk's own
    // values, and the session is looked up last. The entry is filled along the way, so a request
    // refused early leaves its later log fields unset.
    FakeResponse take_chunk(const FakeRequest& req, const FakeAccount& account, std::uint64_t nth, ChunkRequestLog& entry) {
        if (auto no = reject_token(req, account)) return *no;
        {
            std::lock_guard lock(s_->mutex);
            // With nth 3, the third chunk request is refused, and with every_from_nth the later
            // ones as well. Requests are counted across sessions, including those with a rejected
            // token.
            if (const auto& r = s_->refuse; r && (nth == r->nth || (r->every_from_nth && nth >= r->nth)))
                return FakeResponse::error(r->status, r->code, r->text);
        }
        const std::string prefix = "multipart/form-data; boundary=";
        if (!entry.content_type.starts_with(prefix)) return bad("Expected multipart/form-data");
        const std::string boundary = entry.content_type.substr(prefix.size());
        const auto& parts = req.parts;
        static const char* names[] = {"size", "hash", "hash_algo", "order", "chunk"};
        if (parts.size() != 5) return bad("Expected five parts");
        for (int k = 0; k < 5; ++k)
            if (parts[k].name != names[k]) return bad(std::string("Part ") + std::to_string(k + 1) + " is not " + names[k]);
        for (int k = 0; k < 4; ++k)
            if (!parts[k].filename.empty() || !parts[k].content_type.empty()) return bad("A text part with file headers");
        if (parts[4].filename != "chunk" || parts[4].content_type != "application/octet-stream")
            return bad("Malformed chunk part");
        // The length the exact layout gives: per part boundary + headers + content + 10, then the
        // closing line; a body in any other layout has another length.
        std::uint64_t expected = boundary.size() + 6;
        for (const auto& p : parts) {
            const std::size_t headers = p.filename.empty()
                ? std::string("Content-Disposition: form-data; name=\"\"").size() + p.name.size()
                : std::string("Content-Disposition: form-data; name=\"\"; filename=\"\"\r\nContent-Type: ").size() +
                      p.name.size() + p.filename.size() + p.content_type.size();
            // The 10 is two dashes and a line end around the boundary, two line ends after the
            // headers and one after the content; the closing line's 6 is four dashes and a line
            // end. A "size" part holding "5" with a 10-character boundary takes 10 + 43 + 1 + 10 =
            // 64 bytes.
            expected += boundary.size() + headers + p.content.size() + 10;
        }
        if (entry.content_length != std::to_string(expected)) return bad("Content-Length differs from the form's layout");
        entry.body_length = expected;
        const auto size = decimal(parts[0].content);
        const auto order = decimal(parts[3].content);
        const std::string_view bytes = parts[4].content;
        // Hash and order are recorded before they are judged, so the log also shows what a refused
        // chunk carried. An order that is no number is logged as 0.
        entry.body_sha384 = sha384_of(bytes);
        entry.order = order ? static_cast<std::int32_t>(*order) : 0;
        if (!size || *size != bytes.size()) return bad("Chunk size differs from its bytes");
        if (parts[2].content != "sha384") return bad("Unknown hash_algo");
        if (parts[1].content != entry.body_sha384) return bad("Chunk hash differs from its bytes");
        // Orders start at 1, as complete expects, and must fit the signed 32-bit key.
        if (!order || *order == 0 || *order > 2147483647) return bad("Bad chunk order");

        std::lock_guard lock(s_->mutex);
        auto* session = find(req.params.at(0));
        if (!session) return missing(req.params.at(0));
        if (session->completed) return bad("Upload session already completed");
        const fs::path file = s_->dir / ("chunk-" + std::to_string(s_->next_id++));
        std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // A chunk sent again under the same order replaces the earlier one, whose file is removed
        // first. A slot just made by the lookup has no file yet. Each upload writes under a fresh
        // name, so old and new never share a file.
        auto& slot = session->chunks[entry.order];
        if (!slot.file.empty()) fs::remove(slot.file);
        slot = UploadedChunk{bytes.size(), entry.body_sha384, file};
        return FakeResponse::ok();
    }
};

}  // namespace

UploadEndpoints::UploadEndpoints() {
    // mkdtemp writes the chosen letters over the X's, so it needs a writable string of its own.
    std::string tmpl = (fs::temp_directory_path() / "quilta-fake-upload-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
}

UploadEndpoints::~UploadEndpoints() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// Lets go both held chunks and held completes, and clears the holds so that later requests pass. A
// test that wants another hold must set it again.
void UploadEndpoints::release_held_chunks() {
    std::lock_guard lock(mutex);
    ++release_generation;
    hold_from.reset();
    hold_completes = false;
    changed.notify_all();
}

// Blocks, without a time limit, until n chunk requests wait at once; held completes are not
// counted. Calling it before release_held_chunks makes sure the requests have really arrived.
void UploadEndpoints::wait_held(std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return held_now >= n; });
}

// Counts log entries from index `from` on that repeat a chunk in `held`. With orders 1 and 2 held
// and a log of 1, 2, 3, 2 read from index 2, the result is 1. It takes no lock, so the caller must
// see that no chunk request is adding to the log.
std::size_t UploadEndpoints::sent_again(const std::map<std::string, std::set<std::int32_t>>& held,
                                        std::size_t from) const {
    std::size_t again = 0;
    for (std::size_t i = from; i < chunk_log.size(); ++i) {
        auto it = held.find(chunk_log[i].session_id);
        if (it != held.end() && it->second.count(chunk_log[i].order)) ++again;
    }
    return again;
}

namespace {
std::string digest_of(std::string_view data, const EVP_MD* md) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, md, nullptr);
    return hex(d, n);
}
}  // namespace

std::string sha384_of(std::string_view data) { return digest_of(data, EVP_sha384()); }
std::string sha256_of(std::string_view data) { return digest_of(data, EVP_sha256()); }

// Reads in pieces of 1 MiB, so large files need little memory. A file that cannot be opened gives
// the hash of empty content, not an error.
std::string file_sha384(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha384(), nullptr);
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx.get(), d, &n);
    return hex(d, n);
}

void place_completed_uploads_in(UploadEndpoints& uploads, std::shared_ptr<StorageEndpoints> storage) {
    // Keeps the storage endpoints alive as long as the callback, and replaces any callback set
    // before. The content is read before the storage mutex is taken, then stored under the session
    // id, which the storage routes know as the upload id.
    uploads.on_completed = [s = std::move(storage)](const FakeUploadSession& session) {
        std::ifstream in(session.assembled, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        std::lock_guard lock(s->mutex);
        s->uploads[session.id] = bytes.str();
    };
}

std::shared_ptr<UploadEndpoints> install_upload_handlers(FakeService& service) {
    auto s = std::make_shared<UploadEndpoints>();
    // The route callbacks share ownership of this object, and through it of the state, so both
    // outlive this function even if the caller drops the returned pointer.
    auto routes = std::make_shared<UploadRoutes>(s);
    service.route("POST", "v1.0/upload", [routes](const FakeRequest& q, FakeAccount& a) { return routes->create(q, a); });
    const RouteOptions chunk_options{.encoded_segments = true, .concurrent = true, .log_body_length_only = true};
    service.route("POST", "v1.0/upload/{}/chunk/", [routes](const FakeRequest& q, FakeAccount& a) { return routes->chunk(q, a); },
                  chunk_options);
    service.route("POST", "v1.0/upload/{}/complete/", [routes](const FakeRequest& q, FakeAccount& a) { return routes->complete(q, a); },
                  {.encoded_segments = true});
    service.route("GET", "v1.0/upload/{}/details/", [routes](const FakeRequest& q, FakeAccount& a) { return routes->details(q, a); },
                  {.encoded_segments = true});
    return s;
}

}  // namespace quilta::fake
