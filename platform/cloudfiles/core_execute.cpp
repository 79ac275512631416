// CfExecute by ticket: the provider's transfers and acknowledgements, and progress reports.
#include "platform/cloudfiles/core_internal.hpp"

namespace quilta::cf {

using namespace core_detail;

// Returns the reason a range is refused, or nullopt when it is acceptable. With a file size of
// 10000, offset 8192 and length 1808 pass because the range ends exactly at the file's end. Length
// 1000 there is refused as a short piece in the middle, and length 4096 because 12288 lies beyond
// 10000.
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

// Takes mu_ itself, so it must be called without it. The lock is gone on return: the shared
// pointer keeps the ticket alive, but callers lock again before touching its guarded fields, which
// may have changed in between.
CfResult<std::shared_ptr<SyncRootCore::Ticket>> SyncRootCore::ticket_for(const OperationInfo& op, CallbackType expected) {
    std::lock_guard lock(mu_);
    auto it = tickets_.find(op.transfer_key);
    // The ticket must belong to the operation's connection, and that connection must still be the
    // current one. A ticket left from an earlier connection is reported just like an unknown key.
    if (it == tickets_.end() || it->second->connection != op.connection_key || key_ != op.connection_key)
        return cf_fail(hr::from_status(status::kInvalidRequest), fmt::format("transfer key {} is not an open ticket", op.transfer_key));
    if (it->second->type != expected)
        return cf_fail(hr::kInvalidArg, fmt::format("{} does not answer a {} ticket", operation_name(op.type),
                                                    callback_name(it->second->type)));
    return it->second;
}

// Writes one piece of content into the file being hydrated and marks the range as covered, which
// lets waiting readers go on. A failure status carries no data and closes the ticket instead.
CfVoid SyncRootCore::transfer_data(const OperationInfo& op, TransferDataParams& p) {
    auto rec = ExecuteRecord::of(op, p.flags, p.completion_status);
    rec.offset = p.offset;
    rec.length = p.length;
    // Every exit but the provider-failure branch goes through here, so refused transfers are
    // recorded along with their error code.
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
        // Runs after mu_ is released; the closing was only collected under the lock.
        finish(closing);
        return {};
    }
    if (auto why = transfer_range_error(p.offset, p.length, h.size)) return done(cf_fail(hr::kInvalidArg, *why));
    if (!p.buffer) return done(cf_fail(hr::kInvalidArg, "TRANSFER_DATA without a buffer"));
    {
        // Held from the check of `ended` to the update of the covered ranges, so the final
        // verdict, which takes the same mutex, cannot fall in the middle of a write. The order
        // here is io first, then mu_.
        std::lock_guard io(h.io);
        if (h.ended) return done(cf_fail(hr::from_status(status::kInvalidRequest), "the ticket was closed"));
        if (auto w = pwrite_all(h.fd, static_cast<const char*>(p.buffer), p.length, p.offset); !w) return done(w);
        struct timespec mtime{};
        {
            std::lock_guard lock(mu_);
            mtime = h.mtime;
        }
        keep_write_time(h.fd, mtime);
        std::lock_guard lock(mu_);
        // Only after the bytes are in the file: a reader reads from disk as soon as its range
        // counts as covered. Adding [4096, 8192) to [0, 4096) leaves the single range [0, 8192).
        h.add(p.offset, p.offset + p.length);
        // Each accepted piece renews the time-out, so the limit applies to the gap between pieces
        // and not to the whole transfer.
        ticket->deadline = deadline_from_now_locked();
        cv_.notify_all();
    }
    return done({});
}

// Stores the provider's verdict in the ticket for whoever waits on it. A completion status that
// reports failure is still a valid answer: the call succeeds and the status travels in `answer`.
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

