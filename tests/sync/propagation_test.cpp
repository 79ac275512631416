// Propagation probes on a clock the test moves.
#include "sync/propagation.hpp"
#include "tests/api/api_test_support.hpp"

namespace quilta::sync::testing {
namespace {

using namespace std::chrono_literals;
using api::testing::events;

// Checks the probes that time a remote create until it shows up locally. Arming notes a source, a
// scope and perhaps the event's own time; completing the same node reports it once as a log line,
// which `met` reads back, while `full` reads the refusals at capacity. The probes run on the
// fixture's step clock, so times are exact and pass only when a test advances them. The last test
// covers the regrouping of node ids and needs no fixture.
class ProbeTest : public ::testing::Test {
protected:
    std::vector<api::testing::Event> met() { return events(capture, "Remote create materialised locally"); }
    std::vector<api::testing::Event> full() {
        return events(capture,
                      "Propagation probes at capacity \u2014 further remote creates go unmeasured until these expire or are met");
    }
    // Must stay above `probes`: members are initialised in order of declaration, and the probes
    // are built from this clock.
    std::shared_ptr<api::testing::StepClock> clock = std::make_shared<api::testing::StepClock>();
    PropagationProbes probes{clock};
    log::Capture capture;
};

TEST_F(ProbeTest, FirstArmingWinsAndCompletionReportsPlacementAndAge) {
    // The clock starts at 2027-01-15T09:00:00Z.
    probes.arm_node("W1", "N1", "activity", "folder", "2027-01-15T08:59:58.500Z");
    clock->advance(3s);
    probes.arm_node("W1", "N1", "events", "container", std::nullopt);
    clock->advance(2s);
    probes.complete("W1", "N1");
    auto m = met();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].fields["via"], "activity");
    EXPECT_EQ(m[0].fields["scope"], "folder");
    // Counted from the first arming, 3 s + 2 s; had the second replaced it, this would be 2000.
    EXPECT_EQ(m[0].fields["place_ms"], 5000);
    // The event's age is fixed at arming: 09:00:00 less 08:59:58.500 is 1500 ms. Measured at
    // completion it would be 6500.
    EXPECT_EQ(m[0].fields["event_age_ms"], 1500);
    probes.complete("W1", "N1");
    EXPECT_EQ(met().size(), 1u);
    EXPECT_EQ(probes.node_probes_outstanding(), 0u);
}

TEST_F(ProbeTest, EventTimeForms) {
    struct Case {
        std::optional<std::string_view> time;
        nlohmann::json age;
    };
    // The clock stands at 09:00:00 UTC throughout. 08:59:59.250 is 750 ms old; 10:00:01 at +01:00
    // is 09:00:01 UTC, hence -1000, not cut to 0. An unreadable time and a missing one both give
    // null, and the probe is still reported.
    const Case cases[] = {{"2027-01-15 08:59:59.250", 750},        // no offset: UTC
                          {"2027-01-15T10:00:01+01:00", -1000},     // in the future
                          {"yesterday", nullptr},
                          {std::nullopt, nullptr}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "N" + std::to_string(n++);
        probes.arm_node("W1", id, "events", "folder", c.time);
        probes.complete("W1", id);
        auto m = met();
        ASSERT_EQ(m.size(), static_cast<std::size_t>(n));
        EXPECT_EQ(m.back().fields["event_age_ms"], c.age) << id;
    }
}

