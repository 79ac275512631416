// The IPC command catalogue: the 71 commands the dispatcher serves, each declared once as a type
// that carries its name, mode, caller arguments and result. The dispatcher decodes arguments and
// checks handler signatures from these types; `build_command_bindings` describes them for the
// TypeScript generator. Order here is the order of the bindings.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>
#include <tuple>
#include <vector>

#include "ipc/description.hpp"
#include "ipc/records.hpp"

namespace quilta::ipc {

// Lets a string literal be a template argument. The characters are part of the value, so two uses
// of `Arg<"limit", u32>` are the same type, while `RetryUpload` and `RetryMutation`, alike in all
// but their name, are different ones. To be usable that way the type needs public, non-mutable
// members and a constexpr constructor.
template <std::size_t N>
struct Name {
    // `N` counts the terminating zero: "limit" gives `N` = 6.
    char text[N]{};
    // Deliberately not explicit: the implicit conversion is what allows a plain literal to be
    // written in `Command<"logout", ...>`, with `N` deduced from the literal's length.
    constexpr Name(const char (&s)[N]) { std::copy_n(s, N, text); }
    // Leaves out the terminator, so "limit" gives a view of 5 characters. The view points into
    // this object; that is fine for a template argument, which has static storage, but a view
    // taken from a local `Name` must not outlive it.
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// Enters a command's type and surfaces as `Command::asynchronous`, from where it is copied into
// the description.
enum class Mode { Sync, Async };

// Result kinds of a command.
struct NoResult {};               // quit_app only: answers nothing (JSON null)
// An empty tag that never holds a `T`. It has no way to report an error, so a command that can
// fail has to be declared `Fallible`; an optional `T`, as in `get_mount_path_preference`,
// expresses absence and not failure.
template <class T> struct Value {};     // always answers T
// Also only a tag. `Fallible<Unit>` is the form for a command that can fail but has nothing to
// return on success, such as `logout`.
template <class T> struct Fallible {};  // answers T or an error text

// The C++ type a body returns for each result kind: T, Result<T> (VoidResult for unit), void.
template <class R> struct ResultTraits;
// Has no `ok` member, so generic code must single out `NoResult` before asking for one. The
// primary template is left undefined, so using a bare type such as `u32` as a result kind fails to
// compile as soon as its traits are needed.
template <> struct ResultTraits<NoResult> {
    using cpp = void;
};
// `ok` is the type that gets described and `cpp` the one a body returns; here they coincide, since
// there is no error to wrap.
template <class T> struct ResultTraits<Value<T>> {
    using ok = T;
    using cpp = T;
};
// `ok` stays `Unit` even where `cpp` becomes `VoidResult`, so the description still has a success
// type to name. For `get_log_level`, `ok` is `Str` and `cpp` is `Result<Str>`; for `set_log_level`
// they are `Unit` and `VoidResult`.
template <class T> struct ResultTraits<Fallible<T>> {
    using ok = T;
    using cpp = std::conditional_t<std::is_same_v<T, Unit>, VoidResult, Result<T>>;
};

// Declares one argument purely as a type; the value itself travels in `Command::values`. An
// argument that may be absent says so in `T`, as `reporter_email` does with `OptStr`.
template <Name N, class T>
struct Arg {
    // A view into the template argument's static storage, so it can be kept for as long as the
    // program runs.
    static constexpr std::string_view name = N.view();
    using type = T;
};

// Everything about a command is encoded in this type, and nothing needs an instance. Each member
// of `A` must supply a nested `type`, as `Arg` does, or forming `values` fails to compile. For
// `set_org_paused`, `args` holds the two `Arg` types, `values` is a tuple of `Str` and `bool`, and
// `arity` is 2. Positions in `args` and `values` correspond, so reordering the arguments in a
// declaration also changes the order in which a body receives them.
template <Name N, Mode M, class R, class... A>
struct Command {
    static constexpr std::string_view name = N.view();
    // Reduces the mode to a bool, so readers of a command need not know `Mode`.
    static constexpr bool asynchronous = M == Mode::Async;
    using result = R;
    using args = std::tuple<A...>;                  // the declarations
    using values = std::tuple<typename A::type...>;  // what the body receives
    // Is 0 for a command that declares no arguments, such as `get_login_state`, whose two tuples
    // are then empty.
    static constexpr std::size_t arity = sizeof...(A);
};

using Str = std::string;
using OptStr = std::optional<std::string>;
using u32 = std::uint32_t;
using i32 = std::int32_t;
// A short spelling that keeps each declaration below compact. It is visible throughout this
// namespace for every file that includes this header, so avoid reusing the name there.
constexpr Mode S = Mode::Sync;
// Inside `Command` the parameter pack of the same name hides this constant; the declarations in
// `cmd` refer to the constant.
constexpr Mode A = Mode::Async;

namespace cmd {
// Login
using GetLoginState = Command<"get_login_state", S, Value<GetLoginStateCommandResult>>;
using StartLogin = Command<"start_login", A, Fallible<Unit>>;
using CompleteLogin = Command<"complete_login", A, Fallible<Unit>, Arg<"callback_url", Str>>;
using Logout = Command<"logout", A, Fallible<Unit>>;
// Mount and provider state
using GetMountState = Command<"get_mount_state", S, Value<MountState>>;
using GetMountPathPreference = Command<"get_mount_path_preference", S, Value<OptStr>>;
using SelectMountPath = Command<"select_mount_path", A, Fallible<OptStr>>;
using MountFilesystem = Command<"mount_filesystem", S, Fallible<Unit>>;
using UnmountFilesystem = Command<"unmount_filesystem", S, Fallible<Unit>>;
using ClearMountPathPreference = Command<"clear_mount_path_preference", S, Fallible<Unit>>;
using ResetFileProviderDomain = Command<"reset_file_provider_domain", S, Fallible<Unit>>;
using GetDomainRebuildProgress = Command<"get_domain_rebuild_progress", S, Value<std::optional<DomainRebuildProgress>>>;
using GetFileProviderHealth = Command<"get_file_provider_health", S, Value<FileProviderHealth>>;
using GetFileProviderFault = Command<"get_file_provider_fault", S, Value<std::optional<FileProviderFault>>>;
// Logging and utility
using GetLogLevel = Command<"get_log_level", S, Fallible<Str>>;
using SetLogLevel = Command<"set_log_level", S, Fallible<Unit>, Arg<"level", Str>>;
using GetLogRetentionDays = Command<"get_log_retention_days", S, Value<u32>>;
using GetLogRetentionDaysOptions = Command<"get_log_retention_days_options", S, Value<std::vector<u32>>>;
using SetLogRetentionDays = Command<"set_log_retention_days", S, Fallible<Unit>, Arg<"days", u32>>;
using GetLogDirectory = Command<"get_log_directory", S, Fallible<Str>>;
using GetHomeUrl = Command<"get_home_url", S, Value<Str>>;
using GetOrgSettingsUrl = Command<"get_org_settings_url", S, Value<Str>, Arg<"domain", Str>>;
using QuitApp = Command<"quit_app", S, NoResult>;
// Activity
using GetGroupedActivityEvents = Command<"get_grouped_activity_events", A, Fallible<ActivityResponse>, Arg<"limit", u32>>;
using AcknowledgeActivityEvent = Command<"acknowledge_activity_event", A, Fallible<Unit>, Arg<"event_id", Str>>;
// Sync
using TriggerSync = Command<"trigger_sync", A, Fallible<Str>>;
using GetSyncStatus = Command<"get_sync_status", A, Fallible<SyncStatusState>>;
using GetFastPathHealth = Command<"get_fast_path_health", A, Fallible<FastPathHealth>>;
using GetContainerSyncFaults = Command<"get_container_sync_faults", A, Fallible<std::vector<ContainerSyncFault>>>;
using GetPlaceholderCoverage = Command<"get_placeholder_coverage", A, Fallible<std::optional<PlaceholderCoverage>>>;
using PauseSync = Command<"pause_sync", A, Fallible<Unit>>;
using ResumeSync = Command<"resume_sync", A, Fallible<Unit>>;
// Uploads
using CancelAllUploads = Command<"cancel_all_uploads", A, Fallible<u32>>;
using ListFailedUploads = Command<"list_failed_uploads", A, Fallible<FailedUploadPage>, Arg<"limit", u32>, Arg<"offset", u32>>;
using RetryUpload = Command<"retry_upload", A, Fallible<Unit>, Arg<"job_id", i32>>;
using CancelUpload = Command<"cancel_upload", A, Fallible<Unit>, Arg<"job_id", i32>>;
using RetryAllFailedUploads = Command<"retry_all_failed_uploads", A, Fallible<u32>>;
using CancelAllFailedUploads = Command<"cancel_all_failed_uploads", A, Fallible<u32>>;
// Local changes the service refused
using ListFailedMutations = Command<"list_failed_mutations", A, Fallible<FailedMutationPage>, Arg<"limit", u32>, Arg<"offset", u32>>;
using RetryMutation = Command<"retry_mutation", A, Fallible<Unit>, Arg<"job_id", i32>>;
using GetMaxConcurrentUploads = Command<"get_max_concurrent_uploads", S, Value<u32>>;
using GetMaxConcurrentUploadsBounds = Command<"get_max_concurrent_uploads_bounds", S, Value<UploadConcurrencyBounds>>;
using SetMaxConcurrentUploads = Command<"set_max_concurrent_uploads", S, Fallible<Unit>, Arg<"value", u32>>;
// Content policy and downloads
using GetDefaultContentPolicy = Command<"get_default_content_policy", S, Fallible<DefaultContentPolicy>>;
using SetDefaultContentPolicy = Command<"set_default_content_policy", S, Fallible<Unit>, Arg<"policy", DefaultContentPolicy>>;
using GetMaxConcurrentDownloads = Command<"get_max_concurrent_downloads", S, Fallible<u32>>;
using GetMaxConcurrentDownloadsBounds = Command<"get_max_concurrent_downloads_bounds", S, Value<DownloadConcurrencyBounds>>;
using GetDownloadConcurrencyEffect = Command<"get_download_concurrency_effect", S, Value<DownloadConcurrencyEffect>, Arg<"value", u32>>;
using SetMaxConcurrentDownloads = Command<"set_max_concurrent_downloads", S, Fallible<Unit>, Arg<"value", u32>>;
// Local files
using OpenLocalFolder = Command<"open_local_folder", S, Fallible<Str>, Arg<"container_type", Str>, Arg<"container_id", Str>, Arg<"parent_id", Str>>;
using RevealPath = Command<"reveal_path", S, Fallible<Unit>, Arg<"path", Str>>;
using RevealNode = Command<"reveal_node", S, Fallible<Unit>, Arg<"local_id", Str>, Arg<"node_kind", Str>>;
// Updates
using CheckForUpdate = Command<"check_for_update", A, Fallible<std::optional<UpdateInfo>>>;
using InstallUpdate = Command<"install_update", A, Fallible<Unit>>;
using GetCurrentVersion = Command<"get_current_version", S, Value<Str>>;
using GetBetaUpdatesEnabled = Command<"get_beta_updates_enabled", S, Fallible<bool>>;
using GetUpdateCheckIntervalSecs = Command<"get_update_check_interval_secs", S, Value<u32>>;
using GetUpdateCheckIntervalOptions = Command<"get_update_check_interval_options", S, Value<std::vector<u32>>>;
using SetUpdateCheckIntervalSecs = Command<"set_update_check_interval_secs", S, Fallible<Unit>, Arg<"secs", u32>>;
using SetBetaUpdatesEnabled = Command<"set_beta_updates_enabled", S, Fallible<Unit>, Arg<"enabled", bool>>;
using IsOnBetaVersion = Command<"is_on_beta_version", S, Value<bool>>;
using GetUpdateChannel = Command<"get_update_channel", S, Value<ReleaseChannel>>;
using InstallStableUpdate = Command<"install_stable_update", A, Fallible<Unit>>;
// Organisations
using GetOrgSyncActivity = Command<"get_org_sync_activity", A, Fallible<OrgSyncActivityResponse>, Arg<"org_id", Str>, Arg<"tab", Str>,
                                 Arg<"limit", u32>>;
using GetOrganizations = Command<"get_organizations", A, Fallible<std::vector<OrgInfo>>>;
using RefreshOrgCredits = Command<"refresh_org_credits", A, Fallible<std::optional<CreditUsage>>, Arg<"org_id", Str>>;
using GetOverLimitOrgs = Command<"get_over_limit_orgs", A, Fallible<std::vector<OverLimitOrg>>>;
using SetOrgPaused = Command<"set_org_paused", A, Fallible<Unit>, Arg<"org_id", Str>, Arg<"paused", bool>>;
// Reports and history
using SubmitErrorReport = Command<"submit_error_report", A, Fallible<Str>, Arg<"description", Str>, Arg<"source", ReportSource>,
                                  Arg<"reporter_email", OptStr>, Arg<"attached_history", std::optional<HistorySubject>>>;
using GetFileHistory = Command<"get_file_history", A, Fallible<FileHistoryResponse>, Arg<"subject", HistorySubject>>;
using GetStuckSweepVetoes = Command<"get_stuck_sweep_vetoes", A, Fallible<std::vector<StuckSweepVeto>>>;
}  // namespace cmd

// An empty carrier for a pack of command types: a function taking `CommandList<C...>` can deduce
// the pack from `AllCommands{}`. Declaring an alias in `cmd` is not enough to publish a command;
// until it also appears in `AllCommands`, it has no entry in the names, the lookup or the
// bindings. Listing a command twice would describe it twice.
template <class... C> struct CommandList {};

using AllCommands = CommandList<
    cmd::GetLoginState, cmd::StartLogin, cmd::CompleteLogin, cmd::Logout, cmd::GetMountState,
    cmd::GetMountPathPreference, cmd::SelectMountPath, cmd::MountFilesystem, cmd::UnmountFilesystem,
    cmd::ClearMountPathPreference, cmd::ResetFileProviderDomain, cmd::GetDomainRebuildProgress,
    cmd::GetFileProviderHealth, cmd::GetFileProviderFault, cmd::GetLogLevel, cmd::SetLogLevel,
    cmd::GetLogRetentionDays, cmd::GetLogRetentionDaysOptions, cmd::SetLogRetentionDays, cmd::GetLogDirectory,
    cmd::GetHomeUrl, cmd::GetOrgSettingsUrl, cmd::QuitApp, cmd::GetGroupedActivityEvents,
    cmd::AcknowledgeActivityEvent, cmd::TriggerSync, cmd::GetSyncStatus, cmd::GetFastPathHealth,
    cmd::GetContainerSyncFaults, cmd::GetPlaceholderCoverage, cmd::PauseSync, cmd::ResumeSync,
    cmd::CancelAllUploads, cmd::ListFailedUploads, cmd::RetryUpload, cmd::CancelUpload,
    cmd::RetryAllFailedUploads, cmd::CancelAllFailedUploads, cmd::ListFailedMutations, cmd::RetryMutation,
    cmd::GetMaxConcurrentUploads,
    cmd::GetMaxConcurrentUploadsBounds, cmd::SetMaxConcurrentUploads, cmd::GetDefaultContentPolicy,
    cmd::SetDefaultContentPolicy, cmd::GetMaxConcurrentDownloads, cmd::GetMaxConcurrentDownloadsBounds,
    cmd::GetDownloadConcurrencyEffect, cmd::SetMaxConcurrentDownloads, cmd::OpenLocalFolder, cmd::RevealPath,
    cmd::RevealNode, cmd::CheckForUpdate, cmd::InstallUpdate, cmd::GetCurrentVersion, cmd::GetBetaUpdatesEnabled,
    cmd::GetUpdateCheckIntervalSecs, cmd::GetUpdateCheckIntervalOptions, cmd::SetUpdateCheckIntervalSecs,
    cmd::SetBetaUpdatesEnabled, cmd::IsOnBetaVersion, cmd::GetUpdateChannel, cmd::InstallStableUpdate,
    cmd::GetOrgSyncActivity, cmd::GetOrganizations, cmd::RefreshOrgCredits, cmd::GetOverLimitOrgs,
    cmd::SetOrgPaused, cmd::SubmitErrorReport, cmd::GetFileHistory, cmd::GetStuckSweepVetoes>;

// Must equal the length of `AllCommands`; change both together. With 72 commands and this still at
// 71, the array built from the list has a different type from the one `command_names` returns, and
// the build fails.
inline constexpr std::size_t kCommandCount = 71;

// The command names in catalogue order.
const std::array<std::string_view, kCommandCount>& command_names();
// Exact, case-sensitive match against the names in `AllCommands`: "trigger_sync" is accepted,
// while "Trigger_Sync" and the empty string are not.
bool is_command_name(std::string_view name);

// The documentation text of a command ("" for most).
std::string_view command_docs(std::string_view name);

// Describes every command into `registry` (empty on entry) and returns the 71 descriptions in
// catalogue order; registers the 40 records the commands reach.
std::vector<CommandDescription> build_command_bindings(TypeRegistry& registry);

}  // namespace quilta::ipc
