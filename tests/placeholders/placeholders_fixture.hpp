// A harness root that is the default sync root of a temporary home, a real migrated database in
// the application state with a clock the test moves, and a provider connected only to record
// what the layer raises: the commit's own work must raise nothing.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "cloud_filter/deferred_ops.hpp"
#include "cloud_filter/quarantine.hpp"
#include "state/app_state.hpp"
#include "tests/cloud_filter_mount/home.hpp"
#include "tests/cloud_filter_ops/ops_fixture.hpp"

namespace quilta::placeholders::testing {

namespace fs = std::filesystem;
namespace cfo = cloud_filter;

// Moves only when told; its wall clock starts at 2025-03-02 14:05:09 local time.
class TestClock : public rt::Clock {
public:
    TestClock() {
        std::tm t{};
        // tm counts years from 1900 and months from 0, so 125 and 2 mean March 2025.
        t.tm_year = 125;
        t.tm_mon = 2;
        t.tm_mday = 2;
        t.tm_hour = 14;
        t.tm_min = 5;
        t.tm_sec = 9;
        // A negative flag leaves it to mktime to work out daylight saving, so the hour set above
        // is local time in the zone the test runs in.
        t.tm_isdst = -1;
        wall_ = std::chrono::system_clock::from_time_t(std::mktime(&t));
    }
    Mono now() const override { return mono_; }
    Wall wall_now() const override { return wall_; }
    // Completes at once with true and leaves the time as it was, so a coroutine sleeping on this
    // clock does not wait.
    rt::Task<bool> sleep_until(Mono, rt::CancellationToken) override { co_return true; }
    // Both clocks move by the same amount, so a span measured on either one agrees.
    void advance(std::chrono::seconds d) {
        mono_ += d;
        wall_ += d;
    }

private:
    Mono mono_ = Mono(std::chrono::hours(1000));
    Wall wall_;
};

// The queues belong to the process, not to a fixture, so leftovers would reach the next test.
// Passing the largest time point takes deferred operations however late they are due; the second
// loop then clears the quarantined paths that remain.
inline void clear_process_queues() {
    for (auto& op : cfo::take_ready_deferred_ops(rt::Clock::Mono::max())) cfo::clear_materialised_quarantine(op);
    for (const auto& e : cfo::quarantine_snapshot()) cfo::clear_quarantined_path(e.path);
}

class PlaceholdersTest : public cfo::testing::OpsTest {
protected:
    void SetUp() override {
        OpsTest::SetUp();
        for (auto& [name, value] : std::vector<std::pair<const char*, fs::path>>{
                 {"HOME", tmp.path()}, {"XDG_DATA_HOME", tmp.path() / "xdg"}, {"XDG_CONFIG_HOME", tmp.path() / "config"}})
            env.emplace_back(name, value.string());
        // Has to follow the environment changes above. A failure returns from here with clock and
        // app still null, so a derived SetUp must test HasFatalFailure() before it uses them.
        ASSERT_EQ(base::default_sync_root_path(), root);
        clock = std::make_shared<TestClock>();
        app = std::make_shared<state::AppState>(clock);
        app->set_db_pool(*pool);
        clear_process_queues();
        connect();
    }
    void TearDown() override {
        clear_process_queues();
        OpsTest::TearDown();
    }

    // The callbacks raised of the delete and rename kinds.
    std::vector<std::string> namespace_callbacks() {
        // Each entry is the callback's name, a space and its full path, in the recorder's order.
        std::vector<std::string> out;
        for (const auto& c : layer->recorder().callbacks()) {
            using T = cf::CallbackType;
            if (c.type == T::NotifyDelete || c.type == T::NotifyDeleteCompletion || c.type == T::NotifyRename ||
                c.type == T::NotifyRenameCompletion)
                out.push_back(std::string(cf::callback_name(c.type)) + " " + c.full_path);
        }
        return out;
    }
    void plain_file(const std::string& rel, const std::string& content) {
        // Writes straight to the backing path, truncating an existing file. The temporary stream
        // closes at the end of its statement, so the content can be read back on return.
        fs::create_directories(b(rel).parent_path());
        std::ofstream(b(rel), std::ios::binary) << content;
    }
    std::string content_of(const std::string& rel) {
        // A file that cannot be opened gives an empty string, just as an empty file does, so test
        // for existence separately where it matters.
        std::ifstream in(b(rel), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The names in the backing folder of `rel`, sorted.
    std::vector<std::string> names_in(const std::string& rel) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(b(rel))) out.push_back(e.path().filename().string());
        // Directory iteration has no set order; sorting lets a test compare with a fixed list.
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> deferred_keys() {
        std::vector<std::string> out;
        for (const auto& d : cfo::process_deferred_ops().queued()) out.push_back(cfo::deferred_op_key(d.op));
        return out;
    }
    static cfo::ItemMetadata file_meta(const std::string& name, std::uint64_t size = 3) {
        return {name, cfo::ItemKind::File, size, "2025-01-01T00:00:00Z", "2025-01-02T00:00:00Z", true};
    }
    static cfo::ItemMetadata dir_meta(const std::string& name) {
        return {name, cfo::ItemKind::Directory, 0, "2025-01-01T00:00:00Z", "2025-01-02T00:00:00Z", true};
    }

    // The fields of every log line with `message`, in order, with its "level".
    std::vector<nlohmann::json> lines_of(std::string_view message) {
        std::vector<nlohmann::json> out;
        for (const auto& l : logs.lines()) {
            // Exceptions are off, so a line that is not JSON becomes a discarded value, which
            // is_object() rejects before the lookups.
            auto j = nlohmann::json::parse(l, nullptr, false);
            if (!j.is_object() || !j.contains("fields") || j["fields"].value("message", "") != message) continue;
            auto fields = j["fields"];
            // The level sits beside "fields" in the logged line, so it is copied in for tests to
            // read from one object.
            fields["level"] = j["level"];
            out.push_back(std::move(fields));
        }
        return out;
    }

    // A deque does not relocate its elements as it grows at the end, so EnvVar need not be
    // movable. As a member it outlasts TearDown().
    std::deque<cfo::testing::EnvVar> env;
    std::shared_ptr<TestClock> clock;
    std::shared_ptr<state::AppState> app;
    log::Capture logs;
};

}  // namespace quilta::placeholders::testing