TEST_F(ProbeTest, CapacityRefusalLogsOncePerStretch) {
    for (int i = 0; i < 256; ++i) probes.arm_node("W1", "N" + std::to_string(i), "events", "folder", std::nullopt);
    probes.arm_node("W1", "over1", "events", "folder", std::nullopt);
    probes.arm_node("W1", "over2", "events", "folder", std::nullopt);
    ASSERT_EQ(full().size(), 1u);
    EXPECT_EQ(full()[0].fields["outstanding"], 256);
    EXPECT_EQ(full()[0].fields["cap"], 256);
    probes.complete("W1", "N0");
    // Takes the place N0 left, so the set is full again and the next refusal starts a new stretch
    // with a log line of its own.
    probes.arm_node("W1", "fits", "events", "folder", std::nullopt);
    probes.arm_node("W1", "over3", "events", "folder", std::nullopt);
    EXPECT_EQ(full().size(), 2u);
    // This one was refused, so completing it finds no probe and reports nothing.
    probes.complete("W1", "over1");
    EXPECT_EQ(met().size(), 1u);  // only N0's
}

TEST_F(ProbeTest, NodeProbesExpireWhenAnotherIsArmed) {
    probes.arm_node("W1", "old", "events", "folder", std::nullopt);
    clock->advance(899s);
    probes.arm_node("W1", "young", "events", "folder", std::nullopt);
    probes.complete("W1", "old");
    EXPECT_EQ(met().size(), 1u);  // 899 s: still there
    probes.arm_node("W1", "old2", "events", "folder", std::nullopt);
    clock->advance(900s);
    // "young" and "old2" were armed at the same instant, so both are exactly 900 s old here; that
    // already counts as expired, while 899 s above did not.
    probes.arm_node("W1", "trigger", "events", "folder", std::nullopt);
    probes.complete("W1", "old2");
    probes.complete("W1", "young");
    EXPECT_EQ(met().size(), 1u);
}

TEST_F(ProbeTest, ContainerProbeIsMetByTheFirstNewNodeWithinItsWindow) {
    probes.arm_container("W1", std::nullopt);
    probes.arm_node("W1", "N1", "activity", "folder", std::nullopt);
    probes.complete("W1", "N1");  // the node probe only
    ASSERT_EQ(met().size(), 1u);
    EXPECT_EQ(probes.container_probes_outstanding(), 1u);
    // This node has no probe of its own, so it meets the container's; N1 had one and left the
    // container's waiting.
    probes.complete("W1", "other");
    ASSERT_EQ(met().size(), 2u);
    EXPECT_EQ(met()[1].fields["scope"], "container");
    EXPECT_EQ(met()[1].fields["node_id"], "other");

    probes.arm_container("W2", std::nullopt);
    // Exactly 180 s is already outside the window. The late node is not reported, yet the
    // container probe is gone afterwards.
    clock->advance(180s);
    probes.complete("W2", "late");
    EXPECT_EQ(met().size(), 2u);
    EXPECT_EQ(probes.container_probes_outstanding(), 0u);
}

TEST_F(ProbeTest, WithdrawnProbeIsNeverReported) {
    probes.arm_node("W1", "N1", "events", "folder", std::nullopt);
    probes.forget("W1", "N1");
    probes.complete("W1", "N1");
    EXPECT_TRUE(met().empty());
}

TEST(NormalizeNodeId, RegroupsTwentyNineCharactersOnly) {
    // Hyphens are ignored in the count: 29 characters become five groups of five and one of four,
    // wherever the hyphens stood. Any other length comes back as it was, the hyphen in "short-id"
    // included.
    const std::pair<std::string, std::string> cases[] = {
        {"abcdefghijklmnopqrstuvwxyz012", "abcde-fghij-klmno-pqrst-uvwxy-z012"},
        {"abcde-fghij-klmno-pqrst-uvwxy-z012", "abcde-fghij-klmno-pqrst-uvwxy-z012"},
        {"ab-cdefghijklmnopqrstuvwxyz012", "abcde-fghij-klmno-pqrst-uvwxy-z012"},
        {"short-id", "short-id"},
        {"abcdefghijklmnopqrstuvwxyz0123", "abcdefghijklmnopqrstuvwxyz0123"},
        {"", ""}};
    for (const auto& [in, out] : cases) { EXPECT_EQ(normalize_node_id(in), out) << in; }
}

}  // namespace
}  // namespace quilta::sync::testing
