// The release host of the fake service: update manifests per channel ("desktop/linux-x86_64.json",
// "desktop/beta/...", "desktop/alpha/...") and the packages they name ("packages/<name>"), plus
// what tests need to make packages: a .tar.gz writer and a minisign signing key.
//
// A manifest not set is answered 404; `set_no_update` answers 204. Faults on a path go through the
// service's scripts (`FakeReleaseHost::manifest_path`, `package_path`).
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fake_service/fake_service.hpp"

namespace quilta::fake {

std::string base64(std::string_view bytes);

// One entry of a package archive, written in the order given.
struct PackageEntry {
    enum class Kind { File, Folder, Symlink, HardLink, Fifo };
    Kind kind = Kind::File;
    std::string name;  // as the archive carries it
    std::string content;
    std::uint64_t generated_size = 0;  // when set, the content is this many pseudo-random bytes
    unsigned mode = 0644;
    std::string target;  // of a link
};

// The entries of a well-formed package: "quilta-desktop/" with the program `program`, the two
// stubs, an icon and the install.json {"product", "version", "target", "arch"}.
std::vector<PackageEntry> package_entries(const std::string& version, const std::string& program = "#!/bin/sh\nexit 0\n",
                                          const std::string& arch = "x86_64");

std::string make_tar_gz(const std::vector<PackageEntry>& entries);
void write_tar_gz_file(const std::string& path, const std::vector<PackageEntry>& entries);

// A signing key made for the test, writing minisign files the way the release tooling does.
class TestSigner {
public:
    explicit TestSigner(std::string key_id);  // 8 bytes

    // The public key as the updater's setting carries it: Base64 of the key file.
    std::string public_key_setting() const;
    // The .minisig text. `alg` "ED" signs the BLAKE2b-512 digest of the package, "Ed" the bytes.
    std::string signature(std::string_view package, std::string alg = "ED", std::string comment = "timestamp:1 file:pkg") const;
    std::string signature_of_file(const std::string& path, std::string comment = "timestamp:1 file:pkg") const;

private:
    std::string sign(std::string_view message) const;
    std::string signature_of_digest(std::string_view digest, const std::string& comment) const;
    std::string id_;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

class FakeReleaseHost {
public:
    explicit FakeReleaseHost(FakeService& service);

    // The stable endpoint as the updater's setting holds it.
    std::string endpoint() const;
    static std::string manifest_path(const std::string& channel);  // "stable", "beta" or "alpha"
    static std::string package_path(const std::string& name);

    // Serves the package; returns its URL.
    std::string add_package(const std::string& name, std::string bytes);
    std::string add_package_file(const std::string& name, const std::string& file);

    void set_manifest(const std::string& channel, Json manifest);
    void set_no_update(const std::string& channel);

    // A manifest offering `version` for linux-x86_64; `signature` is the .minisig text.
    static Json manifest(const std::string& version, const std::string& url, const std::string& signature,
                         std::optional<std::string> notes = std::nullopt, std::optional<std::string> pub_date = std::nullopt);

    struct State;

private:
    std::string base_url_;
    std::shared_ptr<State> state_;  // shared with the routes, which outlive this object
};

}  // namespace quilta::fake
