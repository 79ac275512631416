/*
 * Prefixes the database's own message with the transaction step that failed, so the two failures
 * can be told apart.
 */
#include "db/transaction.hpp"

namespace quilta::db {

Error format_begin_transaction_error(const Error& db_error) {
    return Error("Failed to begin transaction: " + db_error.message);
}

Error format_commit_transaction_error(const Error& db_error) {
    return Error("Failed to commit transaction: " + db_error.message);
}

}  // namespace quilta::db
