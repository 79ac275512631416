/*
 * Checks how a crash report left in the logs folder is moved into the report outbox at startup. A
 * readable report becomes one pending entry and its file is deleted, an unreadable one is just
 * deleted, and one that cannot be queued stays where it is for another try.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/startup.hpp"
#include "base/log.hpp"
#include "bugsnag/outbox.hpp"
#include "bugsnag/payload.hpp"
#include "tests/bugsnag/fixtures.hpp"

namespace quilta::app::testing {
namespace {

namespace fs = std::filesystem;

// The process id keeps parallel runs apart, and leftovers are removed first. Only the logs folder
// is created, so the migration has to make the outbox itself.
struct Folders {
    fs::path root = fs::temp_directory_path() / ("quilta-legacy-" + std::to_string(::getpid()));
    fs::path logs = root / "logs", outbox = root / "pending_reports";
    Folders() {
        fs::remove_all(root);
        fs::create_directories(logs);
    }
    ~Folders() { fs::remove_all(root); }
    void legacy(const std::string& text) const { std::ofstream(logs / kLegacyCrashReportFile) << text; }
    // With the error code, a missing outbox reads as empty instead of throwing. Entries that do
    // not parse are skipped.
    std::vector<bugsnag::PendingReport> queued() const {
        std::vector<bugsnag::PendingReport> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(outbox, ec)) {
            std::ifstream in(e.path());
            std::string text((std::istreambuf_iterator<char>(in)), {});
            if (auto r = bugsnag::parse_pending_report(text)) out.push_back(*r);
        }
        return out;
    }
};

bugsnag::Payload legacy_payload() { return bugsnag::testing::small_payload("old crash"); }

TEST(LegacyCrashReport, MovesIntoTheOutboxOnce) {
    Folders f;
    f.legacy(bugsnag::serialize(legacy_payload()));
    log::Capture capture;
    migrate_legacy_crash_report(f.logs, f.outbox);
    const auto queued = f.queued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].kind, "crash");
    EXPECT_EQ(queued[0].payload.events.at(0).exceptions.at(0).message, "old crash");
    EXPECT_FALSE(fs::exists(f.logs / kLegacyCrashReportFile));
    EXPECT_TRUE(capture.contains("Migrated legacy crash_report.json into report outbox"));
    // The first run removed the source file, so a second start must not queue the report again.
    migrate_legacy_crash_report(f.logs, f.outbox);
    EXPECT_EQ(f.queued().size(), 1u);
}

TEST(LegacyCrashReport, UnreadableIsDroppedUnqueueableStays) {
    Folders f;
    f.legacy("not json");
    migrate_legacy_crash_report(f.logs, f.outbox);
    EXPECT_FALSE(fs::exists(f.logs / kLegacyCrashReportFile));
    EXPECT_TRUE(f.queued().empty());

    f.legacy(bugsnag::serialize(legacy_payload()));
    // A plain file at this path means the outbox directory cannot be created, so queueing fails.
    std::ofstream(f.outbox) << "a file where the outbox should be";
    log::Capture capture;
    migrate_legacy_crash_report(f.logs, f.outbox);
    EXPECT_TRUE(fs::exists(f.logs / kLegacyCrashReportFile)) << "tried again at the next start";
    EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
}  // namespace quilta::app::testing
