// The listing-fault record of an account listing: a listing that dropped rows records the fault
// with its counts and first rows, a whole one clears it.
#pragma once

#include <string_view>

#include "db/helpers/container_sync_health.hpp"
#include "quilta/partial_list.hpp"

namespace quilta::sync {

// Whether the listing kept every row.
template <class T>
bool record_listing_outcome(db::DbConnection& conn, const PartialList<T>& list, std::string_view listing, db::WallTime now) {
    const bool whole = report_partial_listing(list, listing);
    if (whole) {
        db::clear_container_sync_fault(conn, listing);
    } else {
        db::record_container_sync_fault(conn, listing, list.items.size(), list.dropped.size(),
                                        db::collect_container_fault_rows(list.dropped, db::MAX_RECORDED_ROWS), now);
    }
    return whole;
}

}  // namespace quilta::sync
