// Storage endpoints of the fake service, for workspaces and shares alike ("v1.0/{word}/{id}/storage/
// {node}/{action}"): folder listing with cursors, node details, rename, move, note rename, addfile
// and update from an upload, createfolder, delete, transfer, and the read endpoint with Range.
//
// - Containers hold node trees; every container has the folder "root". Tests arrange them under
//   `mutex` (add_folder / add_file).
// - Listing pages are sorted by name; a cursor names the container's change count and an offset,
//   so a cursor taken before any change of the container is answered 175408, as is a cursor
//   that does not read back, or any cursor while `expire_cursors` is above 0 (counted down).
// - File content is `content` when set, else `size` bytes generated from the file id
//   (`generated_content`), so large files cost no memory; a read answers at most the range asked
//   for (206), or the whole file (200) without a range or with `ignore_range`. The HTTP server
//   under FakeService cuts every answer to the request's Range itself, which only works for a body
//   that holds the whole file; so the read route answers 307 with a one-time address on a small
//   server of this file (loopback, its own port) that sends the decided answer, content streamed.
// - Gone: an unknown node is answered 404, a deleted one 410. `errors` forces an answer on every
//   route that names the node or the container (by id): 401 with 10008/10011, 402 with
//   1688/1695/1696, 404 with 132102, or any status and code a test gives.
// - A token not accepted by the account (FakeAccount::accepts) is answered 401 with 10008.
#pragma once

#include <cstdint>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quilta::fake {

using Json = nlohmann::json;

struct ChangeFeed;

class FakeService;

struct StorageNode {
    std::string id;
    std::string type;  // "folder", "file" or "note"
    std::string name;
    std::string parent;  // "" for "root"
    std::uint64_t size = 0;
    std::string hash;
    std::optional<std::string> content;  // none: generated
    std::uint64_t version = 1;
    std::string created = "2026-01-01 00:00:00";  // as the service writes it
    // The rest of the listed record. A set `version_tag` is an opaque version as the service
    // gives one: the tag followed by the change count, so that a change still moves it.
    std::string modified = "2026-01-01 00:00:00";
    std::string version_tag;
    std::string mimetype = "application/octet-stream";
    std::string mimecategory = "binary";
    Json lock_info;  // null: not locked
    Json metadata;   // null: none
    std::optional<bool> is_share_root;  // folders only
    std::optional<std::string> share_id;
};

struct ForcedError {
    int status = 400;
    std::int64_t code = 0;
    std::string text = "Forced error";
    int times = -1;  // answers left; -1: every one
    int pass = 0;    // requests let through before the first forced answer
};

struct StorageContainer {
    std::map<std::string, StorageNode> nodes;  // by id; a direct edit of a node's parent bumps `changes`
    std::set<std::string> deleted;             // ids answered 410
    std::uint64_t changes = 0;                 // bumped by every change; cursors carry it

    // Ids whose parent is `parent` (maybe stale: check each node's parent), so a listing costs in
    // proportion to its page and not to the whole container.
    const std::vector<std::string>& child_ids(const std::string& parent);

private:
    std::map<std::string, std::vector<std::string>> children_;
    std::uint64_t indexed_changes_ = ~std::uint64_t{0};
    std::size_t indexed_count_ = 0;
};

// `size` bytes of file `file_id` from `offset`: the same bytes for every read of the same range.
std::string generated_content(std::string_view file_id, std::uint64_t offset, std::size_t length);
// The same bytes written into `out`, which holds at least `length`.
void generate_content_into(char* out, std::string_view file_id, std::uint64_t offset, std::size_t length);

class ContentServer;

struct StorageEndpoints {
    StorageEndpoints();
    ~StorageEndpoints();

    std::mutex mutex;
    std::map<std::string, StorageContainer> containers;  // key "workspace/W1" or "share/S1"
    std::map<std::string, ForcedError> errors;           // by node or container id
    std::map<std::string, std::string> uploads;          // upload id -> content, for addfile and update/
    // upload id -> the size its file is given where the content stands for larger bytes (a digest)
    std::map<std::string, std::uint64_t> upload_sizes;
    // upload id -> the SHA-256 the file is listed with where the content stands for larger bytes
    std::map<std::string, std::string> upload_hashes;
    int expire_cursors = 0;
    bool ignore_range = false;
    int cut_reads = 0;  // the next reads send half their content, then close the connection
    // Reads send their content in pieces of this many bytes with `trickle_pause` between them,
    // as a slow connection that still delivers (0: as fast as it goes).
    std::uint64_t trickle_piece = 0;
    std::chrono::milliseconds trickle_pause{0};
    std::uint64_t page_limit = 500;  // at most this many items per page, whatever page_size asks
    // Nodes that listings leave out while every other route still finds them, as a listing that
    // lags behind the service's own state.
    std::set<std::string> unlisted;
    std::uint64_t next_id = 1;
    // The service's clock: what createfolder stamps a folder it makes with.
    std::function<std::chrono::system_clock::time_point()> wall_now = [] { return std::chrono::system_clock::now(); };
    std::unique_ptr<ContentServer> content_server;
    std::shared_ptr<ChangeFeed> feed;  // set by install_change_feed: changes reach the watchers

    // Arranging (call with `mutex` held). `word` is "workspace" or "share".
    StorageContainer& container(const std::string& word, const std::string& id);
    StorageNode& add_folder(const std::string& word, const std::string& container_id, const std::string& parent,
                            const std::string& id, const std::string& name);
    StorageNode& add_file(const std::string& word, const std::string& container_id, const std::string& parent,
                          const std::string& id, const std::string& name, std::uint64_t size,
                          const std::string& hash, std::optional<std::string> content = std::nullopt);
    // Changes made elsewhere, as another client's would be (call with `mutex` held).
    void rename_node(const std::string& word, const std::string& container_id, const std::string& id, const std::string& name);
    void move_node(const std::string& word, const std::string& container_id, const std::string& id, const std::string& parent);
    void delete_node(const std::string& word, const std::string& container_id, const std::string& id);
    void restore_node(const std::string& word, const std::string& container_id, const StorageNode& node);
    // Reads whose content is still to be asked for or sent (the content server's side of a read).
    std::size_t reads_in_flight() const;
    // Tells the feed, if any.
    void note(const std::string& word, const std::string& container_id, const StorageNode& node, const std::string& action);
};

// Registers the routes and returns their shared state.
std::shared_ptr<StorageEndpoints> install_storage_handlers(FakeService& service);

}  // namespace quilta::fake
