/*
 * Checks the JSON lines that the logging facade writes, the filter that decides which events pass,
 * and the Capture object through which tests read them. FacadeTest fixes the wall clock so that
 * whole lines can be compared as text. Clock and filter are shared by the whole process, so its
 * TearDown resets both for the tests that follow.
 */
#include <atomic>
#include <limits>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/logging_pipeline.hpp"
#include "tests/base/temp_env.hpp"

namespace quilta::log {
namespace {

using detail::Filter;
using ::testing::ElementsAre;

// Kept outside the fixture because the clock is installed as a plain function pointer, which
// cannot carry state. It is atomic so that any logging thread may read it.
std::atomic<std::int64_t> fake_ns{0};
std::chrono::system_clock::time_point fake_clock() {
    // The cast is needed because the tick of system_clock differs between platforms and may be
    // coarser than a nanosecond.
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(fake_ns.load())));
}

class FacadeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The nine digits show how the timestamp is shortened: 123'456'789 ns is printed as
        // .123456, cut off and not rounded up.
        fake_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      test::utc(2026, 12, 13, 22, 4, 14, 123'456'789).time_since_epoch())
                      .count();
        detail::set_wall_clock(&fake_clock);
    }
    void TearDown() override {
        detail::set_wall_clock(nullptr);
        // One test replaces the shared filter, so the Info default is put back here.
        detail::filter_slot()->replace(detail::program_filter(Level::Info));
    }
    const Logger logger{"quilta_desktop_lib::facade"};
};

// The second event has no span, and its line leaves out the "spans" key instead of writing an
// empty list. In the first, job_id stays ahead of result although its new value was recorded
// later.
TEST_F(FacadeTest, EventLineHasFixedKeyOrderAndSpansOutermostFirst) {
    Capture capture;
    Span outer("sync_cycle", {{"cycle", 7}});
    Span inner(outer, "upload", {{"job_id", "j1"}});
    inner.record({"result", "ok"});
    inner.record({"job_id", "j2"});  // re-recording replaces in place
    logger.warn(inner, "Chunk failed", {{"attempt", 2}, {"error", "timeout"}});
    logger.info("Plain");

    EXPECT_THAT(capture.lines(),
                ElementsAre("{\"timestamp\":\"2026-12-13T22:04:14.123456Z\",\"level\":\"WARN\",\"fields\":{\"message\":"
                            "\"Chunk failed\",\"attempt\":2,\"error\":\"timeout\"},\"target\":\"quilta_desktop_lib::"
                            "facade\",\"spans\":[{\"name\":\"sync_cycle\",\"cycle\":7},{\"name\":\"upload\",\"job_id\":"
                            "\"j2\",\"result\":\"ok\"}]}",
                            "{\"timestamp\":\"2026-12-13T22:04:14.123456Z\",\"level\":\"INFO\",\"fields\":{\"message\":"
                            "\"Plain\"},\"target\":\"quilta_desktop_lib::facade\"}"));
    EXPECT_THAT(capture.messages(), ElementsAre("Chunk failed", "Plain"));
}

TEST_F(FacadeTest, FieldValuesAreWrittenAsValidJson) {
    struct Case {
        Field field;
        std::string json;
    };
    // NaN has no JSON form and becomes null, control characters are escaped, and the invalid byte
    // 0xFF is replaced by U+FFFD. The largest 64-bit value must keep all its digits, which a
    // detour through double would lose. Raw text goes in unchanged.
    const std::vector<Case> cases = {
        {{"v", nullptr}, "null"},
        {{"v", true}, "true"},
        {{"v", -5}, "-5"},
        {{"v", std::numeric_limits<std::uint64_t>::max()}, "18446744073709551615"},
        {{"v", 1.5}, "1.5"},
        {{"v", std::numeric_limits<double>::quiet_NaN()}, "null"},
        {{"v", "say \"hi\"\n\x01"}, "\"say \\\"hi\\\"\\n\\u0001\""},
        {{"v", std::string("bad \xff byte")}, "\"bad \xEF\xBF\xBD byte\""},
        {{"v", Raw{"{\"a\":[1,2]}"}}, "{\"a\":[1,2]}"},
    };
    for (const auto& c : cases) {
        // A new capture per row, so the first line is the one from this row.
        Capture capture;
        logger.info("m", {c.field});
        ASSERT_EQ(capture.lines().size(), 1u);
        const std::string line = capture.lines()[0];
        EXPECT_NE(line.find("\"fields\":{\"message\":\"m\",\"v\":" + c.json + "}"), std::string::npos) << line;
        EXPECT_TRUE(nlohmann::json::accept(line)) << line;
    }
}

