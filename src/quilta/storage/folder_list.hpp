// Listing every child of one folder page by page: failed pages are retried from the same cursor
// within a time budget, a breaker shared by the whole walk stops all its listings after a run of
// failures, and an invalidated cursor restarts the listing (twice at most).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/record.hpp"
#include "quilta/api/error.hpp"
#include "quilta/storage/operations.hpp"
#include "runtime/runtime.hpp"

namespace quilta::storage {

struct ListingBreaker {
    explicit ListingBreaker(std::uint32_t threshold = 12) : threshold(threshold) {}
    std::atomic<std::uint32_t> failures{0};
    const std::uint32_t threshold;
    std::atomic<bool> tripped{false};
};

struct ListedFile {
    std::string id;
    std::string name;
    std::string version;
    std::string created;
    std::string modified;
    bool restricted = false;
    bool dmca = false;
    bool locked = false;
    std::optional<json::Json> lock_info;
    std::int64_t size = 0;
    std::string hash;
    std::string hash_algo;
    std::string mimetype;
    std::string mimecategory;
    std::optional<json::Json> metadata;
    bool is_note = false;
};

struct ListedFolder {
    std::string id;
    std::string name;
    std::string version;
    std::string created;
    std::string modified;
    bool restricted = false;
    bool dmca = false;
    bool locked = false;
    std::optional<json::Json> lock_info;
    std::optional<bool> is_share_root;
    std::optional<std::string> share_id;
};

struct FolderListing {
    std::vector<ListedFile> files;  // files, then notes
    std::vector<ListedFolder> folders;
};

struct FolderListError {
    struct AuthExpired {};
    struct Api {
        std::string text;
    };
    struct Other {
        std::string message;
        std::optional<std::string> cause;
    };
    std::variant<api::BillingError, AuthExpired, Api, Other> value;

    std::string text() const;
};

rt::Task<tl::expected<FolderListing, FolderListError>> folder_list(ContainerRef container, std::string access_token,
                                                                   std::string folder_id, ListingBreaker& breaker);

}  // namespace quilta::storage
