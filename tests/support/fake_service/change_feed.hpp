// What the service tells watchers about changes: per container, storage activity under keys
// "storage:<node>:<parent>" (held long polls answer once there is activity after the time they
// sent, else after their wait), and the account's event log behind the events search. Every
// storage change of the routes, the test's own changes below and membership changes record both;
// `record` can limit that to one of the two.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quilta::fake {

class FakeService;
struct StorageEndpoints;
struct AccountEndpoints;

struct ChangeFeed {
    enum class Record { Both, ActivityOnly, EventsOnly };
    struct Activity {
        std::string key;  // "storage:<node>:<parent>"
        std::string at;   // "%Y-%m-%d %H:%M:%S.%6f UTC", strictly increasing
    };

    std::mutex mutex;
    // Per container, so a change wakes only the polls held on it, not every held poll.
    std::map<std::string, std::condition_variable> changed;
    Record record = Record::Both;
    std::map<std::string, std::vector<Activity>> activity;  // by container id
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
    std::shared_ptr<AccountEndpoints> account;  // events go to its log
    bool stopping = false;
    std::string last_at;
    std::uint64_t next_event = 1;

    // `what` as in the event names: "file_renamed", "folder_created", "member_added", ...
    void storage_change(const std::string& word, const std::string& container, const std::string& node, const std::string& parent,
                        const std::string& what);
    void membership_change(const std::string& word, const std::string& container, const std::string& what);
    // The latest activity time of a container ("" when none).
    std::string latest(const std::string& container);
};

// Installs the held long poll and ties the storage routes and the account's event log to the feed.
std::shared_ptr<ChangeFeed> install_change_feed(FakeService& service, std::shared_ptr<StorageEndpoints> storage,
                                                std::shared_ptr<AccountEndpoints> account);

}  // namespace quilta::fake