// The key goes in before the closing brace, so the result is still one object.
TEST_F(FacadeTest, ThreadIdIsAddedAsLastKey) {
    EXPECT_EQ(detail::with_thread_id("{\"a\":1}", "ThreadId(7)"), "{\"a\":1,\"threadId\":\"ThreadId(7)\"}");
}

// The default names quilta_desktop, which also covers quilta_desktop_lib because targets match by
// prefix. Other targets are dropped even at Error.
TEST_F(FacadeTest, DefaultFilterPassesProgramInfoAndDropsOthers) {
    struct Case {
        std::string_view target;
        Level level;
        bool passes;
    };
    for (const auto& c : std::vector<Case>{
             {"quilta_desktop_lib::sync", Level::Info, true},
             {"quilta_desktop_lib::sync", Level::Error, true},
             {"quilta_desktop_lib::sync", Level::Debug, false},
             {"quilta_desktop", Level::Warn, true},
             {"hyper::client", Level::Error, false},
             {"runtime", Level::Error, false},
         }) {
        EXPECT_EQ(enabled(c.target, c.level), c.passes) << c.target << " " << level_name(c.level);
    }
}

// The shared filter stays at Info here. The capture applies its own Debug level to program
// targets, so the trace event and the foreign error are both left out.
TEST_F(FacadeTest, CaptureSeesProgramEventsBelowTheFilterButNeverOtherTargets) {
    Capture capture(Level::Debug);
    logger.debug("below info");
    logger.trace("below capture");
    Logger("hyper::client").error("foreign");
    EXPECT_THAT(capture.messages(), ElementsAre("below info"));
}

// Both quilta_desktop and quilta_desktop_lib::db match the pool target; the longer one wins, so
// Warn is dropped under its error level. A target that no name matches, such as other, falls back
// to the bare warn.
TEST(FilterTest, DirectivesMatchByLongestTargetPrefix) {
    std::vector<std::string> notes;
    // Invalid directives are noted and skipped, and the valid ones around them still apply.
    const Filter f = Filter::parse("warn, quilta_desktop=debug,quilta_desktop_lib::db=error,noisy=off,bad=loud,[span]", &notes);
    EXPECT_EQ(f.to_string(), "warn,quilta_desktop=debug,quilta_desktop_lib::db=error,noisy=off");
    EXPECT_THAT(notes, ElementsAre("ignoring `bad=loud`: invalid filter directive", "ignoring `[span]`: invalid filter directive"));
    struct Case {
        std::string_view target;
        Level level;
        bool passes;
    };
    for (const auto& c : std::vector<Case>{
             {"quilta_desktop_lib::sync", Level::Debug, true},
             {"quilta_desktop_lib::sync", Level::Trace, false},
             {"quilta_desktop_lib::db::pool", Level::Warn, false},
             {"quilta_desktop_lib::db::pool", Level::Error, true},
             {"noisy::x", Level::Error, false},
             {"other", Level::Info, false},
             {"other", Level::Warn, true},
         }) {
        EXPECT_EQ(f.enabled(c.target, c.level), c.passes) << c.target << " " << level_name(c.level);
    }
}

// A null pointer means the variable is unset. Level names are read without regard to case and
// printed in lower case.
TEST(FilterTest, InitialFilterComesFromTheEnvironmentOrDefaultsToProgramInfo) {
    EXPECT_EQ(detail::initial_filter(nullptr).to_string(), "quilta_desktop=info");
    EXPECT_EQ(detail::initial_filter("quilta_desktop=TRACE").to_string(), "quilta_desktop=trace");
    EXPECT_EQ(detail::initial_filter("\xff\xfe").to_string(), "quilta_desktop=info");  // not UTF-8
    EXPECT_EQ(detail::initial_filter("").to_string(), "error");  // set, but nothing usable in it
    EXPECT_EQ(detail::initial_filter("x=loud").to_string(), "error");
}

// Each check runs in a new thread, so it shows that the filter is not kept per thread. The join
// before reading makes the plain bool enough.
TEST_F(FacadeTest, FilterReplacementIsSeenByEveryThreadAtOnce) {
    detail::filter_slot()->replace(detail::program_filter(Level::Debug));
    bool seen = false;
    std::thread([&] { seen = enabled("quilta_desktop_lib::x", Level::Debug); }).join();
    EXPECT_TRUE(seen);
    detail::filter_slot()->replace(detail::program_filter(Level::Error));
    std::thread([&] { seen = enabled("quilta_desktop_lib::x", Level::Warn); }).join();
    EXPECT_FALSE(seen);
}

}  // namespace
}  // namespace quilta::log
