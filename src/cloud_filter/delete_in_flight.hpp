// The identities of items whose delete the provider has acknowledged and whose completion has not
// been handled yet. The enumeration skips them, so a folder listed meanwhile does not bring the
// item back.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace quilta::cloud_filter {

class ProviderState;

class DeleteInFlightSet {
public:
    // False when the identity was already there.
    bool insert(std::string identity);
    void remove(std::string_view identity);
    bool contains(std::string_view identity) const;
    bool empty() const;

private:
    mutable std::mutex mutex_;  // held only for one insert, lookup or removal
    std::set<std::string, std::less<>> identities_;
};

// Removes `identity` (the identity's text form) from the state's set; nothing when it is absent.
void remove_delete_in_flight(ProviderState& state, std::string_view identity);

}  // namespace quilta::cloud_filter
