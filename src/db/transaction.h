// Transactions on one connection: an RAII object that rolls back unless committed, and
// with_transaction, which runs a function in one write transaction (sync/local_edit builds the
// local edits' table change and queue entry on it).
//
// Thread-safety: as the connection's (one thread at a time).
#pragma once

#include <type_traits>
#include <utility>

#include "db/connection.h"

namespace kelmo::db {

enum class TransactionKind {
  Deferred,   // "BEGIN DEFERRED": takes the write lock only at the first write
  Immediate,  // "BEGIN IMMEDIATE": takes the write lock at once (see Transaction::begin)
};

// Begins in begin() and, unless commit() succeeded, rolls back when destroyed; the rollback's
// own failure is ignored (a transaction SQLite already ended needs none). Precondition: the
// connection outlives the transaction and holds no other open transaction.
class Transaction {
 public:
  // An Immediate begin that finds the database locked (each try waits out the busy timeout)
  // tries again after a short random pause, for 30 s in all (BusyRetryOptions, db/busy_retry.h),
  // before it fails with SQLite's "database is locked".
  static Result<Transaction> begin(Connection& conn,
                                   TransactionKind kind = TransactionKind::Deferred);

  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() { rollback(); }

  // "COMMIT". On failure the transaction stays this object's, and is rolled back when it ends.
  Status commit();
  // "ROLLBACK" when still open; its failure is ignored.
  void rollback();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
};

// Runs `fn(conn)` inside one transaction that takes the write lock at once ("BEGIN IMMEDIATE"),
// so that a second writer waits for the lock (see Transaction::begin) instead of failing when
// its read snapshot went stale. Commits when `fn` answers a value and rolls back when it answers an error (or
// throws); a failing commit answers its error and rolls back. `fn` returns Result<T> or Status.
// Read-only work needs no transaction. Do not nest: SQLite refuses a second BEGIN.
template <class Fn>
auto with_transaction(Connection& conn, Fn&& fn) -> std::invoke_result_t<Fn&, Connection&> {
  auto tx = Transaction::begin(conn, TransactionKind::Immediate);
  if (!tx) return std::unexpected(tx.error());
  auto result = fn(conn);
  if (!result) return result;
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return result;
}

}  // namespace kelmo::db
