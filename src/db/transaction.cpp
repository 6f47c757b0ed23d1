#include "db/transaction.h"

#include "db/busy_retry.h"

namespace kelmo::db {

namespace {

Status begin_immediate(Connection& conn) {
  BusyRetry retry;
  for (;;) {
    auto begun = conn.execute_batch("BEGIN IMMEDIATE");
    if (begun || !conn.failed_busy() || !retry.pause_before_retry()) return begun;
  }
}

}  // namespace

Result<Transaction> Transaction::begin(Connection& conn, TransactionKind kind) {
  auto begun = kind == TransactionKind::Immediate ? begin_immediate(conn)
                                                  : conn.execute_batch("BEGIN DEFERRED");
  if (!begun) return std::unexpected(begun.error());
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
