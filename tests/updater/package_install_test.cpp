// The updater facility against the fake release host: version order, manifest reading, which
// copies may update themselves, installation with every refusal, the install lock, packages
// signed by Debian's minisign, and the real restart by exec.
#include <fcntl.h>
#include <sys/wait.h>

#include "context/app_identity.hpp"
#include "platform/shell/updater_internal.hpp"
#include "runtime/runtime.hpp"
#include "tests/updater/fixture.hpp"

namespace quilta::testing {
namespace {

using fake::PackageEntry;
using K = fake::PackageEntry::Kind;

// Takes the updater through its stages: parsing and ordering versions, building, checking a
// manifest, installing, and restarting. Most tests are tables of cases that arrange the fake host
// or the install folder, run one stage and compare the exact error message. Installation tests go
// through install_offer, which chains build, check, lock and install, and then compare snapshots
// to show that a refusal changed nothing. Cases in a table share one host and one folder, so each
// loop resets or overwrites what the case before it left.
TEST(SemVerOrder, PrecedenceThenBuildMetadata) {
    // Ascending, each strictly above the one before.
    const char* ordered[] = {"0.9.9",         "1.0.0-alpha",    "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2",  "1.0.0-beta.11",  "1.0.0-rc.1",    "1.0.0",            "1.0.0+build.1",
                             "1.0.0+build.2", "1.0.0+build.10", "1.0.1",         "1.1.0",            "2.0.0"};
    // Fifteen versions make fourteen neighbouring pairs. Numeric parts compare as numbers: beta.2
    // comes before beta.11, which plain text order would reverse.
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        auto a = context::parse_semver(ordered[i]), b = context::parse_semver(ordered[i + 1]);
        ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
        // Checking both directions and equality with itself catches a comparison that is right one
        // way round only. Build metadata counts here as a tie-breaker, so 1.0.0+build.2 is below
        // 1.0.0+build.10 and both are above 1.0.0.
        EXPECT_LT(context::compare_semver(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_GT(context::compare_semver(*b, *a), 0) << ordered[i + 1] << " > " << ordered[i];
        EXPECT_EQ(context::compare_semver(*a, *a), 0) << ordered[i];
    }
    // In turn: a leading zero in a numeric part, an empty part, empty build metadata, a character
    // outside the allowed set, a trailing dot and a prefix letter.
    for (const char* bad : {"1.0.0-01", "1.0.0-a..b", "1.0.0+", "1.0.0-a_b", "1.0.0-beta.", "v1.0.0"})
        EXPECT_FALSE(context::parse_semver(bad)) << bad;
}

class ManifestCheck : public UpdaterFixture {};

TEST_F(ManifestCheck, AnswersOfTheReleaseHost) {
    // One redirect by default; the loop case passes -1 so the answer keeps coming beyond the five
    // redirects that are followed.
    auto redirect = [&](const std::string& path, const std::string& to, int times = 1) {
        service.script(path, fake::Script::answer(fake::FakeResponse(302, {{"Location", to}}, "moved")).repeat(times));
    };
    // Only check() runs in this test and the package is never downloaded, so any bytes will do.
    const auto url = host.add_package("p.tar.gz", "bytes");
    const auto sig = signer.signature("bytes");
    auto offering = [&](const std::string& version) { return fake::FakeReleaseHost::manifest(version, url, sig); };
    // An empty error means the check must succeed, and offer then says whether an update is found;
    // nullopt stands for being up to date.
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::optional<std::string> offer;  // the offered version
        std::string error;
    };
    // The running version is 0.6.1. The older case offers 0.6.1-beta.9, a pre-release that sorts
    // below 0.6.1, so it must give no offer, just as an equal version does.
    const Case cases[] = {
        {"newer", [&] { host.set_manifest("stable", offering("0.6.2")); }, "0.6.2", ""},
        {"same", [&] { host.set_manifest("stable", offering("0.6.1")); }, std::nullopt, ""},
        {"older", [&] { host.set_manifest("stable", offering("0.6.1-beta.9")); }, std::nullopt, ""},
        {"204", [&] { host.set_no_update("stable"); }, std::nullopt, ""},
        {"500", [&] { service.script(fake::FakeReleaseHost::manifest_path("stable"), fake::Script::status(500)); }, std::nullopt,
         "Failed to read update manifest: the release host answered 500"},
        {"not json", [&] { service.script(fake::FakeReleaseHost::manifest_path("stable"), fake::Script::status(200, "<html>")); },
         std::nullopt, "Failed to read update manifest: expected value at line 1 column 1"},
        {"bad version", [&] { host.set_manifest("stable", offering("banana")); }, std::nullopt,
         "Failed to read update manifest: invalid semantic version: banana"},
        {"no version",
         [&] {
             // Starting from a valid manifest and removing one field makes that field the only
             // possible reason for the refusal.
             auto m = offering("0.6.2");
             m.erase("version");
             host.set_manifest("stable", m);
         },
         std::nullopt, "Failed to read update manifest: missing field `version`"},
        {"no entry for this platform",
         [&] {
             auto m = offering("0.6.2");
             m["platforms"].erase("linux-x86_64");
             host.set_manifest("stable", m);
         },
         std::nullopt, "Failed to read update manifest: no package for linux-x86_64"},
        {"entry without a signature",
         [&] {
             // The entry itself stays, so the error must name the path down to the missing field
             // rather than report a missing platform.
             auto m = offering("0.6.2");
             m["platforms"]["linux-x86_64"].erase("signature");
             host.set_manifest("stable", m);
         },
         std::nullopt, "Failed to read update manifest: platforms.linux-x86_64: missing field `signature`"},
        {"bad date",
         [&] { host.set_manifest("stable", fake::FakeReleaseHost::manifest("0.6.2", url, sig, "n", "yesterday")); }, std::nullopt,
         "Failed to read update manifest: pub_date is not an RFC 3339 time: yesterday"},
        {"sent on within this machine",
         [&] {
             // The offer is published on beta only for this case, and stable redirects there, so
             // finding 0.6.2 proves the redirect was followed. Plain http is accepted because the
             // target is this machine.
             host.set_manifest("beta", offering("0.6.2"));
             redirect(fake::FakeReleaseHost::manifest_path("stable"), service.base_url() + fake::FakeReleaseHost::manifest_path("beta"));
         },
         "0.6.2", ""},
        {"sent on to plain http elsewhere",
         [&] {
             // The .invalid ending never resolves, so a message about plain http rather than a
             // failed lookup shows that the address was judged before any connection to it.
             host.set_manifest("stable", offering("0.6.2"));
             redirect(fake::FakeReleaseHost::manifest_path("stable"), "http://releases.quilta.invalid/desktop/x.json");
         },
         std::nullopt,
         "Failed to read update manifest: http://releases.quilta.invalid/desktop/x.json uses plain http for a host other than "
         "this machine"},
        {"sent round in a loop",
         [&] { redirect(fake::FakeReleaseHost::manifest_path("stable"), service.base_url() + fake::FakeReleaseHost::manifest_path("stable"), -1); },
         std::nullopt, "Failed to read update manifest: more than 5 redirects"},
        {"a package on plain http elsewhere",
         [&] { host.set_manifest("stable", fake::FakeReleaseHost::manifest("0.6.2", "http://releases.quilta.invalid/p.tar.gz", sig)); },
         std::nullopt,
         "Failed to read update manifest: the package address: http://releases.quilta.invalid/p.tar.gz uses plain http for a host "
         "other than this machine"},
    };
    // One updater serves the whole table, so a failed check must not spoil the checks after it.
    auto updater = shell::UpdaterBuilder(settings()).build();
    ASSERT_TRUE(updater) << updater.error().message;
    for (const auto& c : cases) {
        // Scripted answers of earlier cases, such as the 500 or a redirect, would otherwise stand
        // in for the manifest this case arranges.
        service.clear_scripts();
        c.arrange();
        auto checked = rt::block_on(updater->check());
        if (!c.error.empty()) {
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error().message, c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(checked) << c.name << ": " << checked.error().message;
        // Two layers are tested: the outer result says the check worked, the inner optional holds
        // the offer. The assertion stops the test before an empty optional is dereferenced below.
        ASSERT_EQ(checked->has_value(), c.offer.has_value()) << c.name;
        if (c.offer) {
            EXPECT_EQ((*checked)->version, *c.offer) << c.name;
        }
    }
}

TEST_F(ManifestCheck, OfferCarriesNotesDateAndPackage) {
    // Supplies the package and its address; the manifest it sets is replaced a few lines further
    // down.
    auto url = publish("stable", "0.6.2", {}, "Fixes", "2025-03-05T17:07:09.5+02:00");
    // Unknown keys anywhere are no reason to refuse.
    auto m = fake::FakeReleaseHost::manifest("0.6.2", url, signer.signature("x"), "Fixes", "2025-03-05T17:07:09.5+02:00");
    m["future_key"] = {1, 2};
    m["platforms"]["linux-x86_64"]["size"] = 12;
    host.set_manifest("stable", m);
    auto updater = shell::UpdaterBuilder(settings()).build();
    ASSERT_TRUE(updater);
    auto checked = rt::block_on(updater->check());
    ASSERT_TRUE(checked && *checked) << (checked ? "no offer" : checked.error().message);
    EXPECT_EQ((*checked)->notes, "Fixes");
    ASSERT_TRUE((*checked)->date);
    // The offset is folded into UTC: 17:07:09.5 at +02:00 is 15:07:09.500 at +00:00.
    EXPECT_EQ(format_rfc3339(*(*checked)->date), "2025-03-05T15:07:09.500+00:00");
    // The manifest's signature was made over other bytes than the package, and the offer is still
    // returned: check() does not verify the package, that is left to the installation.
    EXPECT_EQ((*checked)->url, url);
    EXPECT_EQ(service.requests_to("desktop/linux-x86_64.json").size(), 1u) << "the placeholders are filled in";
}

TEST_F(ManifestCheck, OnlyAnUnpackedWritableInstallOfThisVersionCanUpdateItself) {
    // An update is on offer throughout, so a refusal cannot be put down to there being nothing to
    // install.
    publish("stable", "0.6.2");
    const std::string refusal = "This copy of Quilta cannot update itself: " + install.string() +
                                " is not an unpacked Quilta package in a folder you can write";
    struct Case {
        std::string name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"no install.json", [&] { fs::remove(install / "install.json"); }},
        {"another version's install.json", [&] { make_install(install, "0.5.0"); }},
        {"another product", [&] { write_file(install / "install.json", R"({"product":"other","version":"0.6.1"})"); }},
        {"read-only folder", [&] { fs::permissions(install, fs::perms(0555)); }},
        {"read-only parent", [&] { fs::permissions(install.parent_path(), fs::perms(0555)); }},
    };
    for (const auto& c : cases) {
        // Permissions are restored before make_install, which may have to create files in a folder
        // the previous case made read-only.
        fs::permissions(install, fs::perms(0755));
        fs::permissions(install.parent_path(), fs::perms(0755));
        make_install(install, "0.6.1");
        c.arrange();
        auto updater = shell::UpdaterBuilder(settings()).build();
        ASSERT_FALSE(updater) << c.name;
        EXPECT_EQ(updater.error().message, refusal) << c.name;
    }
    // The refusal comes from build(), before any request goes out.
    EXPECT_TRUE(service.requests().empty()) << "nothing is fetched for a copy that cannot update itself";
    fs::permissions(install, fs::perms(0755));
    fs::permissions(install.parent_path(), fs::perms(0755));
    make_install(install, "0.6.1");
    // With the folder put right the same settings build, so each refusal above came from its
    // arranged change.
    EXPECT_TRUE(shell::UpdaterBuilder(settings()).build());
}

// Tests the address rule by itself. from_https tells whether the address was reached from an https
// one; in that case even this machine is refused over plain http, though the same host is accepted
// as a starting point. A nullopt problem means the address is acceptable.
TEST(ReleaseAddresses, HttpsOrPlainHttpToThisMachineNeverDownFromHttps) {
    struct Case {
        std::string url;
        bool from_https;
        std::optional<std::string> problem;
    };
    // The host has to match as a whole: 127.0.0.1.quilta.invalid begins like a loopback address
    // but is a name elsewhere. The IPv6 row has brackets and a port around the host.
    const Case cases[] = {
        {"https://releases.quilta.invalid/x.json", false, std::nullopt},
        {"https://releases.quilta.invalid/x.json", true, std::nullopt},
        {"http://127.0.0.1:8787/x.json", false, std::nullopt},
        {"http://localhost/x.json", false, std::nullopt},
        {"http://[::1]:80/x.json", false, std::nullopt},
        {"http://127.0.0.1/x.json", true, "an https address was sent on to plain http: http://127.0.0.1/x.json"},
        {"http://127.0.0.1.quilta.invalid/x.json", false,
         "http://127.0.0.1.quilta.invalid/x.json uses plain http for a host other than this machine"},
        {"ftp://127.0.0.1/x.json", false, "ftp://127.0.0.1/x.json is not an https address"},
        {"/desktop/x.json", false, "/desktop/x.json is not an absolute address"},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::detail::release_url_problem(c.url, c.from_https), c.problem) << c.url;
}

TEST_F(ManifestCheck, BuilderRefusesWhatCannotWork) {
    // endpoints() overrides the address already in the settings, so an empty list leaves none,
    // although settings() supplied a valid one.
    auto no_endpoint = shell::UpdaterBuilder(settings()).endpoints({}).build();
    ASSERT_FALSE(no_endpoint);
    EXPECT_EQ(no_endpoint.error().message, "Failed to build updater: no update endpoint is configured");
    auto ftp = shell::UpdaterBuilder(settings()).endpoints({"ftp://host/desktop/x.json"}).build();
    ASSERT_FALSE(ftp);
    EXPECT_EQ(ftp.error().message, "Failed to parse update endpoint ftp://host/desktop/x.json: the scheme ftp is not http or https");
    auto plain = shell::UpdaterBuilder(settings()).endpoints({"http://releases.quilta.invalid/desktop/x.json"}).build();
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message,
              "Failed to parse update endpoint http://releases.quilta.invalid/desktop/x.json: "
              "http://releases.quilta.invalid/desktop/x.json uses plain http for a host other than this machine");
    auto s = settings();
    // The character # is outside the Base64 alphabet, so decoding fails before the key's content
    // is looked at.
    s.pubkey = "####";
    auto bad_key = shell::UpdaterBuilder(s).build();
    ASSERT_FALSE(bad_key);
    EXPECT_EQ(bad_key.error().message, "Invalid updater public key: not Base64");
}

class Installation : public UpdaterFixture {
protected:
    // Runs the whole update as one call. An error from any stage comes back in the same form, so
    // the tables can compare messages without knowing which stage refused. The lock is taken once
    // there is an offer and is released on return, so a later case can take it again.
    VoidResult install_offer(const shell::UpdaterSettings& s) {
        auto updater = shell::UpdaterBuilder(s).build();
        if (!updater) return tl::unexpected(updater.error());
        auto checked = rt::block_on(updater->check());
        if (!checked) return tl::unexpected(checked.error());
        if (!*checked) return fail("no offer");
        auto lock = shell::InstallLock::acquire();
        if (!lock) return tl::unexpected(lock.error());
        // Blocks until the installation has finished, so the updater, the offer and the lock, all
        // locals here, outlive the work that uses them.
        return rt::block_on(updater->download_and_install(**checked, *lock));
    }
    // Has to match the folder the updater really uses; with another name the checks that it is
    // gone would pass without proving anything.
    fs::path staging() const { return install.parent_path() / ".quilta-desktop.update"; }
};

TEST_F(Installation, GoodPackageReplacesTheInstallFolderInPlace) {
    publish("stable", "0.6.2");
    ASSERT_TRUE(install_offer(settings())) << "installed";
    // The map is indexed with [] below, so a missing entry reads as an empty string and fails its
    // comparison.
    auto tree = snapshot(install);
    EXPECT_EQ(tree.count("only_in_old_build.txt"), 0u) << "the old tree is gone";
    EXPECT_EQ(tree["quilta_desktop"], "493:#!/bin/sh\necho 0.6.2\n");  // 0755
    EXPECT_EQ(tree["icons/folders"], "493:/");
    EXPECT_EQ(tree["icons/folders/quilta.ico"].substr(0, 4), "420:");  // 0644
    auto manifest = nlohmann::json::parse(read_file(install / "install.json"));
    EXPECT_EQ(manifest["version"], "0.6.2");
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_EQ(fs::directory_iterator(install.parent_path())->path(), install) << "nothing else is left beside the install";

    // The settings must now say 0.6.2 to agree with the new install.json. restart() goes to the
    // fixture's callback, so the path is recorded and nothing is executed.
    auto updater = shell::UpdaterBuilder(settings("0.6.2")).build();
    ASSERT_TRUE(updater) << "the new install can update itself in turn";
    ASSERT_TRUE(updater->restart());
    ASSERT_EQ(restarts.size(), 1u);
    EXPECT_EQ(restarts[0], install / "quilta_desktop");
}

TEST_F(Installation, RefusalsLeaveTheInstallUntouched) {
    const auto good = fake::package_entries("0.6.2");
    // The bad entry is added behind the complete good set, so without it the package would
    // install. Names are relative to the archive's top, hence the quilta-desktop/ prefix in the
    // cases.
    auto with = [&](std::vector<PackageEntry> extra) {
        auto e = good;
        e.insert(e.end(), extra.begin(), extra.end());
        return e;
    };
    // Changes only the content, so the file is present and readable but makes a different claim
    // from the manifest.
    auto replaced_install_json = [&](const std::string& json) {
        auto e = good;
        for (auto& entry : e)
            if (entry.name == "quilta-desktop/install.json") entry.content = json;
        return e;
    };
    auto without_program = [&] {
        std::vector<PackageEntry> e;
        for (const auto& entry : good)
            if (entry.name != "quilta-desktop/quilta_desktop") e.push_back(entry);
        return e;
    };
    // A second key pair with its own key id, which lets the error name both keys.
    fake::TestSigner stranger("\x99\x99\x99\x99\x99\x99\x99\x99");
    struct Case {
        std::string name;
        std::vector<PackageEntry> entries;
        // Runs after signing and may change either string, so a case decides whether the signature
        // still fits.
        std::function<void(std::string& package, std::string& signature)> tamper;
        std::string error;
    };
    // These packages keep a valid signature, so it is the unpacking that has to refuse them.
    auto none = [](std::string&, std::string&) {};
    // The first three cases break the signature in different places: the signed bytes, the key id
    // and the trusted comment. In the comment case 11 is the length of timestamp:1, so only the
    // first digit of the time changes. The last case signs its plain text again, since otherwise
    // the signature error would come first and the archive reader would never be reached.
    const Case cases[] = {
        {"a flipped byte", good, [](std::string& p, std::string&) { p[p.size() / 2] ^= 0x01; },
         "Update signature does not match the package"},
        {"another key", good, [&](std::string& p, std::string& s) { s = stranger.signature(p); },
         "Update signature was made with key 9999999999999999, not the configured key 8877665544332211"},
        {"an edited trusted comment", good,
         [](std::string&, std::string& s) { s.replace(s.find("timestamp:1"), 11, "timestamp:2"); },
         "Update signature's trusted comment does not match"},
        {"a ../ entry", with({{K::File, "quilta-desktop/../x", "x", 0, 0644, ""}}), none,
         "Failed to unpack update: entry quilta-desktop/../x leaves the package folder"},
        {"an absolute path", with({{K::File, "/tmp/quilta-evil", "x", 0, 0644, ""}}), none,
         "Failed to unpack update: entry /tmp/quilta-evil is an absolute path"},
        {"an entry beside the package folder", with({{K::File, "other/x", "x", 0, 0644, ""}}), none,
         "Failed to unpack update: entry other/x is outside quilta-desktop/"},
        {"a symlink", with({{K::Symlink, "quilta-desktop/lib", "", 0, 0777, "/etc"}}), none,
         "Failed to unpack update: entry quilta-desktop/lib is a symbolic link"},
        {"a hard link", with({{K::HardLink, "quilta-desktop/again", "", 0, 0644, "quilta-desktop/install.json"}}), none,
         "Failed to unpack update: entry quilta-desktop/again is a hard link"},
        {"a fifo", with({{K::Fifo, "quilta-desktop/pipe", "", 0, 0644, ""}}), none,
         "Failed to unpack update: entry quilta-desktop/pipe is a device or special file"},
        {"a file given twice", with({{K::File, "quilta-desktop/quilta_desktop", "evil", 0, 0755, ""}}), none,
         "Failed to unpack update: entry quilta-desktop/quilta_desktop appears twice"},
        {"another version's install.json",
         replaced_install_json(R"({"product":"quilta-desktop","version":"0.6.3","target":"linux","arch":"x86_64"})"), none,
         "Failed to unpack update: quilta-desktop/install.json names quilta-desktop 0.6.3 for linux-x86_64, not the offered "
         "quilta-desktop 0.6.2 for linux-x86_64"},
        {"another platform's install.json",
         replaced_install_json(R"({"product":"quilta-desktop","version":"0.6.2","target":"linux","arch":"aarch64"})"), none,
         "Failed to unpack update: quilta-desktop/install.json names quilta-desktop 0.6.2 for linux-aarch64, not the offered "
         "quilta-desktop 0.6.2 for linux-x86_64"},
        {"no program", without_program(), none, "Failed to unpack update: the package has no program quilta-desktop/quilta_desktop"},
        {"not a tar.gz", good, [&](std::string& p, std::string& s) { p = "plain text, not an archive"; s = signer.signature(p); },
         "Failed to unpack update: Unrecognized archive format"},
    };
    // One snapshot serves all cases, because each of them must leave the folder exactly as it was.
    const auto before = snapshot(install);
    for (const auto& c : cases) {
        auto package = fake::make_tar_gz(c.entries);
        auto signature = signer.signature(package);
        // Tampering has to fall between signing and publishing: earlier and the signature would
        // cover the change, later and the host would already hold the good bytes.
        c.tamper(package, signature);
        auto url = host.add_package("p.tar.gz", package);
        host.set_manifest("stable", fake::FakeReleaseHost::manifest("0.6.2", url, signature));
        auto installed = install_offer(settings());
        ASSERT_FALSE(installed) << c.name;
        EXPECT_EQ(installed.error().message, c.error) << c.name;
        // Compares modes and contents of the entire tree, so a changed permission bit fails as
        // well.
        EXPECT_EQ(snapshot(install), before) << c.name;
        EXPECT_FALSE(fs::exists(staging())) << c.name;
        // This target lies outside the install folder, where the snapshot would not show it.
        EXPECT_FALSE(fs::exists("/tmp/quilta-evil")) << c.name;
    }
}

TEST_F(Installation, FailedDownloadsLeaveTheInstallUntouched) {
    // The manifest and signature stay good for every case; only the answer at the package's path
    // is scripted, so each failure belongs to the download.
    const auto url = publish("stable", "0.6.2");
    const auto path = fake::FakeReleaseHost::package_path("quilta-desktop-0.6.2-linux-x86_64.tar.gz");
    const auto before = snapshot(install);
    struct Case {
        std::string name;
        fake::Script script;
        shell::UpdaterSettings settings;
        std::string error_start;
    };
    // The cap shrunk below the package, which is sent with its length, without, and never ending.
    auto capped = settings();
    capped.package_limit = 100;
    auto hurried = settings();
    // The deadline covers the whole download. The trickle pauses 20 ms at a time, far below the 10
    // s stall timeout, so only this 500 ms limit can end it.
    hurried.download_deadline = std::chrono::milliseconds(500);
    // With no length announced, the cap can be enforced only by counting bytes as they arrive.
    const fake::Script::Stream unsized{16, std::chrono::milliseconds(0), false};
    const fake::Script::Stream trickle{1, std::chrono::milliseconds(20), true};
    const Case cases[] = {
        {"cut off", fake::Script::fault_of(fake::Fault::TruncateBody), settings(), "Failed to download update: transfer closed with "},
        {"refused", fake::Script::status(404, "gone"), settings(), "Failed to download update: the release host answered 404"},
        {"over the cap", fake::Script{}, capped, "Failed to download update: the package is larger than 100 bytes"},
        {"over the cap without a length", fake::Script{}.streamed(unsized), capped,
         "Failed to download update: the package is larger than 100 bytes"},
        {"trickled past the deadline", fake::Script{}.streamed(trickle), hurried, "Failed to download update: Operation timed out"},
    };
    for (const auto& c : cases) {
        service.clear_scripts();
        service.script(path, c.script);
        auto installed = install_offer(c.settings);
        ASSERT_FALSE(installed) << c.name;
        // rfind from position 0 is a starts-with test. Just the beginning is compared because some
        // messages go on with details, such as byte counts, that the table does not fix.
        EXPECT_EQ(installed.error().message.rfind(c.error_start, 0), 0u) << c.name << ": " << installed.error().message;
        EXPECT_EQ(snapshot(install), before) << c.name;
        EXPECT_FALSE(fs::exists(staging())) << c.name;
    }
    // A leftover staging folder of a crashed attempt is no obstacle.
    service.clear_scripts();
    // Planted after the scripts are cleared, so the package downloads normally and the leftover is
    // the only difference from a plain installation.
    write_file(staging() / "unpacked" / "junk", "x");
    EXPECT_TRUE(install_offer(settings()));
    EXPECT_FALSE(fs::exists(staging()));
    (void)url;
}

// What scripts/package makes with GNU tar is what the updater installs.
TEST_F(Installation, ThePackageScriptsOutputInstalls) {
    const auto build = root / "build", out = root / "out";
    write_file(build / "src/app/quilta_desktop", "#!/bin/sh\necho new\n", fs::perms(0755));
    write_file(build / "src/stubs/extension_stub", "stub", fs::perms(0755));
    write_file(build / "src/stubs/ui_extension_stub", "stub", fs::perms(0755));
    // The variable is set for this one command. Only standard output is dropped, so the script's
    // error messages still reach the test log.
    const auto script = std::string("BUILD_DIR=") + build.string() + " " + QUILTA_SOURCE_DIR + "/scripts/package " + out.string() +
                        " >/dev/null";
    ASSERT_EQ(std::system(script.c_str()), 0);
    const std::string version(context::kVersion);
    const auto package = out / ("quilta-desktop-" + version + "-linux-x86_64.tar.gz");
    ASSERT_TRUE(fs::exists(package));
    // The same bytes are served and signed, so the signature covers the script's archive exactly
    // as written.
    auto bytes = read_file(package);
    auto url = host.add_package(package.filename().string(), bytes);
    host.set_manifest("stable", fake::FakeReleaseHost::manifest(version, url, signer.signature(bytes)));

    // The package carries the program's own version, which would not count as newer than itself.
    // Lowering both the install and the settings to 0.0.1 turns it into an offer and keeps the two
    // in agreement.
    make_install(install, "0.0.1");
    ASSERT_TRUE(install_offer(settings("0.0.1")));
    auto tree = snapshot(install);
    // Shows that the modes survive the trip through the script's archive: 493 is 0755 for the
    // program, and 420 below is 0644 for the icon.
    EXPECT_EQ(tree["quilta_desktop"], "493:#!/bin/sh\necho new\n");
    EXPECT_EQ(tree["icons/folders/quilta.ico"].substr(0, 4), "420:");
    EXPECT_EQ(nlohmann::json::parse(read_file(install / "install.json"))["version"], version);
}

TEST(InstallLock, OneInstallationAtATime) {
    auto first = shell::InstallLock::acquire();
    ASSERT_TRUE(first);
    // Asked for by the same process while first is still held, so the lock excludes a second
    // holder within one process too.
    auto second = shell::InstallLock::acquire();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "An update is already being installed");
    { auto moved = std::move(*first); }
    // first still exists here but was moved from. The lock went to the inner object and ended with
    // its block, so a moved-from holder must not keep it.
    EXPECT_TRUE(shell::InstallLock::acquire()) << "free again once the holder is gone";
}

