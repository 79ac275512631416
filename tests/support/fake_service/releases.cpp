/*
 * Builds .tar.gz packages, signs them in the minisign format and serves them, with the manifests
 * that name them, through routes of the fake service. Both package writers share one archive
 * routine and differ just in the sink that takes its output. The signer reduces a package held in
 * memory or on disk to a digest and signs that, or signs the bytes directly. The release host
 * keeps manifests by request path and packages by name in one mutex-guarded state shared with its
 * route handlers, so a later change shows in the next request.
 */
#include "tests/support/fake_service/releases.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>

namespace quilta::fake {
namespace {

constexpr std::string_view kPlatform = "linux-x86_64";

using Sink = std::function<void(const void*, std::size_t)>;

// Pseudo-random bytes that gzip cannot shrink, the same for the same seed.
class Noise {
public:
    // The generator maps a zero state to zero for good, so the low bit is forced on. Seeds 4 and 5
    // therefore give the same bytes.
    explicit Noise(std::uint64_t seed) : state_(seed | 1) {}
    // The state carries over between calls, so successive chunks differ. The last step copies what
    // is left: n = 10 writes 8 bytes, then 2.
    void fill(char* out, std::size_t n) {
        for (std::size_t i = 0; i < n; i += 8) {
            state_ ^= state_ << 13;
            state_ ^= state_ >> 7;
            state_ ^= state_ << 17;
            std::memcpy(out + i, &state_, std::min<std::size_t>(8, n - i));
        }
    }

private:
    std::uint64_t state_;
};

// Streams the entries through tar and gzip into the sink. The sink is a by-value parameter because
// libarchive keeps its address until the archive is closed; a failed open or header throws.
void write_archive(const std::vector<PackageEntry>& entries, Sink sink) {
    std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
    archive_write_add_filter_gzip(a.get());
    archive_write_set_format_pax_restricted(a.get());
    // One byte here means the last block is not padded, so no filler follows the gzip stream.
    archive_write_set_bytes_in_last_block(a.get(), 1);
    auto on_write = +[](archive*, void* user, const void* buffer, size_t length) -> la_ssize_t {
        (*static_cast<Sink*>(user))(buffer, length);
        // Reporting the full length tells libarchive the whole buffer was taken; a smaller count
        // would make it offer the rest again.
        return static_cast<la_ssize_t>(length);
    };
    if (archive_write_open(a.get(), &sink, nullptr, on_write, nullptr) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(a.get()));
    for (const auto& e : entries) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(entry.get(), e.name.c_str());
        archive_entry_set_perm(entry.get(), e.mode);
        // A fixed time keeps the entry headers independent of the clock.
        archive_entry_set_mtime(entry.get(), 1'700'000'000, 0);
        // A nonzero generated_size wins over content; with 0 and content "abc" the size is 3.
        const std::uint64_t size = e.generated_size ? e.generated_size : e.content.size();
        switch (e.kind) {
            case PackageEntry::Kind::File:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                // The tar header precedes the data and holds its length, so the size must be known
                // before the header is written.
                archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
                break;
            case PackageEntry::Kind::Folder: archive_entry_set_filetype(entry.get(), AE_IFDIR); break;
            case PackageEntry::Kind::Symlink:
                archive_entry_set_filetype(entry.get(), AE_IFLNK);
                archive_entry_set_symlink(entry.get(), e.target.c_str());
                break;
            case PackageEntry::Kind::HardLink:
                // A hard link is a regular-file entry whose link target is set; it carries no data
                // of its own here.
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_hardlink(entry.get(), e.target.c_str());
                break;
            case PackageEntry::Kind::Fifo: archive_entry_set_filetype(entry.get(), AE_IFIFO); break;
        }
        if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a.get()));
        // The other kinds end with their header, so their content and generated_size are ignored.
        if (e.kind != PackageEntry::Kind::File) continue;
        if (!e.generated_size) {
            archive_write_data(a.get(), e.content.data(), e.content.size());
            continue;
        }
        // Seeding from the name gives an entry the same bytes wherever it stands in the archive,
        // within one run of the program.
        Noise noise(std::hash<std::string>{}(e.name));
        std::string chunk(1 << 20, '\0');
        // Generated data goes out in pieces of at most 1 MiB, so memory use does not grow with the
        // size: 2.5 MiB is written as 1, 1 and 0.5 MiB.
        for (std::uint64_t left = size; left > 0;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
            noise.fill(chunk.data(), n);
            archive_write_data(a.get(), chunk.data(), n);
            left -= n;
        }
    }
    // Closing pushes the tar end marker and the gzip trailer through the sink, so it must come
    // before the caller uses the output.
    archive_write_close(a.get());
}

