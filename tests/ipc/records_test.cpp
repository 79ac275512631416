/*
 * Fixes the JSON text of the records that commands exchange, and the catalogue that describes
 * those records and commands. Sample values pass through `encode` and are compared as text, and
 * one record is decoded from JSON. `build_command_bindings` fills a `TypeRegistry` and returns the
 * command list, which ties the two halves together: a registered type must have a sample, and the
 * list's names, order and counts are fixed. Registries are local to a test, so registrations do
 * not carry over. Changing a record or adding a command therefore means changing the expected text
 * or numbers here too.
 */
#include <gtest/gtest.h>

#include <set>

#include "ipc/catalogue.hpp"

namespace quilta::ipc {
namespace {

// `name` must be the name the type is registered under, because the coverage check looks it up. It
// may repeat when one type has several samples.
struct Golden {
    const char* name;
    Json value;
    const char* json;
};

// One value of every record and enumeration, and its exact JSON text: keys in declaration order,
// optional fields present as null, enumerations externally tagged.
std::vector<Golden> golden_values() {
    // The fields left unset must be empty by default, since the expected text has null for
    // everything but `name` and `file_size`.
    EventEntry ev;
    ev.name = "file.created";
    ev.file_size = 12;
    ContainerActivityGroup cag{"w1", "Docs", {ev}};
    // Initialisers go by position, so moving a field in the struct shifts these values. Here the
    // workspace id is set and the share id empty; the failed mutation below has it the other way
    // round.
    FailedUploadInfo fui{3, "a.txt", 10, "quota", "t0", "t1", "w1", std::nullopt};
    FailedMutationInfo fmi{4, "rename", "file", "b.txt", "refused", "t0", "t1", std::nullopt, "s1", true};
    // The percentage is a value of its own that encoding passes through: 5 of 100 credits stands
    // beside 5.5, and the expected text keeps 5.5.
    CreditUsage cu{"o1", true, false, "free", 5, 100, 95, 5.5, "2026-01-01", 9};
    // The fields not assigned below rely on their defaults, which must come out as null, or as
    // false for `paused`. The two nested records are filled, so their encoding inside a parent is
    // checked as well.
    OrgInfo org;
    org.org_id = "o1";
    org.domain = "acme";
    org.name = "Acme";
    org.workspace_count = 2;
    org.credit_usage = cu;
    org.billing_error = BillingError{BillingErrorKind::CreditLimitExceeded, "over"};
    // The leading 1, 1, 2 become `id`, `change_type` and `origin`. Many neighbouring fields are
    // strings, where the compiler would not notice a swap but the expected text can.
    OrgSyncActivityEntry osae{1, 1, 2, "l1", "file", "workspace", "w1", "Docs", "w1", std::nullopt, "a.txt", std::nullopt, "t", true};
    // The change data is text that happens to hold JSON: `{}` must come out as a quoted string and
    // not as a nested object.
    FileHistoryEntry fhe{1, "file", "l1", "s1", "w1", std::nullopt, 1, 2, "{}", std::nullopt, "t"};
    // The six numbers all differ, so two swapped counters change the text.
    SyncStatusState::Syncing syncing{1, 2, 3, 4, true, 5, 6};
    // A variant without data becomes a bare string and one with data an object with a single key:
    // `Mounting` gives `"Mounting"`, while `Error{"x"}` gives `{"Error":{"message":"x"}}`. Plain
    // enumerations have a spelling of their own, which need not be the C++ one: `KeepFiles` is
    // written `keep_files`, but `NotRegistered` stays as it is. In the concurrency bounds the key
    // `default` is a C++ keyword, so the member behind it must have another name.
    return {
        {"EventEntry", encode(ev),
         R"({"event_id":null,"name":"file.created","description":null,"created":null,"acknowledged":null,"category":null,"subcategory":null,"object_id":null,"calling_user_id":null,"calling_user_name":null,"org_id":null,"workspace_id":null,"share_id":null,"user_id":null,"filename":null,"file_size":12})"},
        {"ContainerActivityGroup", encode(ContainerActivityGroup{"w1", "Docs", {}}),
         R"({"container_id":"w1","container_name":"Docs","entries":[]})"},
        {"OrgActivityGroup", encode(OrgActivityGroup{"o1", "Acme", {}, {}}),
         R"({"org_id":"o1","org_name":"Acme","workspaces":[],"shares":[]})"},
        {"ActivityResponse", encode(ActivityResponse{{}, {}, true}), R"({"orgs":[],"other":[],"has_more":true})"},
        {"WorkspaceCoverage", encode(WorkspaceCoverage{"Acme", "Docs", 3, 1, 99}),
         R"({"org_name":"Acme","workspace_name":"Docs","expected":3,"missing":1,"missing_bytes":99})"},
        {"BlockedKind", encode(BlockedKind::Retrying), R"("retrying")"},
        {"BlockedItem", encode(BlockedItem{"/a", "name", BlockedKind::Unrepresentable}),
         R"({"path":"/a","reason":"name","kind":"unrepresentable"})"},
        {"PlaceholderCoverage", encode(PlaceholderCoverage{3, 2, 1, 9, {}, {}, true}),
         R"({"expected":3,"materialised":2,"missing":1,"missing_bytes":9,"affected":[],"blocked":[],"blocked_truncated":true})"},
        {"FaultRow", encode(FaultRow{std::nullopt, "n", "bad"}), R"({"id":null,"name":"n","error":"bad"})"},
        {"ContainerSyncFault", encode(ContainerSyncFault{"orgs", 1700000000ull, 2, 1, {}}),
         R"({"listing":"orgs","ts":1700000000,"kept":2,"dropped":1,"rows":[]})"},
        {"FailedUploadInfo", encode(fui),
         R"({"id":3,"file_name":"a.txt","file_size":10,"error_reason":"quota","created_at":"t0","updated_at":"t1","workspace_id":"w1","share_id":null})"},
        {"FailedUploadPage", encode(FailedUploadPage{1, 0, {fui}}),
         R"({"total":1,"offset":0,"entries":[{"id":3,"file_name":"a.txt","file_size":10,"error_reason":"quota","created_at":"t0","updated_at":"t1","workspace_id":"w1","share_id":null}]})"},
        {"FailedMutationInfo", encode(fmi),
         R"({"id":4,"mutation_type":"rename","node_type":"file","name":"b.txt","error_reason":"refused","created_at":"t0","updated_at":"t1","workspace_id":null,"share_id":"s1","retryable":true})"},
        {"FailedMutationPage", encode(FailedMutationPage{1, 0, {fmi}}),
         R"({"total":1,"offset":0,"entries":[{"id":4,"mutation_type":"rename","node_type":"file","name":"b.txt","error_reason":"refused","created_at":"t0","updated_at":"t1","workspace_id":null,"share_id":"s1","retryable":true}]})"},
        {"UploadConcurrencyBounds", encode(UploadConcurrencyBounds{1, 10, 4}), R"({"min":1,"max":10,"default":4})"},
        {"DownloadConcurrencyBounds", encode(DownloadConcurrencyBounds{1, 8, 5}), R"({"min":1,"max":8,"default":5})"},
        {"DownloadConcurrencyEffect", encode(DownloadConcurrencyEffect{6, 2}), R"({"small_files":6,"large_files":2})"},
        {"DefaultContentPolicy", encode(DefaultContentPolicy::KeepFiles), R"("keep_files")"},
        {"GetLoginStateCommandResult", encode(GetLoginStateCommandResult{GetLoginStateCommandResult::LoggedOut{}}), R"("LoggedOut")"},
        {"GetLoginStateCommandResult",
         encode(GetLoginStateCommandResult{GetLoginStateCommandResult::LoggedIn{"u1", "a@b.c", "t"}}),
         R"({"LoggedIn":{"user_id":"u1","user_email":"a@b.c","expires_at":"t"}})"},
        {"MountState", encode(MountState{MountState::Mounting{}}), R"("Mounting")"},
        {"MountState", encode(MountState{MountState::Mounted{"/home/u/Quilta", "t"}}),
         R"({"Mounted":{"mount_path":"/home/u/Quilta","mounted_at":"t"}})"},
        {"MountState", encode(MountState{MountState::Error{"x"}}), R"({"Error":{"message":"x"}})"},
        {"DomainRebuildProgress", encode(DomainRebuildProgress{true, false, 1, 2, 3, 4}),
         R"({"started":true,"complete":false,"pages":1,"items":2,"total":3,"since_registration_secs":4})"},
        {"FileProviderHealth", encode(FileProviderHealth::NotRegistered), R"("NotRegistered")"},
        {"FileProviderFault", encode(FileProviderFault{1, 2, true, std::nullopt}),
         R"({"silent_secs":1,"reregister_attempts":2,"asked":true,"extension_resident":null})"},
        {"SyncStatusState", encode(SyncStatusState{SyncStatusState::Connected{}}), R"("Connected")"},
        {"SyncStatusState", encode(SyncStatusState{syncing}),
         R"({"Syncing":{"processing_count":1,"uploading_count":2,"total_chunks":3,"completed_chunks":4,"downloading_active":true,"recently_downloaded":5,"pending_mutations":6}})"},
        {"FastPathHealth", encode(FastPathHealth{FastPathHealth::Healthy{}}), R"("Healthy")"},
        {"FastPathHealth", encode(FastPathHealth{FastPathHealth::Degraded{3}}), R"({"Degraded":{"stalled_polls":3}})"},
        {"StuckSweepVeto", encode(StuckSweepVeto{"c", "n", "x.txt", 48, "t0", "t1"}),
         R"({"container_id":"c","node_id":"n","node_name":"x.txt","veto_count":48,"first_vetoed_at":"t0","last_vetoed_at":"t1"})"},
        {"UpdateInfo", encode(UpdateInfo{"0.7.0", std::nullopt, "d"}), R"({"version":"0.7.0","body":null,"date":"d"})"},
        {"ReleaseChannel", encode(ReleaseChannel::Stable), R"("stable")"},
        {"CreditUsage", encode(cu),
         R"({"org_id":"o1","credit_limits_enabled":true,"over_limit":false,"plan":"free","credits_used":5,"free_credit_allowance":100,"credits_remaining":95,"usage_percentage":5.5,"period_end":"2026-01-01","days_remaining":9})"},
        {"BillingErrorKind", encode(BillingErrorKind::SubscriptionUpgradeRequired), R"("SubscriptionUpgradeRequired")"},
        {"BillingError", encode(BillingError{BillingErrorKind::SubscriptionRequired, "m"}),
         R"({"kind":"SubscriptionRequired","message":"m"})"},
        {"OrgInfo", encode(org),
         R"({"org_id":"o1","domain":"acme","name":"Acme","description":null,"logo":null,"plan":null,"storage":null,"user_permission":null,"user_status":null,"billing_email":null,"homepage":null,"created":null,"updated":null,"subscriber":null,"subscriber_cancel":null,"suspended":null,"locked":null,"closed":null,"accent_color":null,"background_color":null,"workspace_count":2,"credit_usage":{"org_id":"o1","credit_limits_enabled":true,"over_limit":false,"plan":"free","credits_used":5,"free_credit_allowance":100,"credits_remaining":95,"usage_percentage":5.5,"period_end":"2026-01-01","days_remaining":9},"billing_error":{"kind":"CreditLimitExceeded","message":"over"},"paused":false})"},
        {"OverLimitOrg", encode(OverLimitOrg{"Acme", "o1", 120, 100, 3}),
         R"({"org_name":"Acme","org_id":"o1","credits_used":120,"free_credit_allowance":100,"days_remaining":3})"},
        {"OrgSyncActivityEntry", encode(osae),
         R"({"id":1,"change_type":1,"origin":2,"local_id":"l1","node_kind":"file","container_kind":"workspace","container_id":"w1","container_name":"Docs","workspace_id":"w1","share_id":null,"file_name":"a.txt","old_file_name":null,"created":"t","can_reveal":true})"},
        {"OrgSyncActivityResponse", encode(OrgSyncActivityResponse{"o1", "Acme", {}, true}),
         R"({"org_id":"o1","org_name":"Acme","entries":[],"has_more":true})"},
        {"ReportSource", encode(ReportSource::Troubleshooting), R"("Troubleshooting")"},
        {"HistorySubject", encode(HistorySubject{"l1", "file"}), R"({"local_id":"l1","node_kind":"file"})"},
        {"HistoryOpenLink", encode(HistoryOpenLink{"file", "https://x/"}), R"({"kind":"file","url":"https://x/"})"},
        {"FileHistoryEntry", encode(fhe),
         R"({"id":1,"node_kind":"file","local_id":"l1","server_id":"s1","workspace_id":"w1","share_id":null,"change_type":1,"origin":2,"change_data":"{}","current_path":null,"created":"t"})"},
        {"FileHistoryResponse",
         encode(FileHistoryResponse{"a.txt", "file", "l1", std::nullopt, "w1", std::nullopt, false, std::nullopt, {}}),
         R"({"title":"a.txt","node_kind":"file","local_id":"l1","server_id":null,"workspace_id":"w1","share_id":null,"exists":false,"open_link":null,"entries":[]})"},
    };
}

TEST(Records, GoldenJsonOfEveryRecordAndEnumeration) {
    std::set<std::string> covered;
    for (const auto& g : golden_values()) {
        // Comparing text makes key order and number format count, and not only the values. EXPECT
        // lets the loop go on, so one run lists every sample that differs.
        EXPECT_EQ(g.value.dump(), g.json) << g.name;
        // Being a set, this counts a type with several samples once, such as `MountState` with
        // three.
        covered.insert(g.name);
    }
    // Every record the catalogue registers has a golden value above.
    TypeRegistry registry;
    // Called for what it adds to `registry`; the returned command list is not needed here.
    build_command_bindings(registry);
    // The check runs from the registry to the samples: a newly registered type without a sample
    // fails, while a sample whose type is no longer registered goes unnoticed here.
    for (const auto* rec : registry.by_name()) EXPECT_TRUE(covered.count(std::string(rec->name))) << rec->name;
}

TEST(Records, AnEventEntryWithOnlyANameDecodes) {
    // `name` is the one key that must be present. A null `org_id` reads as empty, and the other
    // keys may be left out altogether.
    auto e = decode<EventEntry>(nlohmann::json{{"name", "x"}, {"org_id", nullptr}});
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_EQ(e->name, "x");
    EXPECT_FALSE(e->org_id);
    auto missing = decode<EventEntry>(nlohmann::json{{"org_id", "o"}});
    ASSERT_FALSE(missing);
    // This is the bare decoding message. For a command argument the dispatcher puts the key and
    // the command in front of it, as its test with `attachedHistory` shows.
    EXPECT_EQ(missing.error().message, "missing field `name`");
}

TEST(Catalogue, ShapeOfTheCommandList) {
    TypeRegistry registry;
    auto commands = build_command_bindings(registry);
    // This has to be an ASSERT: the loop reads `command_names()` with the same index and a fixed
    // position is read further down, so a list of another length could lead past an end.
    ASSERT_EQ(commands.size(), 71u);
    std::set<std::string_view> names;
    // `fallible`, `value` and `none` split the commands by result, and 51 + 19 + 1 = 71 accounts
    // for the whole list. `async` is counted across these kinds: 32 of the 71, leaving 39
    // synchronous.
    int async = 0, fallible = 0, value = 0, none = 0;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const auto& c = commands[i];
        // The bindings and the name list must agree position by position, not just as sets.
        EXPECT_EQ(c.name, command_names()[i]);
        names.insert(c.name);
        // The flag is a bool and adds 0 or 1.
        async += c.asynchronous;
        EXPECT_FALSE(c.deprecated);
        switch (c.result.kind) {
            case ResultDescription::Kind::Fallible:
                ++fallible;
                // Whatever a fallible command returns on success, its error is described as a
                // plain string. This fits the dispatcher tests, where a rejection arrives as a
                // JSON string.
                EXPECT_EQ(c.result.error, TypeDescription::primitive(PrimitiveKind::String)) << c.name;
                break;
            case ResultDescription::Kind::Value: ++value; break;
            // `quit_app` is the one command without a result; a second one would fail both here
            // and in the count below.
            case ResultDescription::Kind::None: ++none; EXPECT_EQ(c.name, "quit_app"); break;
        }
    }
    // The names went into a set, so a repeated one would make it smaller than the list.
    EXPECT_EQ(names.size(), 71u);
    EXPECT_EQ(async, 32);
    EXPECT_EQ(fallible, 51);
    EXPECT_EQ(value, 19);
    EXPECT_EQ(none, 1);
    EXPECT_EQ(commands.front().name, "get_login_state");
    EXPECT_EQ(commands.back().name, "get_stuck_sweep_vetoes");
    // The table's three-argument local-files command keeps its declared order and types.
    const auto& olf = commands[49];
    // The position counts from zero, so a command inserted earlier in the table shifts it.
    // Asserting the name first reports such a shift before the arguments of a different command
    // are looked at.
    ASSERT_EQ(olf.name, "open_local_folder");
    ASSERT_EQ(olf.arguments.size(), 3u);
    // The catalogue keeps the snake_case name as declared, while calls to the dispatcher use
    // camelCase keys such as `jobId`.
    EXPECT_EQ(olf.arguments[2].name, "parent_id");
    EXPECT_EQ(olf.arguments[2].type, TypeDescription::primitive(PrimitiveKind::String));

    // Enumerations count as well as records: the samples above carry 40 different names, the same
    // number. A new type needs both this number and a sample.
    EXPECT_EQ(registry.size(), 40u);
    for (const auto* rec : registry.by_name()) {
        EXPECT_FALSE(rec->deprecated);
        EXPECT_TRUE(rec->generics.empty());
    }
}

TEST(Catalogue, NestedRecordsRegisterOnceWithTheOuterPlaceholderFirst) {
    TypeRegistry registry;
    // Describing one type also registers what its fields use: the container groups and, through
    // their entries, `EventEntry`, which makes three.
    auto first = describe<OrgActivityGroup>(registry);
    ASSERT_EQ(registry.size(), 3u);
    // The outer type takes its place before its fields are visited, so the order runs from the
    // outside in. Registering a type only once its fields were done would turn it round.
    const auto& order = registry.insertion_order();
    EXPECT_EQ(order[0].name, "OrgActivityGroup");
    EXPECT_EQ(order[1].name, "ContainerActivityGroup");
    EXPECT_EQ(order[2].name, "EventEntry");
    // The second call finds all three types present, so it adds nothing and must give an equal
    // description.
    auto second = describe<OrgActivityGroup>(registry);
    EXPECT_EQ(registry.size(), 3u);
    EXPECT_EQ(first, second);

    // HistorySubject is optional for one command and required for another: one entry.
    TypeRegistry all;
    auto commands = build_command_bindings(all);
    int subjects = 0;
    // The comparison adds 0 or 1. A total of 2 would mean that the optional use had been
    // registered apart from the required one.
    for (const auto* rec : all.by_name()) subjects += rec->name == "HistorySubject";
    EXPECT_EQ(subjects, 1);
    // Being optional belongs to the argument's type, wrapped around the record, and not to the
    // registry entry. Describing `HistorySubject` again on `all` adds nothing, so it can serve to
    // build the expected value.
    EXPECT_EQ(commands[68].arguments[3].type, TypeDescription::optional(describe<HistorySubject>(all)));
}

TEST(Catalogue, IdentitiesAreDistinct) {
    TypeRegistry registry;
    build_command_bindings(registry);
    // The set drops repeated hashes, so equal sizes mean that no two registered types share one.
    // On a failure the difference tells how many collided.
    std::set<std::uint64_t> hashes;
    for (const auto& id : registry.insertion_order()) hashes.insert(id.hash);
    EXPECT_EQ(hashes.size(), registry.size());
}

}  // namespace
}  // namespace quilta::ipc
