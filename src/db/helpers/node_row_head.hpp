// The leading columns that file and folder rows have in common, read in table order.
#pragma once

#include <string>

#include "db/sql.hpp"

namespace quilta::db {

// id, the node's own id, the container id, refreshed, name, parent, version, created, modified.
template <class Row>
void read_node_row_head(RowReader& r, Row& row, std::string Row::*node_id, std::string Row::*container) {
    row.id = r.i32();
    row.*node_id = r.text();
    row.*container = r.text();
    row.refreshed = r.text();
    row.name = r.text();
    row.parent = r.text();
    row.version = r.text();
    row.created = r.text();
    row.modified = r.text();
}

}  // namespace quilta::db