// Returns the 64 raw digest bytes, not hex, as the signer signs them directly.
std::string blake2b512(std::string_view data) {
    unsigned char d[64];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, EVP_blake2b512(), nullptr);
    return std::string(reinterpret_cast<char*>(d), n);
}

}  // namespace

std::string base64(std::string_view bytes) {
    // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
    // appends. Four bytes need 4 * 2 + 1 = 9; the call returns 8 and the resize drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// `program` is the executable's content, not a path. Folders come before the files inside them.
// The icon is built with an explicit length because its bytes include zeros, where a plain literal
// would end.
std::vector<PackageEntry> package_entries(const std::string& version, const std::string& program, const std::string& arch) {
    using K = PackageEntry::Kind;
    const Json install = {{"product", "quilta-desktop"}, {"version", version}, {"target", "linux"}, {"arch", arch}};
    return {
        {K::Folder, "quilta-desktop/", "", 0, 0755, ""},
        {K::File, "quilta-desktop/quilta_desktop", program, 0, 0755, ""},
        {K::File, "quilta-desktop/extension_stub", "#!/bin/sh\nexit 1\n", 0, 0755, ""},
        {K::File, "quilta-desktop/ui_extension_stub", "#!/bin/sh\nexit 1\n", 0, 0755, ""},
        {K::Folder, "quilta-desktop/icons/", "", 0, 0755, ""},
        {K::Folder, "quilta-desktop/icons/folders/", "", 0, 0755, ""},
        {K::File, "quilta-desktop/icons/folders/quilta.ico", std::string("\0\0\1\0", 4), 0, 0644, ""},
        {K::File, "quilta-desktop/install.json", install.dump(), 0, 0644, ""},
    };
}

std::string make_tar_gz(const std::vector<PackageEntry>& entries) {
    std::string out;
    write_archive(entries, [&](const void* data, std::size_t n) { out.append(static_cast<const char*>(data), n); });
    return out;
}

void write_tar_gz_file(const std::string& path, const std::vector<PackageEntry>& entries) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    write_archive(entries, [&](const void* data, std::size_t n) { file.write(static_cast<const char*>(data), static_cast<std::streamsize>(n)); });
    // Stream errors stick, so this check after the writing also catches a failed open.
    if (!file) throw std::runtime_error("cannot write " + path);
}

// Generates a fresh key pair per signer, so two signers with the same id still do not verify each
// other's signatures.
TestSigner::TestSigner(std::string key_id)
    : id_(std::move(key_id)), key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}

std::string TestSigner::public_key_setting() const {
    unsigned char pk[32];
    size_t len = sizeof pk;
    EVP_PKEY_get_raw_public_key(key_.get(), pk, &len);
    // Two bytes of tag, 8 of id and 32 of key make 42 bytes, or 56 Base64 characters. The key
    // file's text around them is then encoded once more as a whole.
    std::string raw = "Ed" + id_ + std::string(reinterpret_cast<char*>(pk), len);
    return base64("untrusted comment: minisign public key 0\n" + base64(raw) + "\n");
}

std::string TestSigner::signature(std::string_view package, std::string alg, std::string comment) const {
    // Only "ED" takes the digest path. Another value is written into the signature as given and
    // the package bytes are signed, which lets a test produce an unknown algorithm tag.
    if (alg == "ED") return signature_of_digest(blake2b512(package), comment);
    auto sig = sign(package);
    return "untrusted comment: signature from minisign secret key\n" + base64(alg + id_ + sig) + "\ntrusted comment: " + comment +
           "\n" + base64(sign(sig + comment)) + "\n";
}

// Gives the "ED" form of signature() without loading the file into memory.
std::string TestSigner::signature_of_file(const std::string& path, std::string comment) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr);
    std::ifstream in(path, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    // The last, short read sets the fail state but still delivers bytes, hence the gcount() test.
    // For 1.5 MiB the second read fails with 0.5 MiB to hash, and the third yields 0 and ends the
    // loop.
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0)
        EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<std::size_t>(in.gcount()));
    unsigned char d[64];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx.get(), d, &n);
    return signature_of_digest(std::string(reinterpret_cast<char*>(d), n), comment);
}

// The second signature covers the first one's 64 bytes followed by the trusted comment, so
// changing the comment alone breaks verification.
std::string TestSigner::signature_of_digest(std::string_view digest, const std::string& comment) const {
    auto sig = sign(digest);
    return "untrusted comment: signature from minisign secret key\n" + base64("ED" + id_ + sig) + "\ntrusted comment: " + comment +
           "\n" + base64(sign(sig + comment)) + "\n";
}

