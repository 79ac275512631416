/*
 * Logs what the layer does into bounded queues and hands out planned failures, so a test can look
 * back at calls and make chosen ones fail. Each record kind has its own queue in Recorder, all
 * behind one mutex, and readers get copies, so a returned vector stays as it was while other
 * threads go on adding. FaultInjector keeps a list of errors per fault point: fail_next appends to
 * it and take removes from its front.
 */
#include "platform/cloudfiles/instrument.hpp"

#include <algorithm>

namespace quilta::cf {
namespace {
// Callers must hold the recorder's mutex. Each call adds one record, so a single pop from the old
// end is enough to hold the limit: the 65537th add drops the first record.
template <class T>
void keep(std::deque<T>& records, T r) {
    records.push_back(std::move(r));
    if (records.size() > Recorder::kLimit) records.pop_front();
}
template <class T>
std::vector<T> copy(const std::deque<T>& records) {
    return {records.begin(), records.end()};
}
}  // namespace

void Recorder::add(ExecuteRecord r) {
    std::lock_guard lock(mu_);
    keep(executes_, std::move(r));
}
void Recorder::add(ProgressRecord r) {
    std::lock_guard lock(mu_);
    keep(progress_, r);
}
void Recorder::add(CallbackRecord r) {
    std::lock_guard lock(mu_);
    keep(callbacks_, std::move(r));
}
void Recorder::add(ShellNotifyRecord r) {
    std::lock_guard lock(mu_);
    keep(shell_, std::move(r));
}
std::vector<ExecuteRecord> Recorder::executes() const {
    std::lock_guard lock(mu_);
    return copy(executes_);
}
std::vector<ExecuteRecord> Recorder::executes_of(OperationType t) const {
    std::lock_guard lock(mu_);
    std::vector<ExecuteRecord> out;
    std::copy_if(executes_.begin(), executes_.end(), std::back_inserter(out), [t](const auto& r) { return r.type == t; });
    return out;
}
std::vector<ProgressRecord> Recorder::progress() const {
    std::lock_guard lock(mu_);
    return copy(progress_);
}
std::vector<CallbackRecord> Recorder::callbacks() const {
    std::lock_guard lock(mu_);
    return copy(callbacks_);
}
std::vector<CallbackRecord> Recorder::callbacks_of(CallbackType t) const {
    std::lock_guard lock(mu_);
    std::vector<CallbackRecord> out;
    std::copy_if(callbacks_.begin(), callbacks_.end(), std::back_inserter(out), [t](const auto& r) { return r.type == t; });
    return out;
}
std::vector<ShellNotifyRecord> Recorder::shell_notifications() const {
    std::lock_guard lock(mu_);
    return copy(shell_);
}
void Recorder::clear() {
    std::lock_guard lock(mu_);
    executes_.clear();
    progress_.clear();
    callbacks_.clear();
    shell_.clear();
}

// TransferData has no case of its own; it and any unlisted type take the default branch.
FaultPoint fault_point_for(OperationType t) {
    switch (t) {
        case OperationType::AckData: return FaultPoint::AckData;
        case OperationType::TransferPlaceholders: return FaultPoint::TransferPlaceholders;
        case OperationType::AckDehydrate: return FaultPoint::AckDehydrate;
        case OperationType::AckDelete: return FaultPoint::AckDelete;
        case OperationType::AckRename: return FaultPoint::AckRename;
        default: return FaultPoint::TransferData;
    }
}

// Plans add up instead of replacing each other: two failures with A, then one with B, come out as
// A, A, B. A count of zero or less plans nothing.
void FaultInjector::fail_next(FaultPoint point, CfError error, int times) {
    std::lock_guard lock(mu_);
    auto& v = planned_[point];
    for (int i = 0; i < times; ++i) v.push_back(error);
}

std::optional<CfError> FaultInjector::take(FaultPoint point) {
    std::lock_guard lock(mu_);
    auto it = planned_.find(point);
    // A used-up list stays in the map, so a missing entry and an empty one both mean that no
    // failure is planned.
    if (it == planned_.end() || it->second.empty()) return std::nullopt;
    CfError e = it->second.front();
    it->second.erase(it->second.begin());
    return e;
}

void FaultInjector::clear() {
    std::lock_guard lock(mu_);
    planned_.clear();
}

}  // namespace quilta::cf
