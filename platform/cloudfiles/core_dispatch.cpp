// The dispatcher: the caller's process, tickets, raised callbacks on the pool, and what
// closing a fetch ticket settles.
#include "platform/cloudfiles/core_internal.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace quilta::cf {

using namespace core_detail;

namespace {
// Callbacks are raised under `mu_`, recorded, and run on the pool without the lock, so a provider
// may call back into the core. Requests that expect an answer carry a ticket, which stays
// registered until it is answered, cancelled or its callback returns. Closing a ticket under the
// lock only gathers it in a `Closing`; `finish` then settles the file or folder after the lock is
// released, because the finalizers take it again. Waiters sleep on `cv_`, which is signalled
// whenever a ticket closes, a fetch settles or a callback ends.
constexpr const log::Logger& logger = core_logger;
}

namespace {

// One counter for the whole process, so keys do not repeat between sync roots. It starts at 1,
// leaving 0 for callbacks raised without a transfer.
std::atomic<TransferKey> g_next_transfer{1};

// Reads to the end instead of asking for the size, which /proc files report as 0. A file that
// cannot be opened gives an empty string.
std::string read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The thread group of a thread id; the id itself when /proc no longer knows the thread.
std::uint32_t thread_group_of(std::uint32_t tid) {
    std::ifstream in(fmt::format("/proc/{}/status", tid));
    std::string line;
    while (std::getline(in, line)) {
        // `rfind` with position 0 tests only the start of the line.
        if (line.rfind("Tgid:", 0) != 0) continue;
        try {
            // `stoul` skips the leading tab: from "Tgid:\t1234" the rest is "\t1234", which gives
            // 1234.
            return static_cast<std::uint32_t>(std::stoul(line.substr(5)));
        } catch (const std::exception&) {
            break;
        }
    }
    return tid;
}

}  // namespace

Caller Caller::current_process() { return for_pid(static_cast<std::uint32_t>(::getpid())); }

// Leaves `complete` unset, so the /proc reads are put off until `resolved` is called, if ever.
Caller Caller::pid_only(std::uint32_t pid) {
    Caller c;
    c.process.process_id = pid;
    return c;
}

// The id is held in the process field for now; `thread_id` tells `resolved` to map it to its
// process first.
Caller Caller::for_thread(std::uint32_t tid) {
    Caller c;
    c.process.process_id = tid;
    c.thread_id = true;
    return c;
}

// Thread 4321 of process 4300 becomes the full description of process 4300. A complete caller is
// returned as it is, without reading /proc again.
Caller Caller::resolved() const {
    if (complete) return *this;
    return for_pid(thread_id ? thread_group_of(process.process_id) : process.process_id);
}