// Packages signed by the real tool, in its default (digest) form and its legacy (whole file) form.
TEST_F(Installation, PackagesSignedByMinisign) {
#ifndef QUILTA_MINISIGN
    // Whether the tool is available is settled when the test is compiled, through the macro.
    GTEST_SKIP() << "minisign is not installed";
#else
    const auto keys = root / "keys";
    fs::create_directories(keys);
    const auto pub = keys / "minisign.pub", sec = keys / "minisign.key";
    // -W creates the key without a password; otherwise the tool would ask for one and the test
    // would wait.
    const auto generate = std::string(QUILTA_MINISIGN) + " -G -W -f -p " + pub.string() + " -s " + sec.string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(generate.c_str()), 0);
    auto s = settings();
    // The setting is the entire public key file, comment line included, encoded in Base64 once
    // more.
    s.pubkey = fake::base64(read_file(pub));
    int n = 0;
    for (std::string legacy : {"", " -l"}) {
        // Gives 0.6.2 for the first pass and 0.6.3 for the second, so each form has its own
        // package and file name.
        const auto version = "0.6." + std::to_string(2 + n++);
        // The first pass leaves 0.6.2 in the folder while the settings still say 0.6.1, and the
        // builder would refuse that mismatch in the second pass.
        make_install(install, "0.6.1");
        const auto file = root / ("pkg-" + version + ".tar.gz");
        fake::write_tar_gz_file(file.string(), fake::package_entries(version));
        const auto sign = std::string(QUILTA_MINISIGN) + " -S" + legacy + " -s " + sec.string() + " -m " + file.string() +
                          " -t 'file:pkg' >/dev/null 2>&1";
        ASSERT_EQ(std::system(sign.c_str()), 0);
        auto url = host.add_package_file(file.filename().string(), file.string());
        // The tool writes its signature beside the package with .minisig added to the name; the
        // manifest carries that text unchanged.
        host.set_manifest("stable", fake::FakeReleaseHost::manifest(version, url, read_file(file.string() + ".minisig")));
        auto installed = install_offer(s);
        ASSERT_TRUE(installed) << legacy << ": " << installed.error().message;
        EXPECT_EQ(nlohmann::json::parse(read_file(install / "install.json"))["version"], version) << legacy;
    }
