/*
 * Puts a local change into the sync_queue table as one row. enqueue picks the INSERT text for the
 * operation, writes the payload as JSON text when the statement binds it, and passes back the
 * database's error if the insert fails.
 */
#include "local_edit.h"

#include <string_view>

#include "support/json_text.h"

namespace kelmo::local_edit {

namespace {

struct InsertStatement {
  std::string_view sql;
  // False when the text has no ?2; enqueue then binds the entity id alone, so this must agree with
  // the placeholders in sql.
  bool binds_payload = true;
};

// The operation and entity type stand in the text as constants; ?1 is the entity id and ?2
// the payload text.
InsertStatement insert_statement(SyncOperation operation) {
// Both arguments must be string literals: they join with the text around them into one constant,
// which the string_view can point to for the whole run.
#define KELMO_QUEUE_INSERT(op, entity)                                    \
  "INSERT INTO sync_queue (operation, entity_type, entity_id, payload)\n" \
  "         VALUES ('" op "', '" entity "', ?1, ?2)"
  switch (operation) {
    case SyncOperation::CreatePage:
      return {KELMO_QUEUE_INSERT("createPage", "page")};
    case SyncOperation::UpdatePage:
      return {KELMO_QUEUE_INSERT("updatePage", "page")};
    case SyncOperation::DeletePage:
      // The payload stands in the text as '{}', so enqueue does not look at the entry's payload
      // for this operation.
      return {
          "INSERT INTO sync_queue (operation, entity_type, entity_id, payload)\n"
          "         VALUES ('deletePage', 'page', ?1, '{}')",
          false};
    case SyncOperation::CreateDatabase:
      return {KELMO_QUEUE_INSERT("createDatabase", "database")};
    case SyncOperation::CreateRow:
      return {KELMO_QUEUE_INSERT("createRow", "row")};
    case SyncOperation::UpdateRow:
      return {KELMO_QUEUE_INSERT("updateRow", "row")};
    case SyncOperation::DeleteRow:
      return {KELMO_QUEUE_INSERT("deleteRow", "row")};
    case SyncOperation::CreateProperty:
      return {KELMO_QUEUE_INSERT("createProperty", "property")};
    case SyncOperation::UpdateProperty:
      return {KELMO_QUEUE_INSERT("updateProperty", "property")};
    case SyncOperation::DeleteProperty:
      return {KELMO_QUEUE_INSERT("deleteProperty", "property")};
    case SyncOperation::CreateView:
      return {KELMO_QUEUE_INSERT("createView", "view")};
    case SyncOperation::UpdateView:
      return {KELMO_QUEUE_INSERT("updateView", "view")};
    case SyncOperation::DeleteView:
      return {KELMO_QUEUE_INSERT("deleteView", "view")};
    case SyncOperation::AddFavorite:
      return {KELMO_QUEUE_INSERT("addFavorite", "favorite")};
    case SyncOperation::RemoveFavorite:
      return {KELMO_QUEUE_INSERT("removeFavorite", "favorite")};
  }
#undef KELMO_QUEUE_INSERT
  // Reached only by a value that matches no case; the empty sql makes enqueue fail before it
  // touches the database.
  return {};
}

}  // namespace

Status enqueue(db::Connection& conn, const QueueEntry& entry) {
  const InsertStatement insert = insert_statement(entry.operation);
  if (insert.sql.empty()) return fail("unknown sync operation");
  const std::string payload = insert.binds_payload ? to_json_text(entry.payload) : std::string();
  auto inserted = insert.binds_payload ? conn.execute(insert.sql, {entry.entity_id, payload})
                                       : conn.execute(insert.sql, {entry.entity_id});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

}  // namespace kelmo::local_edit