Caller Caller::for_pid(std::uint32_t pid) {
    Caller c;
    // Set even if the reads below fail, as they do once the process has gone; path and command
    // line then stay empty and are not tried again.
    c.complete = true;
    c.process.process_id = pid;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
    if (!ec) c.process.image_path = exe.string();
    auto cmd = read_text_file(fmt::format("/proc/{}/cmdline", pid));
    while (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
    // Arguments are separated by NUL and the last one ends in NUL too. With the trailing ones
    // stripped above, "cp\0a\0b\0" becomes "cp a b" without a space at the end.
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    c.process.command_line = cmd;
    return c;
}

// The ticket is entered in `tickets_` under its key, where it stays until `close_ticket_locked`
// erases it. The caller holds `mu_`.
std::shared_ptr<SyncRootCore::Ticket> SyncRootCore::new_ticket_locked(CallbackType type, const std::string& rel) {
    auto t = std::make_shared<Ticket>();
    t->key = g_next_transfer.fetch_add(1);
    t->connection = key_;
    t->type = type;
    t->rel = rel;
    t->deadline = deadline_from_now_locked();
    tickets_[t->key] = t;
    return t;
}

CallbackInfo SyncRootCore::base_info_locked(const std::string& rel, const std::optional<PlaceholderRecord>& rec,
                                            const Caller& caller, TransferKey key) const {
    CallbackInfo info;
    info.connection_key = key_;
    info.transfer_key = key;
    info.callback_context = context_;
    info.sync_root_path = root_.string();
    info.full_path = full_path(rel);
    // Without a record, identity and size keep their defaults. The size given is the visible one,
    // since a dehydrated file is empty on disk.
    if (rec) {
        info.file_identity = rec->identity;
        info.file_size = rec->visible_size();
    }
    info.process_info = caller.process;
    return info;
}

void SyncRootCore::raise_locked(Invocation inv, const Caller& caller) {
    // A key of 0 means not connected: the callback is neither recorded nor counted.
    if (key_ == 0) return;
    CallbackRecord r;
    r.type = inv.type;
    r.full_path = inv.info.full_path;
    r.process_id = caller.process.process_id;
    std::visit(
        [&](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            // Needs a `flags` member in every parameter type; one added without it will not
            // compile.
            r.flags = p.flags;
            if constexpr (std::is_same_v<P, FetchDataParams>) {
                r.offset = p.required_file_offset;
                r.length = p.required_length;
            } else if constexpr (std::is_same_v<P, CancelFetchDataParams>) {
                r.offset = p.file_offset;
                r.length = p.length;
            } else if constexpr (std::is_same_v<P, RenameParams>) {
                r.other_path = p.target_path;
            } else if constexpr (std::is_same_v<P, RenameCompletionParams>) {
                r.other_path = p.source_path;
            }
        },
        inv.params);
    recorder_->add(std::move(r));
    logger.trace("callback raised", {{"type", callback_name(inv.type)}, {"path", inv.info.full_path}});
    // Counted when raised, not when started, so queued callbacks are included; `run_callback`
    // takes the count back at its end.
    ++threads_;
    // Completions of deletes and renames run one after another in the order raised, since a
    // provider that saw two renames of one item swapped would end with the wrong name. Other
    // callbacks may overlap.
    if (inv.type == CallbackType::NotifyDeleteCompletion || inv.type == CallbackType::NotifyRenameCompletion) {
        // The callbacks object is taken along as it is now, which keeps it alive until the call
        // even if the connection changes meanwhile.
        completions_.emplace_back(callbacks_, std::move(inv));
        if (completions_running_) return;
        completions_running_ = true;
        pool_.post([self = shared_from_this()] { self->run_completions(); });
        return;
    }
    pool_.post([self = shared_from_this(), callbacks = callbacks_, inv = std::move(inv)] {
        self->run_callback(callbacks, inv);
    });
}

void SyncRootCore::run_completions() {
    for (;;) {
        std::pair<std::shared_ptr<SyncRootCallbacks>, Invocation> next;
        {
            std::lock_guard lock(mu_);
            if (completions_.empty()) {
                // Cleared under the same lock that found the queue empty. A completion raised
                // later therefore posts a new runner, and one raised earlier is still seen by this
                // loop.
                completions_running_ = false;
                return;
            }
            next = std::move(completions_.front());
            completions_.pop_front();
        }
        run_callback(std::move(next.first), next.second);
    }
}

void SyncRootCore::run_callback(std::shared_ptr<SyncRootCallbacks> callbacks, const Invocation& inv) {
    bool go;
    {
        std::lock_guard lock(mu_);
        // The connection may have ended or been replaced since the raise. Such a callback is not
        // delivered, but its ticket and its count are still settled below.
        go = key_ != 0 && key_ == inv.info.connection_key && callbacks;
    }
    if (go) {
        // Exceptions stop here, because the steps below must run in any case: without them the
        // ticket would stay open and `threads_` would not come down.
        try {
            auto& cb = *callbacks;
            const auto& i = inv.info;
            switch (inv.type) {
                case CallbackType::FetchData: cb.fetch_data(i, std::get<FetchDataParams>(inv.params)); break;
                case CallbackType::ValidateData: cb.validate_data(i, std::get<ValidateDataParams>(inv.params)); break;
                case CallbackType::CancelFetchData: cb.cancel_fetch_data(i, std::get<CancelFetchDataParams>(inv.params)); break;
                case CallbackType::FetchPlaceholders:
                    cb.fetch_placeholders(i, std::get<FetchPlaceholdersParams>(inv.params));
                    break;
                case CallbackType::CancelFetchPlaceholders:
                    cb.cancel_fetch_placeholders(i, std::get<CancelFetchPlaceholdersParams>(inv.params));
                    break;
                case CallbackType::NotifyFileOpenCompletion:
                    cb.notify_file_open_completion(i, std::get<OpenCompletionParams>(inv.params));
                    break;
                case CallbackType::NotifyFileCloseCompletion:
                    cb.notify_file_close_completion(i, std::get<CloseCompletionParams>(inv.params));
                    break;
                case CallbackType::NotifyDehydrate: cb.notify_dehydrate(i, std::get<DehydrateParams>(inv.params)); break;
                case CallbackType::NotifyDehydrateCompletion:
                    cb.notify_dehydrate_completion(i, std::get<DehydrateCompletionParams>(inv.params));
                    break;
                case CallbackType::NotifyDelete: cb.notify_delete(i, std::get<DeleteParams>(inv.params)); break;
                case CallbackType::NotifyDeleteCompletion:
                    cb.notify_delete_completion(i, std::get<DeleteCompletionParams>(inv.params));
                    break;
                case CallbackType::NotifyRename: cb.notify_rename(i, std::get<RenameParams>(inv.params)); break;
                case CallbackType::NotifyRenameCompletion:
                    cb.notify_rename_completion(i, std::get<RenameCompletionParams>(inv.params));
                    break;
                case CallbackType::None: break;
            }
        } catch (const std::exception& e) {
            logger.error("callback threw", {{"type", callback_name(inv.type)}, {"error", e.what()}});
        } catch (...) {
            logger.error("callback threw", {{"type", callback_name(inv.type)}});
        }
    }
    Closing closing;
    {
        std::lock_guard lock(mu_);
        if (inv.ticket) {
            inv.ticket->returned = true;
            // A ticket still open when its callback returns was left unanswered.
            if (inv.ticket->open && !inv.ticket->answered && go && inv.ticket->type != CallbackType::FetchData &&
                inv.ticket->type != CallbackType::FetchPlaceholders)
                logger.debug("callback returned without answering its ticket",
                             {{"type", callback_name(inv.type)}, {"path", inv.info.full_path}});
            // A provider has to answer before its callback returns, fetches included, because the
            // return closes the ticket. For one already closed this does nothing.
            close_ticket_locked(inv.ticket, go ? status::kUnsuccessful : status::kProviderNotRunning, closing);
        }
    }
    finish(closing);
    std::lock_guard lock(mu_);
    // Lowered only after `finish`, so whoever sees the count reach 0 also finds the tickets of
    // these callbacks settled.
    --threads_;
    cv_.notify_all();
}

// Closing twice is harmless, as the second call returns at once. Whoever passes in `closing` must
// hand it to `finish` after releasing `mu_`; otherwise a fetch is never marked done and
// `supersede_content` would wait for it without end.
void SyncRootCore::close_ticket_locked(const std::shared_ptr<Ticket>& t, NtStatus why, Closing& closing) {
    if (!t->open) return;
    t->open = false;
    // The first failure recorded is kept, and an answered ticket gets none from here.
    if (!t->answered && t->failure == 0) t->failure = why;
    tickets_.erase(t->key);
    if (t->hydration) t->hydration->ended = true;
    if (t->hydration || t->population) closing.push_back(t);
    cv_.notify_all();
}

void SyncRootCore::finish(Closing& closing) {
    for (auto& t : closing) {
        if (t->hydration) finalize_hydration(t);
        if (t->population) finalize_population(t);
    }
    closing.clear();
}

// Either completes the file and marks it hydrated, or empties it again; it closes the descriptor
// in both cases.
void SyncRootCore::finalize_hydration(const std::shared_ptr<Ticket>& t) {
    auto& h = *t->hydration;
    bool ok;
    {
        // Taken before `mu_`, so code holding `mu_` must not wait for it, or the two could block
        // each other.
        std::lock_guard io(h.io);
        struct timespec mtime{};
        {
            std::lock_guard lock(mu_);
            // Every byte must have arrived. With a size of 100 and only bytes 0 to 59 received,
            // `ok` is false and the file is cut back to nothing.
            ok = h.covers(0, h.size) && !t->provider_failed;
            mtime = h.mtime;
        }
        // By the descriptor: the name may stand for another file by now (a save over it), while
        // readers of this one still read it.
        struct stat fst{};
        std::optional<PlaceholderState> state;
        if (ok && h.fd >= 0 && ::fstat(h.fd, &fst) == 0) {
            // The state is read anew, so the write below changes only `hydrated` and keeps what
            // others have stored during the fetch.
            auto rec = store_.read_open(h.fd, fst, false);
            if (rec && *rec && !(*rec)->is_directory) state = (*rec)->state;
        }
        ok = state.has_value();
        // An incomplete hydration leaves the file as it was: empty, dehydrated.
        if (!ok && h.fd >= 0 && ::ftruncate(h.fd, 0) != 0)
            logger.warn("Failed to drop a partial hydration", {{"path", full_path(t->rel)}});
        if (h.fd >= 0) {
            // The time first: once the file reads as hydrated, a dehydration may keep whatever
            // time it finds.
            keep_write_time(h.fd, mtime);
            if (ok) {
                state->hydrated = true;
                ok = store_.write_state_open(h.fd, *state).has_value();
                // If the state cannot be stored, the file still counts as dehydrated and must be
                // empty. Truncating moves the write time, so it is put back a second time.
                if (!ok && ::ftruncate(h.fd, 0) == 0) keep_write_time(h.fd, mtime);
            }
            ::close(h.fd);
        }
        h.fd = -1;
    }
    {
        std::lock_guard lock(mu_);
        h.done = true;
        h.ok = ok;
        auto it = fetches_.find(h.inode);
        // The entry is removed only if it is still this ticket's, so that a newer fetch of the
        // same inode is left in place.
        if (it != fetches_.end() && it->second == t) {
            fetches_.erase(it);
            --fills_in_flight_;
            // Raised after the time was put back: an `entry_of` that took its `st` during the fill
            // sees the count differ and looks again.
            ++time_moves_;
        }
        cv_.notify_all();
    }
    if (ok) notify_changed(t->rel);
}

void SyncRootCore::finalize_population(const std::shared_ptr<Ticket>& t) {
    bool ok;
    {
        std::lock_guard lock(mu_);
        // One successful transfer is not enough: if the ticket is closed before the callback has
        // returned, the listing may be partial, and the folder stays unpopulated.
        ok = t->returned && t->population->successes > 0 && !t->provider_failed;
    }
    if (ok) {
        auto rec = store_.read(t->rel);
        ok = rec && *rec && (*rec)->is_directory;
        if (ok) {
            auto st = (*rec)->state;
            st.populated = true;
            ok = store_.write_state(t->rel, st).has_value();
        }
    }
    {
        std::lock_guard lock(mu_);
        t->population->done = true;
        t->population->ok = ok;
        // Covers the case where the provider answered well but the populated state could not be
        // stored; an earlier reason is kept.
        if (!ok && t->failure == 0) t->failure = status::kUnsuccessful;
        auto it = listings_.find(t->rel);
        if (it != listings_.end() && it->second == t) listings_.erase(it);
        cv_.notify_all();
    }
    // Sent after `mu_` is released, and only if the folder was in fact marked as populated.
    if (ok) notify_changed(t->rel);
}

}  // namespace quilta::cf
