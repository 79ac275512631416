// Staging the shipped icons into the application data folder.
#include "cloud_filter/icons.hpp"

#include "tests/cloud_filter_mount/home.hpp"

namespace quilta::cloud_filter {
namespace {

using testing::events;
using testing::slurp;
using testing::spill;

// Runs the staging of folder icons against a temp home and judges it by the copied files and the
// log events. The tests call ensure_icons_present, read what landed in the application data
// folder, and clear the capture between calls so that each call's events stand alone. They cover a
// first copy, a repeat with nothing to do, one changed icon, a missing source, a blocked
// destination and the search for icons above the executable.
class IconStaging : public testing::HomeTest {};

TEST_F(IconStaging, CopiesWhatIsStaleAndIsSilentWhenCurrent) {
    ensure_icons_present(icons());
    auto first = events(capture);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].message, "ensure_icons_present: staged folder icons");
    // Nothing is staged at first, so all five icons count as stale and all five are copied.
    EXPECT_EQ(first[0].fields, (nlohmann::json{{"copied", 5}, {"stale", 5}, {"dest", (app_data() / "icons").string()}}));
    for (auto base : kIconBaseNames) EXPECT_EQ(slurp(staged(base)), "icon:" + std::string(base)) << base;

    capture.clear();
    ensure_icons_present(icons());
    EXPECT_TRUE(capture.lines().empty());

    // Same length, one byte changed: only that icon is copied again.
    spill(staged("share"), "icon:shard");
    capture.clear();
    ensure_icons_present(icons());
    auto again = events(capture);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].fields["stale"], 1);
    EXPECT_EQ(again[0].fields["copied"], 1);
    EXPECT_EQ(slurp(staged("share")), "icon:share");
}

TEST_F(IconStaging, AFailedCopyIsLoggedAndTheOthersStillCopy) {
    // Takes away one source while its destination is still missing, so that icon is stale but
    // cannot be copied.
    std::filesystem::remove(shipped_icons() / "portal.ico");
    ensure_icons_present(icons());
    auto seen = events(capture);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].level, "WARN");
    EXPECT_EQ(seen[0].message, "ensure_icons_present: copy failed");
    EXPECT_EQ(seen[0].fields["from"], (shipped_icons() / "portal.ico").string());
    // "copied" counts successes only, 5 - 1 = 4, while "stale" still counts the icon that failed.
    EXPECT_EQ(seen[1].fields["copied"], 4);
    EXPECT_EQ(seen[1].fields["stale"], 5);
    EXPECT_TRUE(std::filesystem::exists(staged("quilta")));
}

TEST_F(IconStaging, AnUncreatableDestinationIsLoggedAndNothingIsCopied) {
    // A plain file holds the folder's name, so the folder cannot be created. The single event
    // checked below shows that no copy was tried afterwards.
    spill(app_data() / "icons", "a file where the folder should be");
    ensure_icons_present(icons());
    auto seen = events(capture);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, "ensure_icons_present: create dir failed");
    EXPECT_EQ(seen[0].fields["path"], (app_data() / "icons").string());
}

TEST_F(IconStaging, BuildTreeFallbackSearchesFiveFoldersUpwards) {
    const auto a = tmp / "tree" / "a";
    const auto found = a / "icons" / "folders";
    // The content "dev" tells these icons apart from the "icon:..." files that SetUp placed in the
    // resource folder.
    for (auto base : kIconBaseNames) spill(found / icon_file_name(base), "dev");
    // The executable's folder and its ancestors are candidates one to five.
    const std::pair<const char*, bool> cases[] = {
        {"b/c/bin", true},      // `a` is the folder's third ancestor
        {"b/c/d/bin", true},    // the fifth candidate
        {"b/c/d/e/bin", false}, // a sixth folder away
    };
    // For "b/c/d/bin" the search visits bin, d, c, b and then `a`, the fifth and last. For
    // "b/c/d/e/bin" it visits bin, e, d, c and b, and stops one short of `a`.
    for (auto [below, expected] : cases) {
        capture.clear();
        // The resource folder does not exist, which forces the search upwards from the
        // executable's folder.
        IconLocations where{tmp / "no-such-resources", a / below / "quilta"};
        ensure_icons_present(where);
        auto seen = events(capture);
        ASSERT_FALSE(seen.empty()) << below;
        if (expected) {
            // The choice of folder is logged before the staging, so it is the first event and
            // others may follow.
            EXPECT_EQ(seen[0].message, "bundled_icons_dir: using dev fallback") << below;
            EXPECT_EQ(seen[0].fields["path"], found.string()) << below;
            EXPECT_EQ(slurp(staged("org")), "dev") << below;
        } else {
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].level, "WARN");
            EXPECT_EQ(seen[0].message, "ensure_icons_present: could not locate bundled icons directory");
        }
        // Removes the staged copies so that the next case cannot pass on files left by this one.
        std::filesystem::remove_all(app_data() / "icons");
    }
    // The resource folder wins over the build tree.
    EXPECT_EQ(bundled_icons_dir(IconLocations{tmp / "resources", a / "b" / "quilta"}), shipped_icons());
}

}  // namespace
}  // namespace quilta::cloud_filter
