// The local side of a history as a program sees it (see local_files.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/cloudfiles/harness.hpp"

namespace quilta::histories {

// The local side as a program sees it: the layer's own front, or the FUSE mount.
class LocalFiles {
public:
    virtual ~LocalFiles() = default;
    struct Stat {
        bool folder = false;
        std::uint64_t size = 0;
    };
    // The int results are errno values; 0 is success.
    virtual std::optional<Stat> stat(const std::filesystem::path& p) = 0;
    virtual std::optional<std::vector<std::string>> list(const std::filesystem::path& dir) = 0;
    virtual std::optional<std::string> read(const std::filesystem::path& p) = 0;
    virtual int create(const std::filesystem::path& p, const std::string& bytes) = 0;
    virtual int write(const std::filesystem::path& p, std::uint64_t offset, const std::string& bytes) = 0;
    virtual int replace_all(const std::filesystem::path& p, const std::string& bytes) = 0;  // open with O_TRUNC, write
    virtual int truncate(const std::filesystem::path& p, std::uint64_t size) = 0;
    virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    virtual int remove(const std::filesystem::path& p) = 0;  // a file or an empty folder
    virtual int mkdir(const std::filesystem::path& p) = 0;
    // A writer that keeps the file open across steps.
    virtual int open_writer(const std::filesystem::path& p) = 0;
    virtual int writer_write(const std::filesystem::path& p, std::uint64_t offset, const std::string& bytes) = 0;
    virtual int close_writer(const std::filesystem::path& p) = 0;
    virtual bool has_writer(const std::filesystem::path& p) const = 0;
};

std::unique_ptr<LocalFiles> harness_files(cf::HarnessFront& front);
std::unique_ptr<LocalFiles> mount_files();

}  // namespace quilta::histories
