#include "platform/cloudfiles/core.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <variant>

#include <fmt/format.h>

#include "base/log.hpp"

namespace quilta::cf {
namespace {

const log::Logger logger("quilta_desktop_lib::cloudfiles");

std::atomic<TransferKey> g_next_transfer{1};
// How long a rename waits for a fetch whose content is all in to be closed by its callback.
constexpr auto kSettleGrace = std::chrono::seconds(5);
std::atomic<std::int64_t> g_next_usn{1};

FrontError front_status(NtStatus s, std::string message) { return FrontError{errno_for_status(s), s, std::move(message)}; }
FrontError front_errno(int e, std::string message) { return FrontError{e, 0, std::move(message)}; }
tl::unexpected<FrontError> fail_status(NtStatus s, std::string message) {
    return tl::unexpected(front_status(s, std::move(message)));
}
tl::unexpected<FrontError> fail_errno(int e, std::string message) {
    return tl::unexpected(front_errno(e, std::move(message)));
}
tl::unexpected<FrontError> fail_errno_now(const std::string& what) {
    int e = errno;
    return fail_errno(e, fmt::format("{}: {}", what, std::strerror(e)));
}

// The errno a store error stands for.
int errno_of(const CfError& e) {
    switch (e.code) {
        case hr::kFileNotFound: return ENOENT;
        case hr::kPathNotFound: return ENOTDIR;
        case hr::kAccessDenied: return EACCES;
        default: return EIO;
    }
}

std::string parent_of(const std::string& rel) {
    auto slash = rel.rfind('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string join_rel(const std::string& base, const std::string& name) { return base.empty() ? name : base + "/" + name; }

bool valid_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::string read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

CfVoid pwrite_all(int fd, const char* data, std::int64_t length, std::int64_t offset) {
    std::int64_t done = 0;
    while (done < length) {
        ssize_t n = ::pwrite(fd, data + done, static_cast<std::size_t>(length - done), offset + done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return tl::unexpected(error_from_errno(errno, "pwrite"));
        done += n;
    }
    return {};
}

}  // namespace

using Params = std::variant<FetchDataParams, ValidateDataParams, CancelFetchDataParams, FetchPlaceholdersParams,
                            CancelFetchPlaceholdersParams, OpenCompletionParams, CloseCompletionParams, DehydrateParams,
                            DehydrateCompletionParams, DeleteParams, DeleteCompletionParams, RenameParams,
                            RenameCompletionParams>;

// The content arriving for one FETCH_DATA.
struct SyncRootCore::Hydration {
    std::int64_t size = 0;
    int fd = -1;
    std::mutex io;                   // held across each write into the file and the final verdict
    std::atomic<bool> ended{false};  // the ticket closed: no more writes
    // Guarded by the core's mu_:
    std::vector<std::pair<std::int64_t, std::int64_t>> covered;  // sorted, merged [begin, end)
    bool done = false;
    bool ok = false;

    bool covers(std::int64_t begin, std::int64_t end) const {
        if (begin >= end) return true;
        for (const auto& [b, e] : covered)
            if (b <= begin && end <= e) return true;
        return false;
    }
    void add(std::int64_t begin, std::int64_t end) {
        covered.emplace_back(begin, end);
        std::sort(covered.begin(), covered.end());
        std::vector<std::pair<std::int64_t, std::int64_t>> merged;
        for (const auto& r : covered) {
            if (!merged.empty() && r.first <= merged.back().second) merged.back().second = std::max(merged.back().second, r.second);
            else merged.push_back(r);
        }
        covered = std::move(merged);
    }
};

// The entries arriving for one FETCH_PLACEHOLDERS.
struct SyncRootCore::Population {
    int successes = 0;  // transfers with the population flag
    bool cancel_raised = false;
    bool done = false;
    bool ok = false;
};

struct SyncRootCore::Ticket {
    TransferKey key = 0;
    ConnectionKey connection = 0;
    CallbackType type = CallbackType::None;
    std::string rel;
    bool open = true;
    bool returned = false;        // the callback has returned
    bool answered = false;
    NtStatus answer = 0;
    bool provider_failed = false;  // the provider reported a failure status
    NtStatus failure = 0;          // why it closed without success
    std::optional<std::vector<std::uint8_t>> new_identity;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::shared_ptr<Hydration> hydration;
    std::shared_ptr<Population> population;
};

struct SyncRootCore::Invocation {
    CallbackType type = CallbackType::None;
    CallbackInfo info;
    Params params;
    std::shared_ptr<Ticket> ticket;
};

std::optional<std::string> transfer_range_error(std::int64_t offset, std::int64_t length, std::int64_t file_size) {
    if (offset < 0 || length <= 0) return fmt::format("invalid range at offset {} of length {}", offset, length);
    if (offset + length > file_size)
        return fmt::format("range {}..{} lies beyond the file size {}", offset, offset + length, file_size);
    if (offset % kTransferAlignment != 0) return fmt::format("offset {} is not 4096-byte aligned", offset);
    if (offset + length != file_size && length % kTransferAlignment != 0)
        return fmt::format("length {} at offset {} is not 4096-byte aligned and does not reach the end of the file",
                           length, offset);
    return std::nullopt;
}

Caller Caller::current_process() { return for_pid(static_cast<std::uint32_t>(::getpid())); }

Caller Caller::pid_only(std::uint32_t pid) {
    Caller c;
    c.process.process_id = pid;
    return c;
}

Caller Caller::for_pid(std::uint32_t pid) {
    Caller c;
    c.process.process_id = pid;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
    if (!ec) c.process.image_path = exe.string();
    auto cmd = read_text_file(fmt::format("/proc/{}/cmdline", pid));
    while (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    c.process.command_line = cmd;
    return c;
}

SyncRootCore::SyncRootCore(SyncRootInfo info, std::shared_ptr<Recorder> recorder, std::shared_ptr<FaultInjector> faults)
    : info_(std::move(info)),
      root_(normal_path(info_.path)),
      store_(info_.backing_path, SyncRootRegistry::side_store_for(info_.backing_path)),
      recorder_(std::move(recorder)),
      faults_(std::move(faults)) {
    // The registered root is a placeholder with an empty identity, populated on first use.
    auto rec = store_.read("");
    if (rec && !*rec) {
        PlaceholderState root;
        root.in_sync = true;
        if (auto w = store_.write("", root, {}); !w)
            logger.warn("Failed to mark the sync root folder", {{"error", w.error().text()}});
    }
}

SyncRootCore::~SyncRootCore() = default;

std::optional<std::string> SyncRootCore::relative(const std::filesystem::path& user_path) const {
    auto p = normal_path(user_path);
    auto ir = root_.begin(), ip = p.begin();
    for (; ir != root_.end(); ++ir, ++ip) {
        if (ip == p.end() || *ir != *ip) return std::nullopt;
    }
    std::string rel;
    for (; ip != p.end(); ++ip) {
        auto part = ip->string();
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        rel = join_rel(rel, part);
    }
    return rel;
}

std::string SyncRootCore::full_path(const std::string& rel) const {
    return rel.empty() ? root_.string() : (root_ / rel).string();
}

void SyncRootCore::set_ticket_timeout(std::chrono::milliseconds timeout) {
    std::lock_guard lock(mu_);
    timeout_ = timeout;
}

void SyncRootCore::set_change_listener(std::function<void(const std::string&)> listener) {
    std::lock_guard lock(mu_);
    change_listener_ = std::move(listener);
}

void SyncRootCore::notify_changed(const std::string& rel) {
    std::function<void(const std::string&)> listener;
    {
        std::lock_guard lock(mu_);
        listener = change_listener_;
    }
    if (listener) listener(rel);
}

std::uint64_t SyncRootCore::add_change_feed(std::string root, watch::Callback feed) {
    std::lock_guard lock(feeds_mu_);
    auto id = next_feed_++;
    feeds_[id] = Feed{std::move(root), std::move(feed)};
    return id;
}

void SyncRootCore::remove_change_feed(std::uint64_t id) {
    std::lock_guard lock(feeds_mu_);
    feeds_.erase(id);
}

void SyncRootCore::report_change(watch::EventKind kind, watch::ModifyKind modify, const std::string& rel,
                                 const std::string& to) {
    std::lock_guard lock(feeds_mu_);
    for (auto& [id, f] : feeds_) {
        auto under = [&](const std::string& r) {
            if (r.empty()) return f.root;
            return !f.root.empty() && f.root.back() == '/' ? f.root + r : f.root + "/" + r;
        };
        std::vector<std::string> paths{under(rel)};
        if (!to.empty()) paths.push_back(under(to));
        if (f.callback) f.callback(watch::Event{kind, modify, std::move(paths)});
    }
}

void SyncRootCore::front_changed(watch::EventKind kind, watch::ModifyKind modify, const std::string& rel,
                                 const std::string& to) {
    report_change(kind, modify, rel, to);
    notify_changed(rel);
    if (!to.empty()) notify_changed(to);
}

std::chrono::steady_clock::time_point SyncRootCore::deadline_from_now_locked() const {
    if (timeout_.count() <= 0) return std::chrono::steady_clock::time_point::max();
    return std::chrono::steady_clock::now() + timeout_;
}

// ---- connection --------------------------------------------------------------------------

CfVoid SyncRootCore::connect(ConnectionKey key, std::shared_ptr<SyncRootCallbacks> callbacks, std::weak_ptr<void> context) {
    std::lock_guard lock(mu_);
    if (key_ != 0)
        return cf_fail(hr::from_status(status::kAlreadyConnected), fmt::format("{} is already connected", root_.string()));
    key_ = key;
    callbacks_ = std::move(callbacks);
    context_ = std::move(context);
    logger.info("sync root connected", {{"path", root_.string()}, {"connection_key", key}});
    return {};
}

void SyncRootCore::disconnect() {
    Closing closing;
    {
        std::lock_guard lock(mu_);
        if (key_ != 0)
            logger.info("sync root disconnected", {{"path", root_.string()}, {"open_tickets", tickets_.size()}});
        key_ = 0;
        callbacks_.reset();
        context_.reset();
        auto open = tickets_;
        for (auto& [k, t] : open) close_ticket_locked(t, status::kProviderNotRunning, closing);
    }
    finish(closing);
}

bool SyncRootCore::connected() const {
    std::lock_guard lock(mu_);
    return key_ != 0;
}

ConnectionKey SyncRootCore::connection_key() const {
    std::lock_guard lock(mu_);
    return key_;
}

void SyncRootCore::wait_idle() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return threads_ == 0; });
}

// ---- dispatcher ----------------------------------------------------------------------------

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
    if (rec) {
        info.file_identity = rec->identity;
        info.file_size = rec->visible_size();
    }
    info.process_info = caller.process;
    if (info.process_info.image_path.empty() && info.process_info.command_line.empty() && info.process_info.process_id != 0)
        info.process_info = Caller::for_pid(info.process_info.process_id).process;
    return info;
}

void SyncRootCore::raise_locked(Invocation inv, const Caller& caller) {
    if (key_ == 0) return;
    CallbackRecord r;
    r.type = inv.type;
    r.full_path = inv.info.full_path;
    r.process_id = caller.process.process_id;
    std::visit(
        [&](const auto& p) {
            using P = std::decay_t<decltype(p)>;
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
    ++threads_;
    std::thread([self = shared_from_this(), callbacks = callbacks_, inv = std::move(inv)] {
        self->run_callback(callbacks, inv);
    }).detach();
}

void SyncRootCore::run_callback(std::shared_ptr<SyncRootCallbacks> callbacks, const Invocation& inv) {
    bool go;
    {
        std::lock_guard lock(mu_);
        go = key_ != 0 && key_ == inv.info.connection_key && callbacks;
    }
    if (go) {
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
            close_ticket_locked(inv.ticket, go ? status::kUnsuccessful : status::kProviderNotRunning, closing);
        }
    }
    finish(closing);
    std::lock_guard lock(mu_);
    --threads_;
    cv_.notify_all();
}

void SyncRootCore::close_ticket_locked(const std::shared_ptr<Ticket>& t, NtStatus why, Closing& closing) {
    if (!t->open) return;
    t->open = false;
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

void SyncRootCore::finalize_hydration(const std::shared_ptr<Ticket>& t) {
    auto& h = *t->hydration;
    bool ok;
    {
        std::lock_guard io(h.io);
        {
            std::lock_guard lock(mu_);
            ok = h.covers(0, h.size) && !t->provider_failed;
        }
        if (ok) {
            auto rec = store_.read(t->rel);
            ok = rec && *rec && !(*rec)->is_directory;
            if (ok) {
                auto st = (*rec)->state;
                st.hydrated = true;
                ok = store_.write_state(t->rel, st).has_value();
            }
        }
        // An incomplete hydration leaves the file as it was: empty, dehydrated.
        if (!ok && h.fd >= 0 && ::ftruncate(h.fd, 0) != 0)
            logger.warn("Failed to drop a partial hydration", {{"path", full_path(t->rel)}});
        if (h.fd >= 0) ::close(h.fd);
        h.fd = -1;
    }
    {
        std::lock_guard lock(mu_);
        h.done = true;
        h.ok = ok;
        auto it = fetches_.find(t->rel);
        if (it != fetches_.end() && it->second == t) fetches_.erase(it);
        cv_.notify_all();
    }
    if (ok) notify_changed(t->rel);
}

void SyncRootCore::finalize_population(const std::shared_ptr<Ticket>& t) {
    bool ok;
    {
        std::lock_guard lock(mu_);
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
        if (!ok && t->failure == 0) t->failure = status::kUnsuccessful;
        auto it = listings_.find(t->rel);
        if (it != listings_.end() && it->second == t) listings_.erase(it);
        cv_.notify_all();
    }
    if (ok) notify_changed(t->rel);
}

// ---- CfExecute -----------------------------------------------------------------------------

CfResult<std::shared_ptr<SyncRootCore::Ticket>> SyncRootCore::ticket_for(const OperationInfo& op, CallbackType expected) {
    std::lock_guard lock(mu_);
    auto it = tickets_.find(op.transfer_key);
    if (it == tickets_.end() || it->second->connection != op.connection_key || key_ != op.connection_key)
        return cf_fail(hr::from_status(status::kInvalidRequest), fmt::format("transfer key {} is not an open ticket", op.transfer_key));
    if (it->second->type != expected)
        return cf_fail(hr::kInvalidArg, fmt::format("{} does not answer a {} ticket", operation_name(op.type),
                                                    callback_name(it->second->type)));
    return it->second;
}

CfVoid SyncRootCore::transfer_data(const OperationInfo& op, TransferDataParams& p) {
    auto rec = ExecuteRecord::of(op, p.flags, p.completion_status);
    rec.offset = p.offset;
    rec.length = p.length;
    auto done = [&](CfVoid r) {
        rec.result = r ? hr::kOk : r.error().code;
        recorder_->add(rec);
        return r;
    };
    if (auto f = faults_->take(FaultPoint::TransferData)) return done(tl::unexpected(*f));
    auto t = ticket_for(op, CallbackType::FetchData);
    if (!t) return done(tl::unexpected(t.error()));
    auto ticket = *t;
    auto& h = *ticket->hydration;
    if (p.completion_status != status::kSuccess) {
        // Recorded before the reader is released, so whoever it wakes finds the answer noted.
        rec.result = hr::kOk;
        recorder_->add(rec);
        Closing closing;
        {
            std::lock_guard lock(mu_);
            ticket->provider_failed = true;
            ticket->failure = p.completion_status;
            close_ticket_locked(ticket, p.completion_status, closing);
        }
        finish(closing);
        return {};
    }
    if (auto why = transfer_range_error(p.offset, p.length, h.size)) return done(cf_fail(hr::kInvalidArg, *why));
    if (!p.buffer) return done(cf_fail(hr::kInvalidArg, "TRANSFER_DATA without a buffer"));
    {
        std::lock_guard io(h.io);
        if (h.ended) return done(cf_fail(hr::from_status(status::kInvalidRequest), "the ticket was closed"));
        if (auto w = pwrite_all(h.fd, static_cast<const char*>(p.buffer), p.length, p.offset); !w) return done(w);
        std::lock_guard lock(mu_);
        h.add(p.offset, p.offset + p.length);
        ticket->deadline = deadline_from_now_locked();
        cv_.notify_all();
    }
    return done({});
}

CfVoid SyncRootCore::ack_data(const OperationInfo& op, AckDataParams& p) {
    auto rec = ExecuteRecord::of(op, p.flags, p.completion_status);
    rec.offset = p.offset;
    rec.length = p.length;
    CfVoid r;
    if (auto f = faults_->take(FaultPoint::AckData)) r = tl::unexpected(*f);
    else if (auto t = ticket_for(op, CallbackType::ValidateData); !t) r = tl::unexpected(t.error());
    else {
        std::lock_guard lock(mu_);
        (*t)->answered = true;
        (*t)->answer = p.completion_status;
    }
    rec.result = r ? hr::kOk : r.error().code;
    recorder_->add(rec);
    cv_.notify_all();  // after recording: the woken caller may read the record at once
    return r;
}

CfVoid SyncRootCore::transfer_placeholders(const OperationInfo& op, TransferPlaceholdersParams& p) {
    auto rec = ExecuteRecord::of(op, p.flags, p.completion_status);
    rec.total_count = p.placeholder_total_count;
    for (std::uint32_t i = 0; p.placeholder_array && i < p.placeholder_count; ++i)
        rec.names.push_back(p.placeholder_array[i].relative_file_name);
    auto done = [&](CfVoid r) {
        rec.result = r ? hr::kOk : r.error().code;
        recorder_->add(rec);
        return r;
    };
    p.entries_processed = 0;
    if (auto f = faults_->take(FaultPoint::TransferPlaceholders)) return done(tl::unexpected(*f));
    auto t = ticket_for(op, CallbackType::FetchPlaceholders);
    if (!t) return done(tl::unexpected(t.error()));
    auto ticket = *t;
    if (p.completion_status != status::kSuccess) {
        std::lock_guard lock(mu_);
        ticket->provider_failed = true;
        ticket->failure = p.completion_status;
        return done({});
    }
    if (p.placeholder_count > 0 && !p.placeholder_array)
        return done(cf_fail(hr::kInvalidArg, "TRANSFER_PLACEHOLDERS without a placeholder array"));
    for (std::uint32_t i = 0; i < p.placeholder_count; ++i) {
        p.placeholder_array[i].result = create_one(ticket->rel, p.placeholder_array[i]);
        ++p.entries_processed;
    }
    std::lock_guard lock(mu_);
    if (p.flags & transfer_placeholders_flags::kDisableOnDemandPopulation) ++ticket->population->successes;
    ticket->deadline = deadline_from_now_locked();
    return done({});
}

namespace {
template <class P>
void record_ack(Recorder& recorder, const OperationInfo& op, const P& p, const CfVoid& r, bool has_identity = false) {
    auto rec = ExecuteRecord::of(op, p.flags, p.completion_status);
    rec.has_identity = has_identity;
    rec.result = r ? hr::kOk : r.error().code;
    recorder.add(rec);
}
}  // namespace

CfVoid SyncRootCore::ack_dehydrate(const OperationInfo& op, AckDehydrateParams& p) {
    CfVoid r;
    if (auto f = faults_->take(FaultPoint::AckDehydrate)) r = tl::unexpected(*f);
    else if (p.file_identity_length > kMaxIdentityLength) r = cf_fail(hr::kInvalidArg, "identity too long");
    else if (auto t = ticket_for(op, CallbackType::NotifyDehydrate); !t) r = tl::unexpected(t.error());
    else {
        std::lock_guard lock(mu_);
        auto& tk = **t;
        if (tk.answered) {
            r = cf_fail(hr::from_status(status::kInvalidRequest), "the ticket was already answered");
        } else {
            tk.answered = true;
            tk.answer = p.completion_status;
            if (p.file_identity) {
                auto b = static_cast<const std::uint8_t*>(p.file_identity);
                tk.new_identity = std::vector<std::uint8_t>(b, b + p.file_identity_length);
            }
        }
    }
    record_ack(*recorder_, op, p, r, p.file_identity != nullptr);
    cv_.notify_all();  // after recording: the woken caller may read the record at once
    return r;
}

CfVoid SyncRootCore::record_answer(const OperationInfo& op, CallbackType expected, NtStatus answer) {
    auto t = ticket_for(op, expected);
    if (!t) return tl::unexpected(t.error());
    std::lock_guard lock(mu_);
    if ((*t)->answered) return cf_fail(hr::from_status(status::kInvalidRequest), "the ticket was already answered");
    (*t)->answered = true;
    (*t)->answer = answer;
    return {};  // the caller records the answer, then wakes the waiters
}

CfVoid SyncRootCore::ack_delete(const OperationInfo& op, AckDeleteParams& p) {
    auto f = faults_->take(FaultPoint::AckDelete);
    CfVoid r = f ? CfVoid(tl::unexpected(*f)) : record_answer(op, CallbackType::NotifyDelete, p.completion_status);
    record_ack(*recorder_, op, p, r);
    cv_.notify_all();
    return r;
}

CfVoid SyncRootCore::ack_rename(const OperationInfo& op, AckRenameParams& p) {
    auto f = faults_->take(FaultPoint::AckRename);
    CfVoid r = f ? CfVoid(tl::unexpected(*f)) : record_answer(op, CallbackType::NotifyRename, p.completion_status);
    record_ack(*recorder_, op, p, r);
    cv_.notify_all();
    return r;
}

CfVoid SyncRootCore::report_progress(TransferKey key, std::int64_t total, std::int64_t completed) {
    recorder_->add(ProgressRecord{connection_key(), key, total, completed});
    if (auto f = faults_->take(FaultPoint::ReportProgress)) return tl::unexpected(*f);
    std::lock_guard lock(mu_);
    auto it = tickets_.find(key);
    if (it == tickets_.end())
        return cf_fail(hr::from_status(status::kInvalidRequest), fmt::format("transfer key {} is not an open ticket", key));
    // Progress keeps a slow transfer from timing out.
    it->second->deadline = deadline_from_now_locked();
    return {};
}

// ---- the layer's own placeholder work --------------------------------------------------------

HResult SyncRootCore::create_one(const std::string& base_rel, PlaceholderCreateInfo& rec) {
    if (!valid_name(rec.relative_file_name) || rec.file_size < 0 || rec.file_identity.size() > kMaxIdentityLength)
        return hr::kInvalidArg;
    auto rel = join_rel(base_rel, rec.relative_file_name);
    auto path = store_.backing_path(rel);
    bool is_dir = rec.file_attributes & attributes::kDirectory;
    if (is_dir) {
        if (::mkdir(path.c_str(), 0755) != 0) return error_from_errno(errno, "mkdir").code;
    } else {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return error_from_errno(errno, "open").code;
        ::close(fd);
    }
    if (rec.last_write_time != 0) {
        struct timespec times[2];
        times[0].tv_nsec = UTIME_OMIT;
        times[1] = filetime_to_timespec(rec.last_write_time);
        ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    PlaceholderState st;
    st.in_sync = rec.flags & create_flags::kMarkInSync;
    st.populated = is_dir && (rec.flags & create_flags::kDisableOnDemandPopulation);
    st.attributes = rec.file_attributes & ~(attributes::kDirectory | attributes::kNormal);
    st.logical_size = is_dir ? 0 : rec.file_size;
    st.creation_time = rec.creation_time;
    if (auto w = store_.write(rel, st, rec.file_identity); !w) {
        if (is_dir) ::rmdir(path.c_str());
        else ::unlink(path.c_str());
        return w.error().code;
    }
    rec.create_usn = g_next_usn.fetch_add(1);
    notify_changed(rel);
    return hr::kOk;
}

CfVoid SyncRootCore::create_placeholders(const std::string& base_rel, std::span<PlaceholderCreateInfo> records,
                                         std::uint32_t* entries_processed) {
    if (entries_processed) *entries_processed = 0;
    if (auto f = faults_->take(FaultPoint::CreatePlaceholders)) return tl::unexpected(*f);
    auto base = store_.read(base_rel);
    if (!base) return tl::unexpected(base.error());
    if (!*base) return cf_fail(hr::kNotACloudFile, fmt::format("{} is not a placeholder folder", full_path(base_rel)));
    if (!(*base)->is_directory) return cf_fail(hr::kPathNotFound, fmt::format("{} is not a folder", full_path(base_rel)));
    for (auto& r : records) {
        r.result = create_one(base_rel, r);
        if (entries_processed) ++*entries_processed;
    }
    return {};
}

CfVoid SyncRootCore::convert(const std::string& rel, std::span<const std::uint8_t> identity, std::uint32_t flags) {
    if (auto f = faults_->take(FaultPoint::ConvertToPlaceholder)) return tl::unexpected(*f);
    if (identity.size() > kMaxIdentityLength) return cf_fail(hr::kInvalidArg, "identity too long");
    auto rec = store_.read(rel);
    if (!rec) return tl::unexpected(rec.error());
    if (*rec) return cf_fail(hr::kInvalidArg, fmt::format("{} is already a placeholder", full_path(rel)));
    struct stat st{};
    if (::lstat(store_.backing_path(rel).c_str(), &st) != 0)
        return tl::unexpected(error_from_errno(errno, fmt::format("stat({})", full_path(rel))));
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
        return cf_fail(hr::kInvalidArg, fmt::format("{} is neither a file nor a folder", full_path(rel)));
    bool is_dir = S_ISDIR(st.st_mode);
    PlaceholderState s;
    s.in_sync = flags & convert_flags::kMarkInSync;
    s.always_full = flags & convert_flags::kAlwaysFull;
    s.populated = is_dir && !(flags & convert_flags::kEnableOnDemandPopulation);
    s.hydrated = !is_dir;
    s.logical_size = is_dir ? 0 : st.st_size;
    s.attributes = store_.plain_attributes(rel);
    s.creation_time = timespec_to_filetime(st.st_mtim);
    if (auto w = store_.write(rel, s, identity); !w) return w;
    notify_changed(rel);
    return {};
}

CfVoid SyncRootCore::update(const std::string& rel, const FsMetadata* metadata, std::span<const std::uint8_t> identity,
                            std::uint32_t flags) {
    if (auto f = faults_->take(FaultPoint::UpdatePlaceholder)) return tl::unexpected(*f);
    if (identity.size() > kMaxIdentityLength) return cf_fail(hr::kInvalidArg, "identity too long");
    auto rec = store_.read(rel);
    if (!rec) return tl::unexpected(rec.error());
    if (!*rec) return cf_fail(hr::kNotACloudFile, fmt::format("{} is not a placeholder", full_path(rel)));
    auto s = (*rec)->state;
    if (flags & update_flags::kMarkInSync) s.in_sync = true;
    if (flags & update_flags::kClearInSync) s.in_sync = false;
    if (metadata) {
        if (metadata->creation_time) s.creation_time = metadata->creation_time;
        if (metadata->file_attributes)
            s.attributes = metadata->file_attributes & ~(attributes::kDirectory | attributes::kNormal);
        if (!(*rec)->is_directory && !s.hydrated) s.logical_size = metadata->file_size;
        if (metadata->last_write_time) {
            struct timespec times[2];
            times[0].tv_nsec = UTIME_OMIT;
            times[1] = filetime_to_timespec(metadata->last_write_time);
            ::utimensat(AT_FDCWD, store_.backing_path(rel).c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
    }
    auto w = identity.empty() ? store_.write_state(rel, s) : store_.write(rel, s, identity);
    if (!w) return w;
    notify_changed(rel);
    return {};
}

CfResult<PlaceholderStandardInfo> SyncRootCore::placeholder_info(const std::string& rel) {
    if (auto f = faults_->take(FaultPoint::GetPlaceholderInfo)) return tl::unexpected(*f);
    auto rec = store_.read(rel);
    if (!rec) return tl::unexpected(rec.error());
    if (!*rec) return cf_fail(hr::kNotACloudFile, fmt::format("{} is not a cloud file", full_path(rel)));
    const auto& r = **rec;
    PlaceholderStandardInfo info;
    info.on_disk_data_size = r.disk_size;
    info.validated_data_size = r.state.hydrated ? r.disk_size : 0;
    info.modified_data_size = r.state.in_sync ? 0 : r.disk_size;
    info.in_sync_state = r.state.in_sync ? 1 : 0;
    info.file_id = static_cast<std::int64_t>(r.inode);
    struct stat st{};
    if (::stat(store_.backing_dir().c_str(), &st) == 0) info.sync_root_file_id = static_cast<std::int64_t>(st.st_ino);
    info.identity = r.identity;
    return info;
}

CfResult<std::uint32_t> SyncRootCore::attributes(const std::string& rel) {
    auto rec = store_.read(rel);
    if (!rec) return tl::unexpected(rec.error());
    struct stat st{};
    if (::lstat(store_.backing_path(rel).c_str(), &st) != 0)
        return tl::unexpected(error_from_errno(errno, fmt::format("stat({})", full_path(rel))));
    std::uint32_t bits = *rec ? (*rec)->state.attributes : store_.plain_attributes(rel);
    if (S_ISDIR(st.st_mode)) bits |= attributes::kDirectory;
    else if (bits == 0) bits = attributes::kNormal;
    return bits;
}

CfVoid SyncRootCore::set_attributes(const std::string& rel, std::uint32_t bits) {
    bits &= ~(attributes::kDirectory | attributes::kNormal);
    auto rec = store_.read(rel);
    if (!rec) return tl::unexpected(rec.error());
    if (!*rec) return store_.set_plain_attributes(rel, bits);
    auto s = (*rec)->state;
    s.attributes = bits;
    if (auto w = store_.write_state(rel, s); !w) return w;
    notify_changed(rel);
    return {};
}

// ---- front operations ------------------------------------------------------------------------

FrontResult<std::optional<PlaceholderRecord>> SyncRootCore::record_for_front(const std::string& rel) {
    auto rec = store_.read(rel);
    if (!rec) return fail_errno(errno_of(rec.error()), rec.error().message);
    return *rec;
}

FrontResult<Entry> SyncRootCore::stat(const std::string& rel) { return entry_of(rel, true); }

FrontResult<Entry> SyncRootCore::entry_of(const std::string& rel, bool with_identity) {
    auto path = store_.backing_path(rel);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return fail_errno_now(fmt::format("stat({})", full_path(rel)));
    auto stored = store_.read(rel, st, with_identity);
    if (!stored) return fail_errno(errno_of(stored.error()), stored.error().message);
    auto rec = std::move(*stored);
    Entry e;
    e.name = rel.empty() ? root_.filename().string() : std::filesystem::path(rel).filename().string();
    e.is_directory = S_ISDIR(st.st_mode);
    e.mtime = st.st_mtim;
    e.disk = st;
    e.placeholder = std::move(rec);
    e.size = e.placeholder ? e.placeholder->visible_size() : (e.is_directory ? 0 : st.st_size);
    e.attributes = e.placeholder ? e.placeholder->state.attributes : store_.plain_attributes(rel);
    return e;
}

FrontResult<Entry> SyncRootCore::lookup(const std::string& rel, const Caller& caller) {
    if (!rel.empty()) {
        if (auto p = ensure_populated(parent_of(rel), caller); !p) return tl::unexpected(p.error());
    }
    return stat(rel);
}

FrontVoid SyncRootCore::ensure_populated(const std::string& rel, const Caller& caller) {
    std::unique_lock lock(mu_);
    for (;;) {
        auto rec = record_for_front(rel);
        if (!rec) return tl::unexpected(rec.error());
        if (!*rec) return {};  // a plain folder lists what is on disk
        if (!(*rec)->is_directory) return fail_errno(ENOTDIR, fmt::format("{} is not a folder", full_path(rel)));
        if ((*rec)->state.populated) return {};
        std::shared_ptr<Ticket> t;
        if (auto it = listings_.find(rel); it != listings_.end()) {
            t = it->second;
        } else {
            // Disconnected, an unpopulated folder shows what is on disk.
            if (key_ == 0) return {};
            t = new_ticket_locked(CallbackType::FetchPlaceholders, rel);
            t->population = std::make_shared<Population>();
            listings_[rel] = t;
            raise_locked(Invocation{CallbackType::FetchPlaceholders, base_info_locked(rel, *rec, caller, t->key),
                                    FetchPlaceholdersParams{}, t},
                         caller);
        }
        auto& p = *t->population;
        while (!p.done) {
            if (t->open && t->deadline != std::chrono::steady_clock::time_point::max()) {
                if (cv_.wait_until(lock, t->deadline) == std::cv_status::timeout && !p.done &&
                    std::chrono::steady_clock::now() >= t->deadline) {
                    // The listing gives up; the enumeration itself runs on.
                    raise_listing_cancel_locked(t, rel, *rec, caller, cancel_flags::kIoTimeout);
                    return fail_status(status::kRequestTimeout, fmt::format("listing {} timed out", full_path(rel)));
                }
            } else {
                cv_.wait(lock);
            }
        }
        if (p.ok) return {};
        return fail_status(t->failure, fmt::format("the provider did not list {}", full_path(rel)));
    }
}

FrontResult<std::vector<Entry>> SyncRootCore::list(const std::string& rel, const Caller& caller, bool with_identities) {
    if (auto p = ensure_populated(rel, caller); !p) return tl::unexpected(p.error());
    std::vector<Entry> out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(store_.backing_path(rel), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        auto e = entry_of(join_rel(rel, it->path().filename().string()), with_identities);
        if (e) out.push_back(std::move(*e));
    }
    if (ec) return fail_errno(ec.value(), fmt::format("list({}): {}", full_path(rel), ec.message()));
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return out;
}

FrontVoid SyncRootCore::ensure_content(const std::string& rel, std::int64_t offset, std::int64_t length, bool whole,
                                       const Caller& caller) {
    std::unique_lock lock(mu_);
    for (;;) {
        auto rec = record_for_front(rel);
        if (!rec) return tl::unexpected(rec.error());
        if (!*rec) return {};
        if ((*rec)->is_directory) return fail_errno(EISDIR, fmt::format("{} is a folder", full_path(rel)));
        if ((*rec)->state.hydrated) return {};
        const std::int64_t size = (*rec)->state.logical_size;
        if (size == 0) {
            auto st = (*rec)->state;
            st.hydrated = true;
            if (auto w = store_.write_state(rel, st); !w) return fail_errno(EIO, w.error().message);
            return {};
        }
        const std::int64_t begin = whole ? 0 : offset;
        const std::int64_t end = whole ? size : std::min(size, offset + length);
        if (!whole && begin >= end) return {};

        std::shared_ptr<Ticket> t;
        if (auto it = fetches_.find(rel); it != fetches_.end()) {
            t = it->second;
            if (!t->open) {
                // A fetch is winding down; look again once it has settled.
                cv_.wait(lock, [&] { return t->hydration->done; });
                continue;
            }
        } else {
            if (key_ == 0) return fail_status(status::kProviderNotRunning, "the provider is not connected");
            int fd = ::open(store_.backing_path(rel).c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) return fail_errno_now(fmt::format("open({})", full_path(rel)));
            // Drop what an interrupted hydration may have left.
            if (::ftruncate(fd, 0) != 0) {
                ::close(fd);
                return fail_errno_now(fmt::format("truncate({})", full_path(rel)));
            }
            t = new_ticket_locked(CallbackType::FetchData, rel);
            t->hydration = std::make_shared<Hydration>();
            t->hydration->size = size;
            t->hydration->fd = fd;
            fetches_[rel] = t;
            // The whole file is fetched, whatever range the reader asked for.
            raise_locked(Invocation{CallbackType::FetchData, base_info_locked(rel, *rec, caller, t->key),
                                    FetchDataParams{0, 0, size, 0, size}, t},
                         caller);
        }
        auto& h = *t->hydration;
        for (;;) {
            if (!whole && h.covers(begin, end)) return {};
            if (h.done) {
                if (h.ok) return {};
                return fail_status(t->failure ? t->failure : status::kUnsuccessful,
                                   fmt::format("the provider did not hydrate {}", full_path(rel)));
            }
            if (t->open && t->deadline != std::chrono::steady_clock::time_point::max()) {
                if (cv_.wait_until(lock, t->deadline) == std::cv_status::timeout && t->open &&
                    std::chrono::steady_clock::now() >= t->deadline) {
                    Closing closing;
                    close_ticket_locked(t, status::kRequestTimeout, closing);
                    raise_locked(Invocation{CallbackType::CancelFetchData, base_info_locked(rel, *rec, caller, t->key),
                                            CancelFetchDataParams{cancel_flags::kIoTimeout, 0, size}, nullptr},
                                 caller);
                    lock.unlock();
                    finish(closing);
                    return fail_status(status::kRequestTimeout, fmt::format("hydrating {} timed out", full_path(rel)));
                }
            } else {
                cv_.wait(lock);
            }
        }
    }
}

FrontResult<std::string> SyncRootCore::read(const std::string& rel, std::int64_t offset, std::int64_t length,
                                            const Caller& caller) {
    if (offset < 0 || length < 0) return fail_errno(EINVAL, "negative range");
    if (auto c = ensure_content(rel, offset, length, false, caller); !c) return tl::unexpected(c.error());
    int fd = ::open(store_.backing_path(rel).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail_errno_now(fmt::format("open({})", full_path(rel)));
    std::string out(static_cast<std::size_t>(length), '\0');
    std::int64_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd, out.data() + done, static_cast<std::size_t>(length - done), offset + done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            auto e = fail_errno_now(fmt::format("read({})", full_path(rel)));
            ::close(fd);
            return e;
        }
        if (n == 0) break;
        done += n;
    }
    ::close(fd);
    out.resize(static_cast<std::size_t>(done));
    return out;
}

FrontVoid SyncRootCore::cancel_fetch(const std::string& rel, std::uint32_t flags) {
    Closing closing;
    {
        std::lock_guard lock(mu_);
        auto it = fetches_.find(rel);
        if (it == fetches_.end() || !it->second->open) return {};
        auto t = it->second;
        close_ticket_locked(t, status::kRequestCanceled, closing);
        auto rec = store_.read(rel);
        std::optional<PlaceholderRecord> r = rec ? *rec : std::nullopt;
        Caller self = Caller::current_process();
        raise_locked(Invocation{CallbackType::CancelFetchData, base_info_locked(rel, r, self, t->key),
                                CancelFetchDataParams{flags, 0, t->hydration->size}, nullptr},
                     self);
    }
    finish(closing);
    return {};
}

void SyncRootCore::raise_listing_cancel_locked(const std::shared_ptr<Ticket>& t, const std::string& rel,
                                               const std::optional<PlaceholderRecord>& rec, const Caller& caller,
                                               std::uint32_t flags) {
    auto& p = *t->population;
    if (p.done || p.cancel_raised || key_ == 0) return;
    p.cancel_raised = true;
    raise_locked(Invocation{CallbackType::CancelFetchPlaceholders, base_info_locked(rel, rec, caller, t->key),
                            CancelFetchPlaceholdersParams{flags}, nullptr},
                 caller);
}

FrontVoid SyncRootCore::cancel_listing(const std::string& rel, std::uint32_t flags) {
    std::lock_guard lock(mu_);
    auto it = listings_.find(rel);
    if (it == listings_.end()) return {};
    auto rec = store_.read(rel);
    raise_listing_cancel_locked(it->second, rel, rec ? *rec : std::nullopt, Caller::current_process(), flags);
    return {};
}

bool SyncRootCore::listing_would_wait(const std::string& rel) {
    auto rec = store_.read(rel);
    if (!rec || !*rec || !(*rec)->is_directory || (*rec)->state.populated) return false;
    return connected();
}

bool SyncRootCore::read_would_wait(const std::string& rel, std::int64_t offset, std::int64_t length) {
    {
        std::lock_guard lock(mu_);
        if (auto it = fetches_.find(rel); it != fetches_.end()) {
            const auto& h = *it->second->hydration;
            return !h.covers(offset, std::min(h.size, offset + length));
        }
    }
    return read_would_wait(rel);
}

FrontVoid SyncRootCore::prepare_read(const std::string& rel, std::int64_t offset, std::int64_t length,
                                     const Caller& caller) {
    if (offset < 0 || length < 0) return fail_errno(EINVAL, "negative range");
    return ensure_content(rel, offset, length, false, caller);
}

bool SyncRootCore::read_would_wait(const std::string& rel) {
    auto rec = store_.read(rel);
    return rec && *rec && !(*rec)->is_directory && !(*rec)->state.hydrated && (*rec)->state.logical_size > 0;
}

FrontResult<NtStatus> SyncRootCore::await_answer(const std::shared_ptr<Ticket>& t) {
    std::unique_lock lock(mu_);
    for (;;) {
        if (t->answered) return t->answer;
        if (!t->open) return t->failure;
        if (t->deadline != std::chrono::steady_clock::time_point::max()) {
            if (cv_.wait_until(lock, t->deadline) == std::cv_status::timeout && !t->answered && t->open &&
                std::chrono::steady_clock::now() >= t->deadline) {
                Closing closing;
                close_ticket_locked(t, status::kRequestTimeout, closing);
                return status::kRequestTimeout;
            }
        } else {
            cv_.wait(lock);
        }
    }
}

FrontVoid SyncRootCore::remove(const std::string& rel, const Caller& caller) {
    if (rel.empty()) return fail_errno(EBUSY, "the sync root cannot be removed");
    auto path = store_.backing_path(rel);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return fail_errno_now(fmt::format("stat({})", full_path(rel)));
    const bool is_dir = S_ISDIR(st.st_mode);
    auto rec = record_for_front(rel);
    if (!rec) return tl::unexpected(rec.error());
    auto unlink_item = [&]() -> FrontVoid {
        if ((is_dir ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) != 0)
            return fail_errno_now(fmt::format("remove({})", full_path(rel)));
        return {};
    };
    if (!*rec) {
        if (auto u = unlink_item(); !u) return u;
        front_changed(watch::EventKind::Remove, watch::ModifyKind::Any, rel);
        return {};
    }
    if (is_dir && !std::filesystem::is_empty(path))
        return fail_errno(ENOTEMPTY, fmt::format("{} is not empty", full_path(rel)));
    std::shared_ptr<Ticket> t;
    {
        std::lock_guard lock(mu_);
        if (key_ == 0) return fail_status(status::kProviderNotRunning, "the provider is not connected");
        t = new_ticket_locked(CallbackType::NotifyDelete, rel);
        raise_locked(Invocation{CallbackType::NotifyDelete, base_info_locked(rel, *rec, caller, t->key),
                                DeleteParams{is_dir ? delete_flags::kIsDirectory : 0u}, t},
                     caller);
    }
    auto answer = await_answer(t);
    if (!answer) return tl::unexpected(answer.error());
    if (*answer != status::kSuccess) return fail_status(*answer, fmt::format("the provider refused to delete {}", full_path(rel)));
    cancel_fetch(rel, cancel_flags::kIoAborted);
    store_.forget(rel);
    if (auto u = unlink_item(); !u) return u;
    {
        std::lock_guard lock(mu_);
        raise_locked(Invocation{CallbackType::NotifyDeleteCompletion, base_info_locked(rel, *rec, caller, 0),
                                DeleteCompletionParams{is_dir ? delete_flags::kIsDirectory : 0u}, nullptr},
                     caller);
    }
    front_changed(watch::EventKind::Remove, watch::ModifyKind::Any, rel);
    return {};
}

FrontVoid SyncRootCore::rename(const std::string& from, const std::string& to, const Caller& caller) {
    if (from.empty() || to.empty()) return fail_errno(EBUSY, "the sync root cannot be renamed");
    if (to == from) return {};
    if (to.rfind(from + "/", 0) == 0) return fail_errno(EINVAL, "a folder cannot move into itself");
    if (auto p = ensure_populated(parent_of(to), caller); !p) return tl::unexpected(p.error());
    auto rec = record_for_front(from);
    if (!rec) return tl::unexpected(rec.error());
    auto src = store_.backing_path(from), dst = store_.backing_path(to);
    struct stat tst{};
    if (::lstat(dst.c_str(), &tst) == 0) {
        // Replacing a placeholder would drop it without asking the provider.
        auto target = store_.read(to);
        if (!target || *target) return fail_errno(EEXIST, fmt::format("{} exists", full_path(to)));
    }
    auto move_item = [&]() -> FrontVoid {
        if (::rename(src.c_str(), dst.c_str()) != 0) return fail_errno_now(fmt::format("rename({})", full_path(from)));
        return {};
    };
    if (!*rec) {
        if (auto m = move_item(); !m) return m;
        front_changed(watch::EventKind::Modify, watch::ModifyKind::Name, from, to);
        return {};
    }
    std::shared_ptr<Ticket> t;
    {
        std::unique_lock lock(mu_);
        if (key_ == 0) return fail_status(status::kProviderNotRunning, "the provider is not connected");
        if (auto it = fetches_.find(from); it != fetches_.end()) {
            // All content there, the provider only finishing its callback (a reader is released
            // as soon as its bytes are in): wait for that instead of refusing.
            auto h = it->second->hydration;
            bool settled = h->covers(0, h->size) &&
                           cv_.wait_for(lock, kSettleGrace, [&] { return fetches_.count(from) == 0; });
            if (!settled) return fail_errno(EBUSY, fmt::format("{} is being hydrated", full_path(from)));
            if (key_ == 0) return fail_status(status::kProviderNotRunning, "the provider is not connected");
        }
        t = new_ticket_locked(CallbackType::NotifyRename, from);
        raise_locked(Invocation{CallbackType::NotifyRename, base_info_locked(from, *rec, caller, t->key),
                                RenameParams{0, full_path(to)}, t},
                     caller);
    }
    auto answer = await_answer(t);
    if (!answer) return tl::unexpected(answer.error());
    if (*answer != status::kSuccess) return fail_status(*answer, fmt::format("the provider refused to rename {}", full_path(from)));
    if (auto m = move_item(); !m) return m;
    auto moved = store_.read(to);
    {
        std::lock_guard lock(mu_);
        raise_locked(Invocation{CallbackType::NotifyRenameCompletion,
                                base_info_locked(to, moved ? *moved : std::nullopt, caller, 0),
                                RenameCompletionParams{0, full_path(from)}, nullptr},
                     caller);
    }
    front_changed(watch::EventKind::Modify, watch::ModifyKind::Name, from, to);
    return {};
}

FrontVoid SyncRootCore::dehydrate(const std::string& rel, const Caller& caller) {
    auto rec = record_for_front(rel);
    if (!rec) return tl::unexpected(rec.error());
    if (!*rec) return fail_errno(EINVAL, fmt::format("{} is not a placeholder", full_path(rel)));
    if ((*rec)->is_directory) return fail_errno(EISDIR, fmt::format("{} is a folder", full_path(rel)));
    if (!(*rec)->state.hydrated) return {};
    // The platform keeps these: content that is not in sync would be lost, always-full stays.
    if ((*rec)->state.always_full)
        return fail_status(status::kDehydrationDisallowed, fmt::format("{} is always kept full", full_path(rel)));
    if (!(*rec)->state.in_sync) return fail_status(status::kNotInSync, fmt::format("{} is not in sync", full_path(rel)));
    std::shared_ptr<Ticket> t;
    {
        std::lock_guard lock(mu_);
        if (key_ == 0) return fail_status(status::kProviderNotRunning, "the provider is not connected");
        t = new_ticket_locked(CallbackType::NotifyDehydrate, rel);
        raise_locked(Invocation{CallbackType::NotifyDehydrate, base_info_locked(rel, *rec, caller, t->key),
                                DehydrateParams{0, kDehydrationReasonUserManually}, t},
                     caller);
    }
    auto answer = await_answer(t);
    if (!answer) return tl::unexpected(answer.error());
    if (*answer != status::kSuccess) return fail_status(*answer, fmt::format("the provider refused to dehydrate {}", full_path(rel)));
    {
        std::lock_guard content(content_mu_);
        std::lock_guard lock(mu_);
        // Look again: a write while the provider was asked makes the content precious.
        auto now = record_for_front(rel);
        if (!now) return tl::unexpected(now.error());
        if (!*now || !(*now)->state.in_sync)
            return fail_status(status::kNotInSync, fmt::format("{} is not in sync", full_path(rel)));
        auto st = (*now)->state;
        st.logical_size = (*now)->disk_size;
        st.hydrated = false;
        if (::truncate(store_.backing_path(rel).c_str(), 0) != 0) return fail_errno_now(fmt::format("truncate({})", full_path(rel)));
        auto w = t->new_identity ? store_.write(rel, st, *t->new_identity) : store_.write_state(rel, st);
        if (!w) return fail_errno(EIO, w.error().message);
        auto after = store_.read(rel);
        raise_locked(Invocation{CallbackType::NotifyDehydrateCompletion,
                                base_info_locked(rel, after ? *after : std::nullopt, caller, 0),
                                DehydrateCompletionParams{0, kDehydrationReasonUserManually}, nullptr},
                     caller);
    }
    notify_changed(rel);
    return {};
}

FrontVoid SyncRootCore::mark_modified(const std::string& rel) {
    auto rec = record_for_front(rel);
    if (!rec) return tl::unexpected(rec.error());
    if (!*rec) return {};
    auto st = (*rec)->state;
    st.in_sync = false;
    st.hydrated = true;
    st.logical_size = (*rec)->disk_size;
    if (auto w = store_.write_state(rel, st); !w) return fail_errno(EIO, w.error().message);
    return {};
}

FrontVoid SyncRootCore::open(const std::string& rel, bool truncate_on_open, const Caller& caller) {
    auto rec = record_for_front(rel);
    if (!rec) return tl::unexpected(rec.error());
    if (truncate_on_open && !(rec->has_value() && (*rec)->is_directory)) {
        if (auto t = truncate(rel, 0, caller); !t) return t;
    }
    if (*rec) {
        std::lock_guard lock(mu_);
        raise_locked(Invocation{CallbackType::NotifyFileOpenCompletion, base_info_locked(rel, *rec, caller, 0),
                                OpenCompletionParams{}, nullptr},
                     caller);
    }
    return {};
}

FrontVoid SyncRootCore::close(const std::string& rel, bool deleted, const Caller& caller) {
    auto rec = store_.read(rel);
    std::optional<PlaceholderRecord> r = rec ? *rec : std::nullopt;
    if (!r && !deleted) return {};
    std::lock_guard lock(mu_);
    raise_locked(Invocation{CallbackType::NotifyFileCloseCompletion, base_info_locked(rel, r, caller, 0),
                            CloseCompletionParams{deleted ? close_flags::kDeleted : 0u}, nullptr},
                 caller);
    return {};
}

FrontVoid SyncRootCore::write(const std::string& rel, std::int64_t offset, std::string_view data, const Caller& caller) {
    if (offset < 0) return fail_errno(EINVAL, "negative offset");
    // A dehydrated file is filled before it is changed.
    if (auto c = ensure_content(rel, 0, 0, true, caller); !c) return c;
    {
        std::lock_guard content(content_mu_);
        int fd = ::open(store_.backing_path(rel).c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return fail_errno_now(fmt::format("open({})", full_path(rel)));
        auto w = pwrite_all(fd, data.data(), static_cast<std::int64_t>(data.size()), offset);
        ::close(fd);
        if (!w) return fail_errno(EIO, w.error().message);
        if (auto m = mark_modified(rel); !m) return m;
    }
    front_changed(watch::EventKind::Modify, watch::ModifyKind::Data, rel);
    return {};
}

FrontVoid SyncRootCore::truncate(const std::string& rel, std::int64_t size, const Caller& caller) {
    if (size < 0) return fail_errno(EINVAL, "negative size");
    auto rec = record_for_front(rel);
    if (!rec) return tl::unexpected(rec.error());
    if (*rec && (*rec)->is_directory) return fail_errno(EISDIR, fmt::format("{} is a folder", full_path(rel)));
    if (*rec && !(*rec)->state.hydrated && size == 0) {
        // Truncating to nothing needs no content: stop a running fetch, keep the empty file.
        cancel_fetch(rel, cancel_flags::kIoAborted);
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return fetches_.count(rel) == 0; });
        }
    } else if (auto c = ensure_content(rel, 0, 0, true, caller); !c) {
        return c;
    }
    {
        std::lock_guard content(content_mu_);
        if (::truncate(store_.backing_path(rel).c_str(), size) != 0)
            return fail_errno_now(fmt::format("truncate({})", full_path(rel)));
        if (auto m = mark_modified(rel); !m) return m;
    }
    front_changed(watch::EventKind::Modify, watch::ModifyKind::Data, rel);
    return {};
}

FrontVoid SyncRootCore::set_times(const std::string& rel, std::optional<struct timespec> mtime,
                                  std::optional<FileTime> creation_time, const Caller& caller) {
    auto rec = record_for_front(rel);
    if (!rec) return tl::unexpected(rec.error());
    if (!mtime && !creation_time) return {};
    if (mtime) {
        struct timespec times[2];
        times[0].tv_nsec = UTIME_OMIT;
        times[1] = *mtime;
        if (::utimensat(AT_FDCWD, store_.backing_path(rel).c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
            return fail_errno_now(fmt::format("utimensat({})", full_path(rel)));
    }
    if (*rec) {
        auto st = (*rec)->state;
        if (creation_time) st.creation_time = *creation_time;
        st.in_sync = false;  // creation and write times count for the in-sync state
        if (auto w = store_.write_state(rel, st); !w) return fail_errno(EIO, w.error().message);
    }
    front_changed(watch::EventKind::Modify, watch::ModifyKind::Metadata, rel);
    return {};
}

FrontVoid SyncRootCore::create_file(const std::string& rel, std::string_view data, const Caller& caller) {
    if (rel.empty()) return fail_errno(EEXIST, "the sync root exists");
    if (auto p = ensure_populated(parent_of(rel), caller); !p) return p;
    auto path = store_.backing_path(rel);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return fail_errno_now(fmt::format("create({})", full_path(rel)));
    auto w = pwrite_all(fd, data.data(), static_cast<std::int64_t>(data.size()), 0);
    ::close(fd);
    if (!w) return fail_errno(EIO, w.error().message);
    front_changed(watch::EventKind::Create, watch::ModifyKind::Any, rel);
    if (!data.empty()) front_changed(watch::EventKind::Modify, watch::ModifyKind::Data, rel);
    return {};
}

FrontVoid SyncRootCore::make_directory(const std::string& rel, const Caller& caller) {
    if (rel.empty()) return fail_errno(EEXIST, "the sync root exists");
    if (auto p = ensure_populated(parent_of(rel), caller); !p) return p;
    if (::mkdir(store_.backing_path(rel).c_str(), 0755) != 0) return fail_errno_now(fmt::format("mkdir({})", full_path(rel)));
    front_changed(watch::EventKind::Create, watch::ModifyKind::Any, rel);
    return {};
}

}  // namespace quilta::cf
