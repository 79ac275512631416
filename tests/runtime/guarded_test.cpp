/*
 * Tests Guarded, whose value is reached through callables given to read and write, which hand the
 * callable's result back. A reader that throws leaves the value usable. A writer that throws may
 * leave it half changed, so the next access of either kind ends the process with the message given
 * at construction, which takes death tests to observe.
 */
#include <map>
#include <stdexcept>
#include <thread>

#include "tests/runtime/fixture.hpp"

namespace quilta::rt {
namespace {

TEST(Guarded, WriteAndReadReturnResults) {
    Guarded<std::map<std::string, int>> table("table poisoned");
    EXPECT_TRUE(table.write([](auto& m) { return m.emplace("a", 1).second; }));
    EXPECT_FALSE(table.write([](auto& m) { return m.emplace("a", 2).second; }));
    EXPECT_EQ(table.read([](const auto& m) { return m.at("a"); }), 1);
}

TEST(Guarded, ConcurrentWritersAreExclusive) {
    Guarded<long> total("total poisoned", 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // An increment is a read followed by a write, so without exclusion some of the 4 *
            // 1000 would be lost.
            for (int i = 0; i < 1000; ++i) total.write([](long& v) { v += 1; });
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(total.read([](const long& v) { return v; }), 4000);
}

TEST(Guarded, FailedReaderDoesNotPoison) {
    Guarded<int> value("value poisoned", 3);
    EXPECT_THROW(value.read([](const int&) -> int { throw std::runtime_error("read failed"); }), std::runtime_error);
    EXPECT_EQ(value.read([](const int& v) { return v; }), 3);
}

TEST(GuardedDeathTest, FailedWriterPoisonsEveryLaterLock) {
    // This style runs the test binary afresh for the dying code. A plain fork copies only the
    // calling thread, which is risky once other threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::function<void(Guarded<int>&)> later;
    };
    const std::vector<Case> cases = {
        {"write", [](Guarded<int>& g) { g.write([](int& v) { v = 1; }); }},
        {"read", [](Guarded<int>& g) { (void)g.read([](const int& v) { return v; }); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                Guarded<int> g("Sync state lock poisoned");
                try {
                    g.write([](int& v) {
                        v = 2;
                        throw std::runtime_error("half-done");
                    });
                } catch (const std::runtime_error&) {
                    // Shows that the writer's exception came out of write unchanged. The pattern
                    // wants this text before the poison message, so a death inside the first write
                    // would not match.
                    fprintf(stderr, "rethrown\n");
                }
                c.later(g);
            },
            "rethrown\n(.|\n)*Sync state lock poisoned");
    }
}

}  // namespace
}  // namespace quilta::rt
