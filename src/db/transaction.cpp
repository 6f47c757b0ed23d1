#include "db/transaction.h"

namespace kelmo::db {

// A BEGIN IMMEDIATE that finds the write lock taken waits it out in execute_batch, as every
// statement outside a transaction does (busy_retry.h).
Result<Transaction> Transaction::begin(Connection& conn, TransactionKind kind) {
  const char* sql = kind == TransactionKind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED";
  if (auto begun = conn.execute_batch(sql); !begun) return std::unexpected(begun.error());
  return Transaction(conn);
}

Status Transaction::commit() {
  if (conn_ == nullptr) return {};
  if (auto committed = conn_->execute_batch("COMMIT"); !committed) return committed;
  conn_ = nullptr;
  return {};
}

void Transaction::rollback() {
  Connection* conn = std::exchange(conn_, nullptr);
  if (conn == nullptr || !conn->is_open() || conn->is_autocommit()) return;
  (void)conn->execute_batch("ROLLBACK");
}

}  // namespace kelmo::db
