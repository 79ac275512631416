/*
 * Keeps secrets in a map keyed by the service and account pair, with one mutex held through each
 * method. The do_ overrides check their own fault before touching the map, while put, peek and
 * size ignore faults, so a test can prepare and inspect entries even when every step is set to
 * fail.
 */
#include "platform/credentials/memory_store.hpp"

namespace quilta::credentials {

// Replaces the whole set: a fault left empty in the argument is switched off, and a default Faults
// clears them all.
void MemoryCredentialStore::set_faults(Faults faults) {
    std::lock_guard lock(mutex_);
    faults_ = std::move(faults);
}

std::optional<std::string> MemoryCredentialStore::peek(const EntryKey& key) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find({key.service, key.account});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

void MemoryCredentialStore::put(const EntryKey& key, std::string secret) {
    std::lock_guard lock(mutex_);
    entries_[{key.service, key.account}] = std::move(secret);
}

std::size_t MemoryCredentialStore::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// Ignores the key, so a missing entry first shows up in do_get or do_delete.
VoidResult MemoryCredentialStore::do_open(const EntryKey&) {
    std::lock_guard lock(mutex_);
    if (faults_.open) return fail(*faults_.open);
    return {};
}

Result<std::string> MemoryCredentialStore::do_get(const EntryKey& key) {
    std::lock_guard lock(mutex_);
    if (faults_.get) return fail(*faults_.get);
    auto it = entries_.find({key.service, key.account});
    if (it == entries_.end()) return fail(std::string(kNoEntryText));
    return it->second;
}

VoidResult MemoryCredentialStore::do_set(const EntryKey& key, std::string_view secret) {
    std::lock_guard lock(mutex_);
    if (faults_.set) return fail(*faults_.set);
    entries_[{key.service, key.account}] = std::string(secret);
    return {};
}

VoidResult MemoryCredentialStore::do_delete(const EntryKey& key) {
    std::lock_guard lock(mutex_);
    // Checked before the erase, so an injected failure leaves the entry in place.
    if (faults_.remove) return fail(*faults_.remove);
    if (entries_.erase({key.service, key.account}) == 0) return fail(std::string(kNoEntryText));
    return {};
}

}  // namespace quilta::credentials
