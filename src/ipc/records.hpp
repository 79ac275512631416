// The records and enumerations that cross the IPC bridge inside command arguments and results,
// with their wire descriptions. The areas that produce these values fill these types; their JSON
// form and the front end's generated types both come from the declarations below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ipc/wire.hpp"

namespace quilta::ipc {

// Opens a traits block for a struct record / unit enumeration / tagged enumeration.
#define QUILTA_RECORD(T, MODULE, DOCS)                                          \
    template <>                                                                 \
    struct RecordTraits<T> {                                                    \
        using Self = T;                                                         \
        static constexpr std::string_view name = #T, module = MODULE, docs = DOCS; \
        static constexpr int line = __LINE__;                                   \
        static constexpr auto fields() { return std::make_tuple(
// Opens the traits of one alternative of a tagged enumeration. The wire name is passed in because
// #T would give the qualified name, "MountState::Error" instead of "Error". Like QUILTA_RECORD it
// stops inside an open make_tuple call: the fields follow as its arguments and QUILTA_END closes
// it.
#define QUILTA_ALT(T, WIRE, DOCS)                                               \
    template <>                                                                 \
    struct AltTraits<T> {                                                       \
        using Self = T;                                                         \
        static constexpr std::string_view name = WIRE, docs = DOCS;             \
        static constexpr auto fields() { return std::make_tuple(
// Closes the make_tuple call, fields() and the struct, for records and alternatives alike. With
// nothing before it the tuple is empty, as for LoggedOut. The last field must not have a comma
// after it, since a function call takes no trailing comma.
#define QUILTA_END ); } };
// One token gives both the member pointer and the name handed to field(), so renaming a member
// also renames it on the wire. __VA_OPT__ drops the comma when no docs follow: QUILTA_F(name)
// becomes field("name", &Self::name), while QUILTA_F(id, "x") becomes field("id", &Self::id, "x").
#define QUILTA_F(NAME, ...) field(#NAME, &Self::NAME __VA_OPT__(,) __VA_ARGS__)
// Opens the table of a unit enumeration, whose rows are value, wire name and docs. std::to_array
// takes its length from the rows, so an enumerator without a row still compiles but has no wire
// name here. The table is a braced list, so unlike a field list it may end with a comma.
#define QUILTA_ENUM(T, MODULE, DOCS)                                            \
    template <>                                                                 \
    struct EnumTraits<T> {                                                      \
        static constexpr std::string_view name = #T, module = MODULE, docs = DOCS; \
        static constexpr int line = __LINE__;                                   \
        static constexpr auto variants() { return std::to_array<UnitVariant<T>>({
// Closes the braced list together with the to_array call, then variants() and the struct, so it
// cannot stand in for QUILTA_END.
#define QUILTA_ENUM_END }); } };
// Complete in itself and needs no closing macro. It describes just the enclosing type; each
// alternative gets its own QUILTA_ALT block with its wire name and fields.
#define QUILTA_TAGGED(T, MODULE, DOCS)                                          \
    template <>                                                                 \
    struct TaggedTraits<T> {                                                    \
        static constexpr std::string_view name = #T, module = MODULE, docs = DOCS; \
        static constexpr int line = __LINE__;                                  \
    };

// Passed as the last argument of QUILTA_F so the call says what the flag means. Docs come before
// it, so a field that wants the flag must also pass a docs text.
inline constexpr bool kMayBeMissing = true;

// ---- activity feed ----------------------------------------------------------------------------

struct EventEntry {
    // Each optional member of this struct is registered with kMayBeMissing below. A new optional
    // one needs the flag at its QUILTA_F too; the member's type alone does not set it there.
    std::optional<std::string> event_id;
    // The one member that is neither optional nor marked as one that may be missing.
    std::string name;
    std::optional<std::string> description, created;
    // Has three states: empty means the event did not say, which is not the same as false.
    std::optional<bool> acknowledged;
    std::optional<std::string> category, subcategory, object_id, calling_user_id, calling_user_name, org_id,
        workspace_id, share_id, user_id, filename;
    // Empty means the size is not known, which a plain 0 could not tell apart from an empty file.
    std::optional<std::int64_t> file_size;
};
// The field list repeats the members by hand. One left out still compiles, but it is absent from
// the described fields, so add a new member in both places.
QUILTA_RECORD(EventEntry, "quilta/api/events", "")
    QUILTA_F(event_id, "", kMayBeMissing), QUILTA_F(name), QUILTA_F(description, "", kMayBeMissing),
    QUILTA_F(created, "", kMayBeMissing), QUILTA_F(acknowledged, "", kMayBeMissing),
    QUILTA_F(category, "", kMayBeMissing), QUILTA_F(subcategory, "", kMayBeMissing),
    QUILTA_F(object_id, "", kMayBeMissing), QUILTA_F(calling_user_id, "", kMayBeMissing),
    QUILTA_F(calling_user_name, "", kMayBeMissing), QUILTA_F(org_id, "", kMayBeMissing),
    QUILTA_F(workspace_id, "", kMayBeMissing), QUILTA_F(share_id, "", kMayBeMissing),
    QUILTA_F(user_id, "", kMayBeMissing), QUILTA_F(filename, "", kMayBeMissing),
    QUILTA_F(file_size, "", kMayBeMissing)
QUILTA_END

struct ContainerActivityGroup {
    std::string container_id, container_name;
    // Entries are held by value, so a group owns its events and stays valid after the source they
    // were built from is gone.
    std::vector<EventEntry> entries;
};
// The traits of a type must be specialised before anything instantiates them for it, so keep each
// block directly after its struct and ahead of code that encodes or describes the type.
QUILTA_RECORD(ContainerActivityGroup, "commands/activity", "")
    QUILTA_F(container_id), QUILTA_F(container_name), QUILTA_F(entries)
QUILTA_END

struct OrgActivityGroup {
    std::string org_id, org_name;
    // Both lists use the same group type, and a group carries no kind of its own. Which list it
    // sits in is what tells a workspace from a share.
    std::vector<ContainerActivityGroup> workspaces, shares;
};
QUILTA_RECORD(OrgActivityGroup, "commands/activity", "")
    QUILTA_F(org_id), QUILTA_F(org_name), QUILTA_F(workspaces), QUILTA_F(shares)
QUILTA_END

struct ActivityResponse {
    std::vector<OrgActivityGroup> orgs;
    // A flat list beside the grouped one. Its entries have no enclosing group, so just their own
    // optional ids can say where they belong.
    std::vector<EventEntry> other;
    // Starts as false, so a producer that cuts the list short has to set it, or the answer reads
    // as complete.
    bool has_more = false;
};
QUILTA_RECORD(ActivityResponse, "commands/activity", "")
    QUILTA_F(orgs), QUILTA_F(other),
    QUILTA_F(has_more, " `true` when older events of the window were left out: a larger `limit` shows them.")
QUILTA_END

// ---- placeholder coverage ---------------------------------------------------------------------

struct WorkspaceCoverage {
    // Names without ids: enough to show the row, not to address the workspace in a later command.
    std::string org_name, workspace_name;
    // Counts are 32 bits wide while the byte total is 64, because a sum of file sizes passes the
    // 32-bit limit of 4,294,967,295 bytes at about 4 GiB.
    std::uint32_t expected = 0, missing = 0;
    std::int64_t missing_bytes = 0;
};
// The docs texts are data kept in the traits, not comments, so rewording one changes the
// description built from it. Their "\n " sequences are line breaks inside that text.
QUILTA_RECORD(WorkspaceCoverage, "coverage",
              " Per-workspace detail, so the answer to \"where is it missing\" doesn't require\n reading a log.")
    QUILTA_F(org_name), QUILTA_F(workspace_name), QUILTA_F(expected), QUILTA_F(missing),
    QUILTA_F(missing_bytes, " Total size of the missing files, in bytes. Folders contribute nothing.")
QUILTA_END

enum class BlockedKind { Unrepresentable, Retrying };
// Rows name their enumerator explicitly, so the order here is free and need not follow the
// enumeration.
QUILTA_ENUM(BlockedKind, "coverage",
            " Which of the two blocked states an item is in.\n\n A discriminator rather than prose, because the page has to say something\n different for each and the two things it says are close to opposites: one is\n \"this will never appear until you rename it on the server\", the other is\n \"this is still being retried and will apply itself when whatever is holding\n the file lets go\". Deciding that by matching on the `reason` string would put\n the choice in the frontend's hands and break the moment the wording changed.")
    {BlockedKind::Unrepresentable, "unrepresentable",
     " The server-side name cannot exist on this filesystem. Nothing local\n fixes it."},
    {BlockedKind::Retrying, "retrying", " The operation keeps failing, and is still being retried on a long\n interval."},
QUILTA_ENUM_END

struct BlockedItem {
    std::string path, reason;
    // The default is the state that needs a rename on the server. A producer reporting an
    // operation still being retried must set Retrying itself, or the page gives the opposite
    // advice.
    BlockedKind kind = BlockedKind::Unrepresentable;
};
QUILTA_RECORD(BlockedItem, "coverage",
              " One item the app has not managed to apply on this machine, with the reason\n in the user's terms.")
    QUILTA_F(path), QUILTA_F(reason), QUILTA_F(kind)
QUILTA_END

struct PlaceholderCoverage {
    // Three separate counters; none is derived from the others here, so whoever fills the struct
    // sets them all and keeps them in agreement.
    std::uint32_t expected = 0, materialised = 0, missing = 0;
    std::int64_t missing_bytes = 0;
    // The vector keeps the order it was given and nothing here sorts it, so "worst first" is the
    // producer's duty.
    std::vector<WorkspaceCoverage> affected;
    // Can hold items that `missing` does not count: with nothing missing and one delete that keeps
    // failing, `missing` is 0 and this list has one item. Do not treat its size as a part of
    // `missing`.
    std::vector<BlockedItem> blocked;
    // When true, the size of `blocked` is a lower bound and not a count.
    bool blocked_truncated = false;
};
QUILTA_RECORD(PlaceholderCoverage, "coverage", " What the DB expects on disk, versus what is there.")
    QUILTA_F(expected, " Nodes across all joined workspaces."),
    QUILTA_F(materialised, " Of those, present on disk as a placeholder with the right identity."),
    QUILTA_F(missing), QUILTA_F(missing_bytes),
    QUILTA_F(affected, " Workspaces with at least one missing node, worst first."),
    QUILTA_F(blocked, " Items not applied on this machine, and why. Mostly a subset of `missing`;\n a delete that keeps failing lands here too, as an item extra on disk. `kind`\n tells them apart."),
    QUILTA_F(blocked_truncated, " Whether `blocked` is truncated because the quarantine hit its cap and\n stopped recording; the page must say so, or it reads as a complete list.")
QUILTA_END

// ---- listing faults ---------------------------------------------------------------------------

struct FaultRow {
    // A row that failed to parse may lack either of these. Unlike the optionals of EventEntry they
    // are registered without kMayBeMissing.
    std::optional<std::string> id, name;
    // Not optional, so a row without id and name still has its complaint to show.
    std::string error;
};
QUILTA_RECORD(FaultRow, "db/helpers/container_sync_health",
              " A dropped row, as much of it as is worth keeping on disk.\n\n The raw JSON that [`DroppedRow`] carries into the log is dropped here: the\n log is where a row is read in full, and this record only has to say which\n container and which complaint.")
    QUILTA_F(id), QUILTA_F(name), QUILTA_F(error)
QUILTA_END

struct ContainerSyncFault {
    // Free text and not an enumeration, so the compiler will not notice a misspelt or new listing
    // name.
    std::string listing;
    // Seconds, not milliseconds. The default 0 would read as 1 January 1970, so it has to be set.
    u64 ts = 0;
    // `dropped` is the true number of skipped rows. `rows` is capped, so its size can be smaller
    // and must not be used as the count.
    usize kept = 0, dropped = 0;
    std::vector<FaultRow> rows;
};
QUILTA_RECORD(ContainerSyncFault, "db/helpers/container_sync_health", " One listing that last came back incomplete.")
    QUILTA_F(listing, " The listing in the caller's terms: `workspaces`, `orgs`, `shares`, `workspace shares`."),
    QUILTA_F(ts, " Unix seconds when the listing was last seen incomplete."),
    QUILTA_F(kept, " Rows that parsed and were written; sync is not stopped, this many containers\n did refresh."),
    QUILTA_F(dropped, " Rows that could not be parsed and were skipped."),
    QUILTA_F(rows, " Up to `MAX_RECORDED_ROWS` of the offending rows.")
QUILTA_END

// ---- uploads and downloads --------------------------------------------------------------------

struct FailedUploadInfo {
    // Identifies the failed upload within the list; the file name need not be unique.
    std::int32_t id = 0;
    std::string file_name;
    std::int64_t file_size = 0;
    // The times travel as text and this type does not fix their format, so a consumer should not
    // assume one from here.
    std::string error_reason, created_at, updated_at;
    // The type does not force exactly one of the two to be set, so a reader has to cope with both
    // being empty.
    std::optional<std::string> workspace_id, share_id;
};
QUILTA_RECORD(FailedUploadInfo, "commands/uploads", " Summary of a permanently-failed upload surfaced to the troubleshooting UI.")
    QUILTA_F(id), QUILTA_F(file_name), QUILTA_F(file_size), QUILTA_F(error_reason), QUILTA_F(created_at),
    QUILTA_F(updated_at), QUILTA_F(workspace_id), QUILTA_F(share_id)
QUILTA_END

struct FailedUploadPage {
    // `total` covers the whole list and `entries` just this page. With total 45 and offset 40, at
    // most five entries remain; the next page starts at offset plus entries.size(), and the list
    // ends when that sum reaches total.
    std::uint32_t total = 0, offset = 0;
    std::vector<FailedUploadInfo> entries;
};
QUILTA_RECORD(FailedUploadPage, "commands/uploads", " One page of the failed-upload list, plus the count of everything behind it.")
    QUILTA_F(total, " Failed uploads in total — not just the ones in `entries`."),
    QUILTA_F(offset, " The offset this page starts at, echoed back so a caller can tell that the page\n it asked for is the page it got after a concurrent retry of all failed uploads."),
    QUILTA_F(entries)
QUILTA_END

struct FailedMutationInfo {
    // A separate id space from a typical client's view: pass it with the command meant for
    // changes, not with one meant for uploads.
    std::int32_t id = 0;
    // The two type members are plain text, so a new kind of change needs no edit here but gets no
    // compile-time check either. An unknown `name` is sent as empty text, not as null.
    std::string mutation_type, node_type, name, error_reason, created_at, updated_at;
    std::optional<std::string> workspace_id, share_id;
    // Starts as false, so an entry whose producer never decides the matter offers no retry.
    bool retryable = false;
};
QUILTA_RECORD(FailedMutationInfo, "commands/changes", " A local change (rename, move, delete, new folder, transfer) the service refused for good.")
    QUILTA_F(id), QUILTA_F(mutation_type), QUILTA_F(node_type),
    QUILTA_F(name, " The item's name as far as it is known here; empty when it is not."), QUILTA_F(error_reason),
    QUILTA_F(created_at), QUILTA_F(updated_at), QUILTA_F(workspace_id), QUILTA_F(share_id),
    QUILTA_F(retryable, " Whether `retry_mutation` may send it again (a failed new folder's items are gone here).")
QUILTA_END

struct FailedMutationPage {
    // Pages the same way as FailedUploadPage: `total` counts the whole list, `offset` is where
    // `entries` begins.
    std::uint32_t total = 0, offset = 0;
    std::vector<FailedMutationInfo> entries;
};
QUILTA_RECORD(FailedMutationPage, "commands/changes", " One page of the failed-change list, plus the count of everything behind it.")
    QUILTA_F(total, " Failed changes in total — not just the ones in `entries`."), QUILTA_F(offset), QUILTA_F(entries)
QUILTA_END

inline constexpr std::string_view kBoundsDocs =
    " The range the concurrency setting may take, so the frontend cannot offer a\n value the setter would reject.";

// Uploads and downloads share the bounds shape; "default" is a C++ keyword, hence `default_`.
template <class T>
struct BoundsTraits {
    // Holds what the two bounds records share. Each specialisation below inherits this and adds
    // its own name, module and line.
    static constexpr std::string_view docs = kBoundsDocs;
    // Taking member pointers needs a complete T. That holds because the body is instantiated on
    // use, after the bounds struct has been defined.
    static constexpr auto fields() {
        // The keys are written out because QUILTA_F would turn the member name into "default_",
        // underscore included, and because there is no Self alias here.
        return std::make_tuple(field("min", &T::min), field("max", &T::max), field("default", &T::default_));
    }
};

struct UploadConcurrencyBounds {
    // All three start at 0, a range that admits nothing but 0, so the producer must fill them
    // before the record is sent. A sensible value has min <= default_ <= max; the type does not
    // check it.
    std::uint32_t min = 0, max = 0, default_ = 0;
};
// Written by hand instead of with QUILTA_RECORD, which would declare its own docs and field list
// in place of the inherited ones.
template <>
struct RecordTraits<UploadConcurrencyBounds> : BoundsTraits<UploadConcurrencyBounds> {
    static constexpr std::string_view name = "UploadConcurrencyBounds", module = "commands/uploads";
    static constexpr int line = __LINE__;
};

struct DownloadConcurrencyBounds {
    // A struct of its own and not an alias of the upload one: traits are chosen by type, so an
    // alias would specialise RecordTraits twice for the same type and fail to compile.
    std::uint32_t min = 0, max = 0, default_ = 0;
};
// Differs from the upload specialisation just in name, module and line; a change to the keys or
// docs belongs in BoundsTraits and reaches both.
template <>
struct RecordTraits<DownloadConcurrencyBounds> : BoundsTraits<DownloadConcurrencyBounds> {
    static constexpr std::string_view name = "DownloadConcurrencyBounds", module = "commands/downloads";
    static constexpr int line = __LINE__;
};

struct DownloadConcurrencyEffect {
    // Two results of one setting, kept apart because large transfers have their own, tighter
    // queue. Adding them up would not give the value the user chose.
    std::uint32_t small_files = 0, large_files = 0;
};
QUILTA_RECORD(DownloadConcurrencyEffect, "commands/downloads",
              " How many *large* files download at once at a given setting.\n\n Large transfers are queued separately and far more tightly, so the frontend\n shows both numbers to state the whole effect of the setting.")
    QUILTA_F(small_files), QUILTA_F(large_files)
QUILTA_END

enum class DefaultContentPolicy { OnDemand, KeepFiles, SyncEverything };
// The wire names are typed by hand and not derived from the enumerators, so renaming KeepFiles in
// C++ leaves "keep_files" and the stored rows untouched.
QUILTA_ENUM(DefaultContentPolicy, "db/helpers/settings",
            " Global default hydration (\"content\") policy for macOS File Provider items.\n\n Persisted in the `settings` table under [`KEY_DEFAULT_CONTENT_POLICY`] and\n read by **both** processes: the app renders/writes it from the settings UI,\n and the File Provider extension reads it to resolve each item's\n `-[NSFileProviderItem contentPolicy]`. The stored strings are stable\n (`snake_case`) — do not rename without a migration of existing rows.\n\n The same `snake_case` wire names are what the generated TypeScript binding\n uses, so the frontend's union type is\n `\"on_demand\" | \"keep_files\" | \"sync_everything\"`.")
    {DefaultContentPolicy::OnDemand, "on_demand",
     " Files and folders stay dataless; content hydrates on read and remains\n evictable. Maps to `NSFileProviderContentPolicyDownloadLazily`. Default."},
    {DefaultContentPolicy::KeepFiles, "keep_files",
     " Files download eagerly and never dehydrate; folders stay lazy so the\n whole tree is not force-walked. Files map to\n `DownloadEagerlyAndKeepDownloaded`, folders to `DownloadLazily`."},
    {DefaultContentPolicy::SyncEverything, "sync_everything",
     " Files *and* folders download eagerly and never dehydrate — the folder\n policy recursively schedules the entire subtree down to local disk."},
QUILTA_ENUM_END

// ---- login, mount and provider state ----------------------------------------------------------

struct GetLoginStateCommandResult {
    // Account details live inside this alternative, so they cannot be read or left behind once the
    // state is LoggedOut.
    struct LoggedIn {
        std::string user_id, user_email, expires_at;
    };
    // An empty struct of its own, because the alternative needs a distinct type to carry its
    // AltTraits.
    struct LoggedOut {};
    // A default-made variant holds its first alternative, here LoggedIn with empty strings. A
    // producer therefore has to assign LoggedOut explicitly, and reordering the list changes what
    // a default value means.
    std::variant<LoggedIn, LoggedOut> value;
};
// A new alternative takes three steps: the nested struct, its place in the variant, and a
// QUILTA_ALT block with its wire name.
QUILTA_TAGGED(GetLoginStateCommandResult, "commands/auth", "")
QUILTA_ALT(GetLoginStateCommandResult::LoggedIn, "LoggedIn", "")
    QUILTA_F(user_id), QUILTA_F(user_email), QUILTA_F(expires_at)
QUILTA_END
QUILTA_ALT(GetLoginStateCommandResult::LoggedOut, "LoggedOut", "")
QUILTA_END

struct MountState {
    // First in the variant below, so a default MountState is Unmounted. Keep it first.
    struct Unmounted {};
    struct Mounting {};
    struct Mounted {
        // Present just while mounted: assigning another alternative destroys both texts, so no
        // stale path survives an unmount.
        std::string mount_path, mounted_at;
    };
    struct Error {
        // The reason for the failure belongs to this state alone; going back to Mounting discards
        // it.
        std::string message;
    };
    // The variant holds exactly one state at a time, so combinations such as mounted with an error
    // message cannot be expressed.
    std::variant<Unmounted, Mounting, Mounted, Error> value;
};
QUILTA_TAGGED(MountState, "state/mod", " State of the local mount.")
QUILTA_ALT(MountState::Unmounted, "Unmounted", "")
QUILTA_END
QUILTA_ALT(MountState::Mounting, "Mounting", "")
QUILTA_END
QUILTA_ALT(MountState::Mounted, "Mounted", "")
    QUILTA_F(mount_path), QUILTA_F(mounted_at)
QUILTA_END
QUILTA_ALT(MountState::Error, "Error", "")
    QUILTA_F(message)
QUILTA_END

struct DomainRebuildProgress {
    // `complete` is meaningful together with `started`. The type allows complete without started,
    // so the producer must not set that pair.
    bool started = false, complete = false;
    // Guard against a `total` of 0, which means the size is not known yet. With 50 items of 200 a
    // reader can show 25 percent; before the first page lands there is nothing to divide by.
    std::uint32_t pages = 0, items = 0, total = 0, since_registration_secs = 0;
};
QUILTA_RECORD(DomainRebuildProgress, "commands/mount",
              " How far the macOS File Provider has got rebuilding since the current domain\n registration.\n\n The domain reset returns before the extension has listed anything, so the\n frontend asks what actually happened instead of reporting success. The values\n come from the durable per-page pass record the extension writes, compared\n against the registration stamp, so a pass belonging to the previous\n registration is never taken for the current one.")
    QUILTA_F(started, " Whether the extension has served a working-set page under the current\n registration; false means the system has asked it for nothing yet."),
    QUILTA_F(complete, " Whether that pass delivered its final page; the only state that reads as done."),
    QUILTA_F(pages, " Pages delivered in the current pass."), QUILTA_F(items, " Items delivered in the current pass."),
    QUILTA_F(total, " Items the enumerator reported for the whole container, or 0 before the\n first page lands."),
    QUILTA_F(since_registration_secs, " Seconds since the current domain registration, so the caller can decide\n when silence has lasted long enough to report.")
QUILTA_END

enum class FileProviderHealth { Healthy, NotRegistered, Unsupported };
// Here the wire names repeat the enumerators' spelling, unlike the snake case of
// DefaultContentPolicy. Follow the style of the table you extend.
QUILTA_ENUM(FileProviderHealth, "commands/mount",
            " Health of the macOS File Provider extension, shown on the dashboard so an\n unregistered domain does not hide behind a green \"Connected\" badge (which\n reflects only connectivity to the service). It covers only the one fault a\n single reading detects reliably: a domain that no longer resolves.")
    {FileProviderHealth::Healthy, "Healthy", " Domain is registered — the Finder folder is available."},
    {FileProviderHealth::NotRegistered, "NotRegistered",
     " The system no longer resolves the domain, so the Finder folder is gone\n although the app believes it is mounted. Reliable, and raised at once."},
    {FileProviderHealth::Unsupported, "Unsupported",
     " Nothing to diagnose: not macOS, a build without the extension, or logged\n out or not yet mounted. The frontend shows no error."},
QUILTA_ENUM_END

struct FileProviderFault {
    // Two separate measures: the silence is counted under the current registration, while the
    // attempts add up over registrations. A short silence can therefore stand beside a high
    // attempt count.
    std::uint32_t silent_secs = 0, reregister_attempts = 0;
    // The default false blames the registration, so a producer that knows a page was requested
    // must set it.
    bool asked = false;
    // Test has_value() before the value: empty means the probe failed, and an `if` on the optional
    // itself would also be true for a contained false.
    std::optional<bool> extension_resident;
};
QUILTA_RECORD(FileProviderFault, "commands/mount",
              " A File Provider extension the app has given up recovering by itself.\n\n Raised not on the first silence but once the recovery ladder (re-signal,\n then re-register, with backoff) has reached its ceiling and the app has\n logged once, at error level, that the extension is apparently permanently\n dead.")
    QUILTA_F(silent_secs, " How long the extension has produced nothing under the current registration."),
    QUILTA_F(reregister_attempts, " How many domain re-registrations have already been spent on it."),
    QUILTA_F(asked, " Whether the system has handed the extension a page to build since the domain\n was registered: false points at the registration, true at the extension."),
    QUILTA_F(extension_resident, " Whether an extension process is resident; null when the probe could not\n tell, never folded into false.")
QUILTA_END

// ---- sync -------------------------------------------------------------------------------------

struct SyncStatusState {
    // First in the variant, so a default SyncStatusState reads as Connected. Code that does not
    // know the state yet must not send a default one.
    struct Connected {};
    struct Syncing {
        // Chunk progress is completed over total, for instance 30 of 120 is 25 percent.
        // `total_chunks` can be 0 while just mutations are outstanding, so check it before
        // dividing.
        std::int64_t processing_count = 0, uploading_count = 0, total_chunks = 0, completed_chunks = 0;
        // Tells of downloads that finished recently, not of one in flight, so it can be false
        // while a long first download is still running.
        bool downloading_active = false;
        // `recently_downloaded` looks back and `pending_mutations` looks ahead, so the two must
        // not be added into one amount of remaining work. A lone pending rename is enough for
        // Syncing with the other counts at 0.
        std::int64_t recently_downloaded = 0, pending_mutations = 0;
    };
    struct Paused {};
    struct Offline {};
    // The counters exist just inside Syncing, so a consumer must check the alternative before
    // reading them, and a change to Paused drops them.
    std::variant<Connected, Syncing, Paused, Offline> value;
};
QUILTA_TAGGED(SyncStatusState, "commands/sync", "")
QUILTA_ALT(SyncStatusState::Connected, "Connected", "")
QUILTA_END
QUILTA_ALT(SyncStatusState::Syncing, "Syncing", "")
    QUILTA_F(processing_count), QUILTA_F(uploading_count), QUILTA_F(total_chunks), QUILTA_F(completed_chunks),
    QUILTA_F(downloading_active, " Background downloads have completed files very recently."),
    QUILTA_F(recently_downloaded, " Files downloaded in the last few minutes: a momentum indicator, since the\n total still queued is not known to the client."),
    QUILTA_F(pending_mutations, " Structural mutations still outstanding (folder creation, rename, move,\n delete). They produce no upload jobs, so they are counted here: a folder\n creation or a rename must not report `Connected` while the item still shows\n as syncing.")
QUILTA_END
QUILTA_ALT(SyncStatusState::Paused, "Paused", "")
QUILTA_END
QUILTA_ALT(SyncStatusState::Offline, "Offline", "")
QUILTA_END

struct FastPathHealth {
    // The default state, as the first alternative below: a value nobody has filled in reads as
    // Healthy.
    struct Healthy {};
    struct Degraded {
        // Counts polls in a row, not seconds, so how long the stall has lasted depends on the
        // polling interval.
        std::uint32_t stalled_polls = 0;
    };
    std::variant<Healthy, Degraded> value;
};
// Sent beside SyncStatusState, not inside it: a client can be Syncing and Degraded at once, and a
// page needs both values to show that.
QUILTA_TAGGED(FastPathHealth, "commands/sync",
              " Whether the push path still delivers remote changes.\n\n An enum of its own rather than a variant of `SyncStatusState`: that one says\n what sync is doing now, and a stalled event stream is orthogonal to every\n answer it gives (uploads keep running, the client stays connected, only\n inbound news has stopped). Folding it in would replace `Syncing` and hide\n live upload progress.")
QUILTA_ALT(FastPathHealth::Healthy, "Healthy", " The events cursor is advancing; remote changes arrive within seconds.")
QUILTA_END
QUILTA_ALT(FastPathHealth::Degraded, "Degraded",
           " The cursor has not advanced for `stalled_polls` consecutive polls; remote\n changes, deletes above all, reach the client only through container listings.")
    QUILTA_F(stalled_polls)
QUILTA_END

struct StuckSweepVeto {
    // The ids address the node; the name is for display and may be shared by nodes in other
    // folders.
    std::string container_id, node_id, node_name;
    // Counts consecutive passes, so one pass on which listing and details agree breaks the run. It
    // is a measure of how long the disagreement has lasted, not a threshold for deleting.
    std::int32_t veto_count = 0;
    // Both times belong to the same run: the first stays put while the last moves with each
    // further veto.
    std::string first_vetoed_at, last_vetoed_at;
};
QUILTA_RECORD(StuckSweepVeto, "commands/sync",
              " A node the absence sweep has repeatedly refused to delete.\n\n Reported, not acted on: a veto is still correct at the 48th pass, so what is\n stuck is the client's understanding, and the honest move is to show the user\n which files are affected rather than start deleting on the strength of a\n counter.")
    QUILTA_F(container_id), QUILTA_F(node_id), QUILTA_F(node_name),
    QUILTA_F(veto_count, " Consecutive sync passes on which the folder listing and the node's own\n details endpoint disagreed about whether the node exists."),
    QUILTA_F(first_vetoed_at), QUILTA_F(last_vetoed_at)
QUILTA_END

// ---- updates ----------------------------------------------------------------------------------

struct UpdateInfo {
    // The one member an update has to have; notes and date may be empty, and a page must be able
    // to show the version alone.
    std::string version;
    std::optional<std::string> body, date;
};
QUILTA_RECORD(UpdateInfo, "commands/updater", "")
    QUILTA_F(version), QUILTA_F(body), QUILTA_F(date)
QUILTA_END

enum class ReleaseChannel { Stable, Beta, Alpha };
// Stable is also the fallback for tags nobody recognises, so a version ending in "-rc" is reported
// as "stable". A further channel needs an enumerator, a row here and a matching rule where the
// version text is read.
QUILTA_ENUM(ReleaseChannel, "commands/updater",
            " The release channel the running build belongs to, read from its version\n text. It must agree with the rule that decides where a build is published,\n or a build checks an endpoint nothing was published to. An unrecognised\n pre-release tag (\"-rc\") counts as `stable`.")
    {ReleaseChannel::Stable, "stable", ""}, {ReleaseChannel::Beta, "beta", ""}, {ReleaseChannel::Alpha, "alpha", ""},
QUILTA_ENUM_END

// ---- organisations ----------------------------------------------------------------------------

struct CreditUsage {
    std::string org_id;
    // `over_limit` speaks of an enforced limit, so read it together with the flag before it.
    bool credit_limits_enabled = false, over_limit = false;
    std::string plan;
    // Signed, so the type can carry a negative remainder; nothing here clamps it at 0.
    std::int64_t credits_used = 0, free_credit_allowance = 0, credits_remaining = 0;
    // A value of its own, not computed here from used and allowance. Changing `credits_used` alone
    // leaves it out of step.
    double usage_percentage = 0;
    std::string period_end;
    std::int32_t days_remaining = 0;
};
QUILTA_RECORD(CreditUsage, "state/mod", " Credit usage snapshot for an organization, fetched from the billing API.")
    QUILTA_F(org_id), QUILTA_F(credit_limits_enabled),
    QUILTA_F(over_limit, " The org exceeded an enforced credit limit (API rejects gated operations)."),
    QUILTA_F(plan), QUILTA_F(credits_used), QUILTA_F(free_credit_allowance), QUILTA_F(credits_remaining),
    QUILTA_F(usage_percentage), QUILTA_F(period_end), QUILTA_F(days_remaining)
QUILTA_END

enum class BillingErrorKind { SubscriptionRequired, SubscriptionUpgradeRequired, CreditLimitExceeded };
// The enumerators are numbered 0, 1 and 2. The codes in the docs are text, so an API code such as
// 1695 has to be mapped to its enumerator and must not be cast.
QUILTA_ENUM(BillingErrorKind, "quilta/api/error", " Categorises the three billing error codes.")
    {BillingErrorKind::SubscriptionRequired, "SubscriptionRequired",
     " 1688 — no active subscription or free-tier credits exhausted."},
    {BillingErrorKind::SubscriptionUpgradeRequired, "SubscriptionUpgradeRequired",
     " 1695 — feature requires a higher-tier plan."},
    {BillingErrorKind::CreditLimitExceeded, "CreditLimitExceeded", " 1696 — free-tier credit limit exceeded."},
QUILTA_ENUM_END

struct BillingError {
    // The default is a real error and not a "none" value. Absence is expressed by the empty
    // optional in OrgInfo, so do not send a default BillingError to mean that all is well.
    BillingErrorKind kind = BillingErrorKind::SubscriptionRequired;
    std::string message;
};
QUILTA_RECORD(BillingError, "state/container_state", " A billing error captured from an API response.")
    QUILTA_F(kind), QUILTA_F(message, " The error message from the API (may include usage details).")
QUILTA_END

struct OrgInfo {
    // Required in each answer, unlike most of the descriptive members that follow, which may be
    // empty.
    std::string org_id, domain, name;
    std::optional<std::string> description, logo, plan;
    // Empty means the amount was not given; 0 would claim that it is known to be nothing.
    std::optional<std::int64_t> storage;
    std::optional<std::string> user_permission, user_status, billing_email, homepage, created, updated;
    // Optional flags with three states. `if (org.suspended)` asks whether a value is present, so
    // it is true for a contained false; use `value_or(false)` to ask about the flag itself.
    std::optional<bool> subscriber, subscriber_cancel, suspended, locked, closed;
    std::optional<std::string> accent_color, background_color;
    // Always present, so 0 cannot be told from a count that was never filled in.
    usize workspace_count = 0;
    // std::optional needs a complete type, so CreditUsage and BillingError must stay defined above
    // this struct.
    std::optional<CreditUsage> credit_usage;
    // Independent of `credit_usage`: either may be set without the other, so a page should check
    // both.
    std::optional<BillingError> billing_error;
    // A plain flag and not an optional like those above, so it has no "unknown" state and defaults
    // to not paused.
    bool paused = false;
};
QUILTA_RECORD(OrgInfo, "commands/orgs", "")
    QUILTA_F(org_id), QUILTA_F(domain), QUILTA_F(name), QUILTA_F(description), QUILTA_F(logo), QUILTA_F(plan),
    QUILTA_F(storage), QUILTA_F(user_permission), QUILTA_F(user_status), QUILTA_F(billing_email),
    QUILTA_F(homepage), QUILTA_F(created), QUILTA_F(updated), QUILTA_F(subscriber), QUILTA_F(subscriber_cancel),
    QUILTA_F(suspended), QUILTA_F(locked), QUILTA_F(closed), QUILTA_F(accent_color), QUILTA_F(background_color),
    QUILTA_F(workspace_count), QUILTA_F(credit_usage), QUILTA_F(billing_error), QUILTA_F(paused)
QUILTA_END

struct OverLimitOrg {
    // Carries both name and id, so a notice can show the first and link by the second without
    // looking up the OrgInfo.
    std::string org_name, org_id;
    // The overage itself is not sent. With 1200 used and an allowance of 1000, a reader gets 200
    // by subtraction.
    std::int64_t credits_used = 0, free_credit_allowance = 0;
    std::int32_t days_remaining = 0;
};
QUILTA_RECORD(OverLimitOrg, "commands/orgs", "")
    QUILTA_F(org_name), QUILTA_F(org_id), QUILTA_F(credits_used), QUILTA_F(free_credit_allowance),
    QUILTA_F(days_remaining)
QUILTA_END

struct OrgSyncActivityEntry {
    // Discriminants stay plain integers, so a value this build does not know passes through
    // unchanged. The documented numbering starts at 1, which leaves the default 0 to mean that
    // nothing was filled in.
    std::int32_t id = 0, change_type = 0, origin = 0;
    // `container_kind` says how to read `container_id`, so the two must be set together.
    std::string local_id, node_kind, container_kind, container_id, container_name;
    std::optional<std::string> workspace_id, share_id;
    std::string file_name;
    // Empty unless the entry records a rename. A page should test it before showing "old to new",
    // not compare it with `file_name`.
    std::optional<std::string> old_file_name;
    std::string created;
    // A snapshot from when the answer was built: the row can vanish before the user clicks, so the
    // reveal command still has to handle a missing item.
    bool can_reveal = false;
};
QUILTA_RECORD(OrgSyncActivityEntry, "commands/org_sync_activity", "")
    QUILTA_F(id), QUILTA_F(change_type, " `ChangeType` discriminant of the history module (1=Created, 2=Deleted, etc.)"),
    QUILTA_F(origin, " `Origin` discriminant of the history module (1=Local, 2=Remote)."), QUILTA_F(local_id),
    QUILTA_F(node_kind), QUILTA_F(container_kind, " `'workspace'` or `'share'`."), QUILTA_F(container_id),
    QUILTA_F(container_name), QUILTA_F(workspace_id), QUILTA_F(share_id),
    QUILTA_F(file_name, " Display name pulled from `change_data` (current name for Created/Renamed,\n `last_known_name` for Deleted). Falls back to `local_id` when nothing is\n recorded."),
    QUILTA_F(old_file_name, " Old name for rename / RenamedAndMoved events."), QUILTA_F(created),
    QUILTA_F(can_reveal, " `true` if the live `*_files` / `*_folders` row still exists, so the UI\n can show the reveal-in-file-manager button.")
QUILTA_END

struct OrgSyncActivityResponse {
    std::string org_id, org_name;
    // Nothing here orders the entries; they reach the page in the order the producer stored them.
    std::vector<OrgSyncActivityEntry> entries;
    bool has_more = false;
};
QUILTA_RECORD(OrgSyncActivityResponse, "commands/org_sync_activity", "")
    QUILTA_F(org_id), QUILTA_F(org_name), QUILTA_F(entries),
    QUILTA_F(has_more, " `true` when older entries of the week were left out: a larger `limit` shows them.")
QUILTA_END

// ---- reports and history ----------------------------------------------------------------------

enum class ReportSource { Login, Troubleshooting, FileHistory };
// There is no row for an unknown screen, so a caller must name one of these three.
QUILTA_ENUM(ReportSource, "bugsnag/user_report",
            " The screen a user report was filed from. It becomes the report event's\n context, the first thing a person triaging the report reads. An enum rather\n than free text because it crosses IPC: the frontend cannot invent a context,\n and a fourth screen cannot be added without naming it here.")
    {ReportSource::Login, "Login", " `/login/report-problem`, filed by someone who is not signed in."},
    {ReportSource::Troubleshooting, "Troubleshooting", " `/(app)/troubleshooting`."},
    {ReportSource::FileHistory, "FileHistory", " `/(app)/history/[local_id]`, filed against one file's history."},
QUILTA_ENUM_END

struct HistorySubject {
    // The id travels with its kind because live files and folders are kept in separate tables, so
    // the id alone does not say where to look.
    std::string local_id, node_kind;
};
QUILTA_RECORD(HistorySubject, "commands/file_history", "")
    QUILTA_F(local_id), QUILTA_F(node_kind)
QUILTA_END

struct HistoryOpenLink {
    // `kind` describes what `url` opens, which can be a parent and not the item asked about. Set
    // the two together, or the button label will not match its target.
    std::string kind, url;
};
QUILTA_RECORD(HistoryOpenLink, "commands/file_history", "")
    QUILTA_F(kind, " `\"file\"`, `\"folder\"`, or `\"workspace\"`. Drives the button label and\n icon in the UI."),
    QUILTA_F(url)
QUILTA_END

// One file_history row as stored; change_data stays the stored text.
struct FileHistoryEntry {
    std::int32_t id = 0;
    std::string node_kind, local_id;
    std::optional<std::string> server_id, workspace_id, share_id;
    // Same numbering as in OrgSyncActivityEntry, so a change to either discriminant has to reach
    // both records.
    std::int32_t change_type = 0, origin = 0;
    // Sent as one string and not as a nested object, so a consumer that wants a value from inside
    // it has to parse the text itself.
    std::string change_data;
    std::optional<std::string> current_path;
    std::string created;
    // Compares each member, id and creation time included, so two rows that record the same change
    // are still unequal. A member added later joins the comparison without an edit here.
    bool operator==(const FileHistoryEntry&) const = default;
};
QUILTA_RECORD(FileHistoryEntry, "commands/file_history", "")
    QUILTA_F(id), QUILTA_F(node_kind), QUILTA_F(local_id), QUILTA_F(server_id), QUILTA_F(workspace_id),
    QUILTA_F(share_id), QUILTA_F(change_type), QUILTA_F(origin), QUILTA_F(change_data), QUILTA_F(current_path),
    QUILTA_F(created)
QUILTA_END

struct FileHistoryResponse {
    // The title falls back to the local id when no name is found, so a page does not have to
    // provide its own substitute.
    std::string title, node_kind, local_id;
    std::optional<std::string> server_id, workspace_id, share_id;
    // Describes the node and not the history: entries can be present while this is false.
    bool exists = false;
    // Can be set even when `exists` is false, since a parent folder or the container root may
    // still be reachable. Test this member, not `exists`, before showing the button.
    std::optional<HistoryOpenLink> open_link;
    std::vector<FileHistoryEntry> entries;
};
QUILTA_RECORD(FileHistoryResponse, "commands/file_history", "")
    QUILTA_F(title, " Display name for the title bar: the live row's current `name`, else the\n `last_known_name` of the most recent deletion entry, else the local id."),
    QUILTA_F(node_kind), QUILTA_F(local_id), QUILTA_F(server_id), QUILTA_F(workspace_id), QUILTA_F(share_id),
    QUILTA_F(exists, " True while a live row in the files or folders tables exists; false once the\n node has been deleted."),
    QUILTA_F(open_link, " Best target for an \"Open on Quilta\" action: the file itself if it still\n exists, else its parent folder, else the workspace or share root; null when\n nothing in that chain resolves."),
    QUILTA_F(entries)
QUILTA_END

#undef QUILTA_RECORD
#undef QUILTA_ALT
#undef QUILTA_END
#undef QUILTA_F
#undef QUILTA_ENUM
#undef QUILTA_ENUM_END
#undef QUILTA_TAGGED

}  // namespace quilta::ipc