#endif
}

// The real restart: in a child, exec replaces the process with the program, without arguments and
// without the descriptors the process held.
TEST_F(Installation, ExecRunsTheProgramWithoutArgumentsOrInheritedDescriptors) {
    const auto noted = root / "argv.txt", fds = root / "fds.txt";
    const auto program = install / "quilta_desktop";
    // The replacement program reports on itself: its path, its argument count and those listed
    // descriptors that are still open under /proc. The list comes from a file because the program
    // is to be started without arguments.
    write_file(program,
               "#!/bin/sh\nleaked=\"\"\nfor n in $(cat " + fds.string() + "); do [ -e /proc/$$/fd/$n ] && leaked=\"$leaked $n\"; done\n"
               "echo \"$0|$#|$leaked\" > " + noted.string() + "\n",
               fs::perms(0755));
    // A successful exec never returns, so it has to happen in a child while the test process stays
    // to look at the result.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string opened;
        // Descriptors opened this way survive an ordinary exec, so they show up in the report
        // unless the restart deals with them.
        for (int i = 0; i < 3; ++i) opened += std::to_string(::open("/dev/null", O_RDONLY)) + " ";  // not close-on-exec
        std::ofstream(fds) << opened;
        // Control comes back only if the exec did not happen. The child then leaves through _exit,
        // without running the fixture's cleanup or further tests: 98 if an error was returned, 99
        // if success was reported. Either differs from the 0 expected below.
        auto failed = shell::exec_program(program);
        ::_exit(failed ? 99 : 98);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The last field is empty when nothing leaked; a descriptor 5 left open would make the line
    // end in "| 5".
    EXPECT_EQ(read_file(noted), program.string() + "|0|\n") << "no arguments, no descriptor of the old process";

    // Can run in the test process itself, since a path that does not exist makes the exec fail and
    // the call return. The message ends with the system's own text for the error.
    auto missing = shell::exec_program(root / "nothing-here");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Failed to restart: " + (root / "nothing-here").string() + ": No such file or directory");
}

}  // namespace
}  // namespace quilta::testing
