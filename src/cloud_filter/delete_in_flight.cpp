/*
 * A set of identity strings in which each call takes the mutex for its single operation, so an
 * answer from contains or empty may be outdated once it returns.
 */
#include "cloud_filter/delete_in_flight.hpp"

#include "cloud_filter/provider_state.hpp"

namespace quilta::cloud_filter {

bool DeleteInFlightSet::insert(std::string identity) {
    std::lock_guard lock(mutex_);
    return identities_.insert(std::move(identity)).second;
}

void DeleteInFlightSet::remove(std::string_view identity) {
    std::lock_guard lock(mutex_);
    // The transparent comparator lets find take the view without building a string; erasing
    // through the iterator keeps that.
    if (auto it = identities_.find(identity); it != identities_.end()) identities_.erase(it);
}

bool DeleteInFlightSet::contains(std::string_view identity) const {
    std::lock_guard lock(mutex_);
    return identities_.find(identity) != identities_.end();
}

bool DeleteInFlightSet::empty() const {
    std::lock_guard lock(mutex_);
    return identities_.empty();
}

void remove_delete_in_flight(ProviderState& state, std::string_view identity) { state.delete_in_flight().remove(identity); }

}  // namespace quilta::cloud_filter