std::string TestSigner::sign(std::string_view m) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 hashes internally, so no digest type is given and the message is signed in one call
    // rather than in updates.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(m.data()), m.size());
    return std::string(reinterpret_cast<char*>(sig), len);
}

struct FakeReleaseHost::State {
    struct Package {
        std::string bytes, file;
    };
    std::mutex mutex;
    std::map<std::string, std::optional<Json>> manifests;  // by path; none: 204
    std::map<std::string, Package> packages;               // by name
};

FakeReleaseHost::FakeReleaseHost(FakeService& service) : base_url_(service.base_url()), state_(std::make_shared<State>()) {
    auto manifest_route = [state = state_](const FakeRequest& req, FakeAccount&) {
        std::lock_guard lock(state->mutex);
        // Looks up the whole request path, so the keys must be spelled as manifest_path() builds
        // them. A missing key gives 404, a key holding an empty optional 204.
        auto it = state->manifests.find(req.path);
        if (it == state->manifests.end()) return FakeResponse::json(404, Json{{"error", "no manifest"}});
        if (!it->second) return FakeResponse{204, {}, "", "application/json", ""};
        return FakeResponse::json(200, *it->second);
    };
    // The stable manifest has one segment after "desktop/", the other channels two, so the same
    // handler is registered for both patterns.
    service.route("GET", "desktop/{}", manifest_route);
    service.route("GET", "desktop/{}/{}", manifest_route);
    service.route("GET", "packages/{}", [state = state_](const FakeRequest& req, FakeAccount&) {
        std::lock_guard lock(state->mutex);
        auto it = state->packages.find(req.params.at(0));
        if (it == state->packages.end()) return FakeResponse::json(404, Json{{"error", "no package"}});
        // One of the two sources is left empty: add_package() stores no file path,
        // add_package_file() no bytes.
        FakeResponse r{200, {}, it->second.bytes, "application/gzip", it->second.file};
        return r;
    });
}

// The path is appended without a separator, so the base URL has to end in a slash. The double
// braces are literal placeholders; linux and x86_64 in them give the stable manifest's path.
std::string FakeReleaseHost::endpoint() const { return base_url_ + "desktop/{{target}}-{{arch}}.json"; }

// "stable" has no folder of its own; "beta" gives "desktop/beta/linux-x86_64.json".
std::string FakeReleaseHost::manifest_path(const std::string& channel) {
    return channel == "stable" ? "desktop/" + std::string(kPlatform) + ".json" : "desktop/" + channel + "/" + std::string(kPlatform) + ".json";
}

std::string FakeReleaseHost::package_path(const std::string& name) { return "packages/" + name; }

// Adding a name again replaces its package, whichever of the two add methods stored it.
std::string FakeReleaseHost::add_package(const std::string& name, std::string bytes) {
    std::lock_guard lock(state_->mutex);
    state_->packages[name] = State::Package{std::move(bytes), ""};
    return base_url_ + package_path(name);
}

std::string FakeReleaseHost::add_package_file(const std::string& name, const std::string& file) {
    std::lock_guard lock(state_->mutex);
    state_->packages[name] = State::Package{"", file};
    return base_url_ + package_path(name);
}

void FakeReleaseHost::set_manifest(const std::string& channel, Json manifest) {
    std::lock_guard lock(state_->mutex);
    state_->manifests[manifest_path(channel)] = std::move(manifest);
}

// Stores an empty optional instead of erasing the key, which would turn the answer into 404. A
// later set_manifest() replaces it.
void FakeReleaseHost::set_no_update(const std::string& channel) {
    std::lock_guard lock(state_->mutex);
    state_->manifests[manifest_path(channel)] = std::nullopt;
}

Json FakeReleaseHost::manifest(const std::string& version, const std::string& url, const std::string& signature,
                               std::optional<std::string> notes, std::optional<std::string> pub_date) {
    // The signature is Base64-encoded here, so callers pass the text as signature() returns it.
    Json m = {{"version", version}, {"platforms", {{std::string(kPlatform), {{"url", url}, {"signature", base64(signature)}}}}}};
    if (notes) m["notes"] = *notes;
    if (pub_date) m["pub_date"] = *pub_date;
    // Other platforms' entries are none of this client's business.
    m["platforms"]["windows-x86_64"] = {{"url", "https://example.invalid/setup.exe"}};
    return m;
}

}  // namespace quilta::fake