// Creates the entries the provider lists below the ticket's folder. The names are recorded before
// anything is checked, so a refused call shows them too.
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
    // Cleared before the first exit, so a call refused early reports that no entry was processed.
    p.entries_processed = 0;
    if (auto f = faults_->take(FaultPoint::TransferPlaceholders)) return done(tl::unexpected(*f));
    auto t = ticket_for(op, CallbackType::FetchPlaceholders);
    if (!t) return done(tl::unexpected(t.error()));
    auto ticket = *t;
    // Unlike a failed data transfer, this only notes the failure; the ticket is not closed here.
    if (p.completion_status != status::kSuccess) {
        std::lock_guard lock(mu_);
        ticket->provider_failed = true;
        ticket->failure = p.completion_status;
        return done({});
    }
    // A count of zero with a null array is allowed and goes on as an empty transfer.
    if (p.placeholder_count > 0 && !p.placeholder_array)
        return done(cf_fail(hr::kInvalidArg, "TRANSFER_PLACEHOLDERS without a placeholder array"));
    // Called without mu_. It is given the caller's counter, so the count is available even when
    // creation fails.
    if (auto c = create_all(ticket->rel, std::span(p.placeholder_array, p.placeholder_count), &p.entries_processed,
                              true);
        !c)
        return done(c);
    std::lock_guard lock(mu_);
    // Counted only once the entries were created; a failed transfer with the flag adds nothing.
    if (p.flags & transfer_placeholders_flags::kDisableOnDemandPopulation) ++ticket->population->successes;
    ticket->deadline = deadline_from_now_locked();
    return done({});
}

namespace {
// A template because the acknowledgement structs are separate types that share only the flags and
// the completion status used here.
template <class P>
void record_ack(Recorder& recorder, const OperationInfo& op, const P& p, const CfVoid& r, bool has_identity = false) {
    auto rec = ExecuteRecord::of(op, p.flags, p.completion_status);
    rec.has_identity = has_identity;
    rec.result = r ? hr::kOk : r.error().code;
    recorder.add(rec);
}
}  // namespace

// Accepts one answer per ticket, optionally with a new file identity. An identity that is too long
// is refused before the ticket is touched, so the provider can still answer it.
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
            // The bytes are copied, so the provider's buffer need not outlive the call. A null
            // pointer leaves new_identity unset, while a non-null one of length zero sets it to an
            // empty identity.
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

// Testing and setting `answered` happen under one lock, so of two competing answers the first wins
// and the second gets an error.
CfVoid SyncRootCore::record_answer(const OperationInfo& op, CallbackType expected, NtStatus answer) {
    auto t = ticket_for(op, expected);
    if (!t) return tl::unexpected(t.error());
    std::lock_guard lock(mu_);
    if ((*t)->answered) return cf_fail(hr::from_status(status::kInvalidRequest), "the ticket was already answered");
    (*t)->answered = true;
    (*t)->answer = answer;
    return {};  // the caller records the answer, then wakes the waiters
}

// An injected fault bypasses record_answer, leaving the ticket unanswered although the failed
// attempt is recorded.
CfVoid SyncRootCore::ack_delete(const OperationInfo& op, AckDeleteParams& p) {
    auto f = faults_->take(FaultPoint::AckDelete);
    CfVoid r = f ? CfVoid(tl::unexpected(*f)) : record_answer(op, CallbackType::NotifyDelete, p.completion_status);
    record_ack(*recorder_, op, p, r);
    cv_.notify_all();
    return r;
}

// Follows the same order as ack_delete: answer, record, then wake the waiters.
CfVoid SyncRootCore::ack_rename(const OperationInfo& op, AckRenameParams& p) {
    auto f = faults_->take(FaultPoint::AckRename);
    CfVoid r = f ? CfVoid(tl::unexpected(*f)) : record_answer(op, CallbackType::NotifyRename, p.completion_status);
    record_ack(*recorder_, op, p, r);
    cv_.notify_all();
    return r;
}

// The figures go into the record only; they do not mark content as arrived. The report is recorded
// first, so one for an unknown key or with an injected fault is noted as well.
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

}  // namespace quilta::cf
