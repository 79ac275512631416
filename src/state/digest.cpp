/*
 * Computes digests through OpenSSL's EVP interface and renders them as lowercase hex. A name picks
 * one of four algorithms, a context is initialised for it, bytes are fed in piece by piece, and
 * finalising yields the text. The file version drives this from a read loop over a descriptor, and
 * the coroutine version runs that loop on the blocking pool.
 */
#include "state/digest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/ascii.hpp"
#include "runtime/blocking.hpp"

namespace quilta::state {
namespace {

const EVP_MD* digest_named(std::string_view name) {
    const auto lower = base::lower_ascii(name);
    if (lower == "md5") return EVP_md5();
    if (lower == "sha1") return EVP_sha1();
    if (lower == "sha256") return EVP_sha256();
    if (lower == "sha384") return EVP_sha384();
    return nullptr;
}

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Closes the descriptor on every way out of the scope, including the early error returns.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// ContentDigest holds this through a shared_ptr, so copies of a digest share one running state:
// bytes fed to one copy count for the others too.
struct ContentDigest::Context {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

std::optional<ContentDigest> ContentDigest::named(std::string_view algorithm) {
    const EVP_MD* md = digest_named(algorithm);
    if (!md) return std::nullopt;
    auto context = std::make_shared<Context>();
    if (!context->ctx || EVP_DigestInit_ex(context->ctx.get(), md, nullptr) != 1) return std::nullopt;
    return ContentDigest(std::move(context));
}

void ContentDigest::update(std::string_view bytes) { EVP_DigestUpdate(context_->ctx.get(), bytes.data(), bytes.size()); }

std::size_t ContentDigest::hex_length() const {
    // Two hex digits per digest byte: sha256 has 32 bytes and gives 64, md5 has 16 and gives 32.
    return 2 * static_cast<std::size_t>(EVP_MD_get_size(EVP_MD_CTX_get0_md(context_->ctx.get())));
}

std::string ContentDigest::hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out;
    unsigned int len = 0;
    EVP_DigestFinal_ex(context_->ctx.get(), out.data(), &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        // High half first, so the byte 0x3f becomes "3f".
        hex.push_back(kHex[out[i] >> 4]);
        hex.push_back(kHex[out[i] & 0xf]);
    }
    return hex;
}

tl::expected<std::string, std::string> hash_local_file(const std::filesystem::path& path, std::string_view algorithm) {
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return tl::unexpected("open: " + os_error(errno));
    // A directory opens read-only on Linux; reading it fails, which would be reported late and
    // as a read error. Report it as the open failure it is.
    struct stat st {};
    if (::fstat(file.fd, &st) == 0 && S_ISDIR(st.st_mode)) return tl::unexpected("open: " + os_error(EISDIR));

    // Checked apart from named(), which returns nothing both for an unknown name and when OpenSSL
    // cannot set up the digest. As the open comes first, a missing file is reported as such even
    // under an unknown algorithm.
    if (!digest_named(algorithm)) return tl::unexpected(fmt::format("unsupported hash algorithm: {}", algorithm));
    auto digest = ContentDigest::named(algorithm);
    if (!digest) return tl::unexpected(std::string("read: digest unavailable"));

    std::vector<char> buffer(65536);  // 64 KiB reads
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            // A signal interrupted the read before any data was transferred, so retrying loses no
            // bytes.
            if (errno == EINTR) continue;
            return tl::unexpected("read: " + os_error(errno));
        }
        // Only the n bytes just read are hashed; after a short read the rest of the buffer still
        // holds older data. An empty file never gets here and yields the digest of zero bytes.
        digest->update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    return digest->hex();
}

rt::Task<tl::expected<std::string, std::string>> hash_local_file_blocking(std::filesystem::path path, std::string algorithm) {
    // Named, not a temporary inside the co_await expression (g++ 12 would destroy it twice).
    auto job = [path = std::move(path), algorithm = std::move(algorithm)] { return hash_local_file(path, algorithm); };
    auto task = rt::run_blocking(std::move(job));
    co_return co_await std::move(task);
}

}  // namespace quilta::state
