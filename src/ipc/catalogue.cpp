/*
 * Turns the compile-time command list into run-time data: an array of names, a lookup set, and one
 * description per command for the binding generator. The templates in the unnamed namespace unpack
 * `AllCommands` and read each command's static members, so no command object is ever created.
 * `build_command_bindings` walks the list from left to right; each step describes the arguments,
 * then the result, into one shared registry, and then attaches the documentation text. The name
 * array and the set are built on first use and kept for the rest of the program.
 */
#include "ipc/catalogue.hpp"

#include <unordered_set>

namespace quilta::ipc {
namespace {

// Chooses by the result tag rather than by the payload type, which can be the same for both kinds:
// `get_home_url` is `Value<Str>` and gets one described type, while `get_log_level` is
// `Fallible<Str>` and gets two.
template <class R>
ResultDescription describe_result(TypeRegistry& registry) {
    // This test has to come first and be resolved at compile time: `ResultTraits<NoResult>` has no
    // `ok`, so the other branch would not compile if it were instantiated for `quit_app`.
    if constexpr (std::is_same_v<R, NoResult>) {
        return ResultDescription{ResultDescription::Kind::None, {}, {}};
    } else {
        using T = typename ResultTraits<R>::ok;
        if constexpr (std::is_same_v<R, Value<T>>) {
            return ResultDescription{ResultDescription::Kind::Value, describe<T>(registry), {}};
        } else {
            auto ok = describe<T>(registry);
            // The error side is a string whatever `T` is. `Fallible<Unit>` takes this path too, so
            // a command with nothing to answer still has a described success type.
            return ResultDescription{ResultDescription::Kind::Fallible, std::move(ok), describe<std::string>(registry)};
        }
    }
}

// The lambda in the body exists only to recover the `Arg` types from the `args` tuple type,
// without building a tuple. `list_failed_uploads` thus yields `limit`, then `offset`, then its
// page as the result; a command without arguments expands to an empty fold and leaves the list
// empty.
template <class C>
CommandDescription describe_command(TypeRegistry& registry) {
    CommandDescription d;
    d.name = C::name;
    d.asynchronous = C::asynchronous;
    // Arguments before the result, so argument records enter the registry first.
    [&]<class... Args>(std::type_identity<std::tuple<Args...>>) {
        (d.arguments.push_back(ArgumentDescription{Args::name, describe<typename Args::type>(registry)}), ...);
    }(std::type_identity<typename C::args>{});
    d.result = describe_result<typename C::result>(registry);
    d.docs = command_docs(C::name);
    return d;
}

// The parameter has no name because only its type matters. The array length comes from the pack,
// not from `kCommandCount`, which is what lets `command_names` notice a difference.
template <class... C>
std::array<std::string_view, sizeof...(C)> names_of(CommandList<C...>) {
    return {C::name...};
}

// A comma fold runs strictly left to right, so starting from an empty `out`, element i describes
// command i of the list: index 0 is `get_login_state` and index 22 is `quit_app`.
template <class... C>
void describe_all(CommandList<C...>, TypeRegistry& registry, std::vector<CommandDescription>& out) {
    (out.push_back(describe_command<C>(registry)), ...);
}

}  // namespace

// The return type fixes the length at `kCommandCount`, and a reference cannot bind to an array of
// another length. Adding a command to the list without raising the constant therefore stops the
// build here.
const std::array<std::string_view, kCommandCount>& command_names() {
    static const auto names = names_of(AllCommands{});
    return names;
}

bool is_command_name(std::string_view name) {
    // Holds views of the catalogue's names, hashed and compared by content. Its initialiser calls
    // `command_names`, so that array is complete before the set is filled.
    static const std::unordered_set<std::string_view> set(command_names().begin(), command_names().end());
    return set.count(name) != 0;
}

std::string_view command_docs(std::string_view name) {
    // Rows are joined to commands by name alone, so a renamed command needs its row renamed as
    // well, or its text silently becomes empty. Each text starts with a space, and so does every
    // non-blank line after a `\n`; keep that when editing.
    static const std::pair<std::string_view, std::string_view> docs[] = {
        {"get_file_provider_health",
         " Whether the macOS File Provider domain is healthy, with the one fault a single\n reading diagnoses reliably: `Unsupported` when logged out, not mounted or built\n without the extension; `NotRegistered` when the system no longer resolves the\n domain and it has been mounted longer than `FP_REGISTRATION_GRACE_SECS`;\n `Healthy` otherwise."},
        {"get_file_provider_fault",
         " The fault above, or `None` while there is nothing to tell the user.\n\n Same inputs and rule as the provider's watchdog, so the page and the recovery\n ladder never disagree about whether the extension is alive."},
        {"get_log_retention_days_options",
         " The retention periods `set_log_retention_days` accepts, so the frontend\n offers exactly these instead of keeping its own copy."},
        {"set_log_retention_days",
         " Set how long log files are kept, and apply it now.\n\n The sweep of old files otherwise runs only at start-up, so the command sweeps\n at once and the setting is true when it says so."},
        {"quit_app",
         " Cleanly shut down the app. Cancels timers and exits the process.\n\n The in-app way out, where the tray icon may be hidden by the system."},
        {"trigger_sync",
         " Run a full walk now, on the user's say-so.\n\n Records a requested trigger first: the sync task opens with the cadence gate\n and would otherwise defer, silently, the very walk the user asked for."},
        {"get_fast_path_health",
         " Report whether the events stream has stopped advancing.\n\n Uses the threshold that triggers the event poll's forced re-list, so the\n warning shows exactly when the client has stopped waiting for the stream."},
        {"get_container_sync_faults",
         " Container listings that last came back incomplete.\n\n Empty in normal operation. A non-empty answer means cached metadata is served\n for those containers and they are not swept, on every cycle, until the service\n sends a shape the client can read."},
        {"get_placeholder_coverage",
         " How much of what the server says we have is actually on disk.\n\n Null where the question does not apply. Computed on request, not on the sync\n cycle, because the walk costs one placeholder read per node."},
        {"list_failed_uploads",
         " Read one page of failed uploads, newest failure first.\n\n `limit` is clamped to `MAX_FAILED_UPLOAD_PAGE`; an offset past the end yields\n no entries, with `total` still telling the caller where the end is."},
        {"list_failed_mutations",
         " Read one page of local changes the service refused for good, newest failure first.\n\n `limit` is clamped to `MAX_FAILED_MUTATION_PAGE`."},
        {"retry_mutation",
         " Send a failed change again, from a fresh retry budget.\n\n Fails when the job is not a failed change that can be sent again."},
        {"set_max_concurrent_uploads",
         " Change how many uploads run at once.\n\n Persists first, then applies the value to the running processor, which reads\n it on every dispatch: raising takes effect on the next batch; lowering cancels\n nothing in flight."},
        {"get_default_content_policy", " Read the global default content (hydration) policy shown in Settings."},
        {"set_default_content_policy",
         " Set the global default content (hydration) policy.\n\n After persisting it re-signals the File Provider working set, which does\n nothing on this platform."},
        {"get_download_concurrency_effect", " What a given setting means for each of the two download queues."},
        {"set_max_concurrent_downloads",
         " Change how many downloads run at once.\n\n Persists to the database, then signals the File Provider working set (nothing\n on this platform). Lowering the value cancels no running download."},
        {"reveal_node",
         " Reveal a specific file or folder in the system file manager.\n\n Looks up the live row by `local_id`, computes the path as `open_local_folder`\n does, appends the node's own name and reveals it. Fails when the node has been\n deleted, which the frontend treats as doing nothing."},
        {"get_update_check_interval_options",
         " The intervals `set_update_check_interval_secs` accepts, so the frontend\n offers exactly these."},
        {"set_update_check_interval_secs",
         " Set the update check interval and restart the timer, so it takes effect at\n once rather than at the next launch."},
        {"get_update_channel",
         " The channel this build tracks.\n\n Drives the settings page, which hides the beta switch on an alpha build."},
        {"install_stable_update",
         " Install the latest stable release, ignoring beta preference.\n\n Used when a user turns beta updates off and wants to return to stable now."},
        {"submit_error_report",
         " Queue a user-written error report.\n\n `source` names the screen the report was filed from and becomes its context.\n `reporter_email` is the optional address the pre-login form collects; it is\n ignored when a session supplies one, and the in-app screens pass null."},
        {"get_stuck_sweep_vetoes",
         " Nodes whose folder listing and own details have disagreed long enough to be a\n fault rather than the eventual-consistency race the check exists for.\n\n Normally empty; a non-empty answer means those files are visible, cannot be\n opened and will not go away on their own."},
    };
    // A linear scan in which the first matching row wins. The returned view refers to a string
    // literal, so it stays valid after the call.
    for (const auto& [n, d] : docs)
        if (n == name) return d;
    return {};
}

std::vector<CommandDescription> build_command_bindings(TypeRegistry& registry) {
    std::vector<CommandDescription> out;
    // Sets capacity only; the size still grows by one for each command described.
    out.reserve(kCommandCount);
    describe_all(AllCommands{}, registry, out);
    return out;
}

}  // namespace quilta::ipc
