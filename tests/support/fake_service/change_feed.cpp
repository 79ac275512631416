/*
 * Records changes for two kinds of watcher and serves the long poll that waits for them. A storage
 * change appends an event to the account's log and a timed activity to its container, then wakes
 * the polls held on that container; each poll compares the activity times with the time its client
 * sent. The feed's mutex guards the activity, the last time given out and the stop flag, and it is
 * taken before the account log's mutex wherever both are needed.
 */
#include "tests/support/fake_service/change_feed.hpp"

#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_service/fake_service.hpp"
#include "tests/support/fake_service/handlers_account.hpp"
#include "tests/support/fake_service/handlers_storage.hpp"

namespace quilta::fake {
namespace {

// "%Y-%m-%d %H:%M:%S.%6f UTC" and "%Y-%m-%dT%H:%M:%S.%6fZ" of one instant.
std::pair<std::string, std::string> forms(std::chrono::system_clock::time_point t) {
    // Whole seconds and the remainder are formatted apart, since std::tm has no fraction. An
    // instant 5 microseconds past a second ends in ".000005"; the zero padding makes text order
    // equal time order, which the comparisons below rely on.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(micros / 1'000'000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    const auto frac = micros % 1'000'000;
    const std::string date = fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    const std::string time = fmt::format("{:02}:{:02}:{:02}.{:06}", tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
    return {date + " " + time + " UTC", date + "T" + time + "Z"};
}

}  // namespace

void ChangeFeed::storage_change(const std::string& word, const std::string& container, const std::string& node,
                                const std::string& parent, const std::string& what) {
    auto t = now();
    std::condition_variable* waiters = nullptr;
    {
        std::lock_guard lock(mutex);
        // References to map elements survive later insertions, so the pointer can still be used
        // for the notify after the lock is released.
        waiters = &changed[container];
        auto at = forms(t);
        // The last time is shared by all containers. If it ended in .000007 and the clock now says
        // .000005, three steps of a microsecond lead to .000008.
        while (at.first <= last_at) {  // strictly increasing, as the service's activity times are
            t += std::chrono::microseconds(1);
            at = forms(t);
        }
        last_at = at.first;
        // The event is in the log before the activity that announces it: a client woken by the
        // activity searches at once, and a search that missed the event moves its cursor past it.
        if (record != Record::ActivityOnly && account) {
            nlohmann::json e = {{"event_id", "fake-ev-" + std::to_string(next_event++)},
                                {"name", word + "_storage_" + what},
                                {"created", at.second},
                                {"category", "storage"},
                                {"subcategory", "storage"},
                                {"object_id", node},
                                {word == "share" ? "share_id" : "workspace_id", container}};
            std::lock_guard log(account->mutex);
            account->events.push_back(std::move(e));
        }
        if (record != Record::EventsOnly) activity[container].push_back({"storage:" + node + ":" + parent, at.first});
    }
    waiters->notify_all();
}

// Writes to the event log only: it adds no activity and wakes no poll, so a watcher learns of it
// by searching events.
void ChangeFeed::membership_change(const std::string& word, const std::string& container, const std::string& what) {
    const auto at = forms(now());
    if (record == Record::ActivityOnly || !account) return;
    std::lock_guard lock(mutex);
    std::lock_guard log(account->mutex);
    account->events.push_back({{"event_id", "fake-ev-" + std::to_string(next_event++)},
                               {"name", word + "_" + what},
                               {"created", at.second},
                               {"category", "membership"},
                               {"subcategory", "members"},
                               {word == "share" ? "share_id" : "workspace_id", container}});
}

std::string ChangeFeed::latest(const std::string& container) {
    std::lock_guard lock(mutex);
    auto it = activity.find(container);
    return it == activity.end() || it->second.empty() ? std::string() : it->second.back().at;
}

std::shared_ptr<ChangeFeed> install_change_feed(FakeService& service, std::shared_ptr<StorageEndpoints> storage,
                                                std::shared_ptr<AccountEndpoints> account) {
    auto feed = std::make_shared<ChangeFeed>();
    feed->account = std::move(account);
    {
        std::lock_guard lock(storage->mutex);
        storage->feed = feed;
    }
    // Without this hook a held poll would keep its server thread until its wait ran out, and
    // stopping the service would have to wait for it.
    service.on_stop([feed] {
        {
            std::lock_guard lock(feed->mutex);
            feed->stopping = true;
            for (auto& [container, waiters] : feed->changed) waiters.notify_all();
        }
    });
    FakeService* owner = &service;
    // Installed as an unlocked route because it may block for seconds: the account is locked just
    // for the token check, and other requests go on meanwhile.
    service.route_unlocked("GET", "v1.0/activity/poll/{}/", [feed, owner](const FakeRequest& req) {
        const bool accepted = owner->with_account([&](FakeAccount& a) { return req.bearer() && a.accepts(*req.bearer()); });
        if (!accepted) return FakeResponse::json(401, {{"result", false}});
        const std::string container = req.params.at(0);
        const std::string sent = req.query_value("lastactivity").value_or("");
        const auto wait_value = req.query_value("wait");
        const auto wait = std::chrono::seconds(wait_value && !wait_value->empty() ? std::stoll(*wait_value) : 0);
        nlohmann::json activity = nlohmann::json::object();
        std::string last;
        std::unique_lock lock(feed->mutex);
        // Rebuilds the answer from nothing at each wake-up. Entries are in time order, so when a
        // key occurs twice the later time overwrites the earlier one.
        auto newer = [&] {
            activity = nlohmann::json::object();
            for (const auto& a : feed->activity[container])
                if (a.at > sent) activity[a.key] = a.at;
            return !activity.empty();
        };
        // Without a time sent there is nothing to wait for: the answer tells the latest.
        if (!sent.empty()) feed->changed[container].wait_for(lock, wait, [&] { return feed->stopping || newer(); });
        const auto& list = feed->activity[container];
        // The larger of both times, so the client's cursor does not move backwards when the
        // container's last activity is older than the time it sent.
        last = list.empty() ? sent : std::max(sent, list.back().at);
        nlohmann::json body = {{"result", true}, {"activity", activity}};
        if (!last.empty()) body["lastactivity"] = last;
        return FakeResponse::json(200, body);
    });
    return feed;
}

}  // namespace quilta::fake
