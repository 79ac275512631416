// The queue's writers run inside their caller's transaction and pass over some failing
// statements. The engine rolls the whole transaction back on some failures (an interrupted
// write, a full disk); the statements after it would then commit one by one while the caller
// believes everything is still undone together. This notices that and stops the writer.
#pragma once

#include <string_view>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "runtime/error.hpp"

namespace quilta::mutations {

class CallerTransaction {
public:
    explicit CallerTransaction(db::DbConnection& conn) : conn_(conn), held_(conn.in_transaction()) {}

    // True when the caller held a transaction that is gone now.
    bool lost() const { return held_ && !conn_.in_transaction(); }

    // The error that ends the writer after `cause` took the transaction with it.
    static tl::unexpected<Error> lost_error(std::string_view what, const Error& cause) {
        return fail(fmt::format("Failed to {}: the transaction was rolled back: {}", what, cause.message));
    }

private:
    db::DbConnection& conn_;
    bool held_;
};

}  // namespace quilta::mutations
