// The catalogue of queued operations: one row per operation the queue knows, with its wire
// name, the entity type it is about and whether it creates, updates or deletes that entity.
// The queue inserts of local edits, the discard rule, compaction's lists and the local deletes
// all follow from this one table.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "support/ascii.h"

namespace kelmo::sync {

enum class SyncOperation {
  CreatePage,
  UpdatePage,
  DeletePage,
  CreateDatabase,
  CreateRow,
  UpdateRow,
  DeleteRow,
  CreateProperty,
  UpdateProperty,
  DeleteProperty,
  CreateView,
  UpdateView,
  DeleteView,
  AddFavorite,
  RemoveFavorite,
  UploadFile,  // written by the front end itself, never by a local edit
};

enum class EditKind { Create, Update, Delete };

struct OperationInfo {
  SyncOperation operation;
  std::string_view name;         // as stored in sync_queue.operation
  std::string_view entity_type;  // as stored in sync_queue.entity_type
  EditKind kind;
  // The payload the queue entry always carries, whatever the edit gave; empty: the edit's own.
  std::string_view fixed_payload;
};

inline constexpr std::array<OperationInfo, 16> OPERATIONS = {{
    {SyncOperation::CreatePage, "createPage", "page", EditKind::Create, ""},
    {SyncOperation::UpdatePage, "updatePage", "page", EditKind::Update, ""},
    {SyncOperation::DeletePage, "deletePage", "page", EditKind::Delete, "{}"},
    {SyncOperation::CreateDatabase, "createDatabase", "database", EditKind::Create, ""},
    {SyncOperation::CreateRow, "createRow", "row", EditKind::Create, ""},
    {SyncOperation::UpdateRow, "updateRow", "row", EditKind::Update, ""},
    {SyncOperation::DeleteRow, "deleteRow", "row", EditKind::Delete, ""},
    {SyncOperation::CreateProperty, "createProperty", "property", EditKind::Create, ""},
    {SyncOperation::UpdateProperty, "updateProperty", "property", EditKind::Update, ""},
    {SyncOperation::DeleteProperty, "deleteProperty", "property", EditKind::Delete, ""},
    {SyncOperation::CreateView, "createView", "view", EditKind::Create, ""},
    {SyncOperation::UpdateView, "updateView", "view", EditKind::Update, ""},
    {SyncOperation::DeleteView, "deleteView", "view", EditKind::Delete, ""},
    {SyncOperation::AddFavorite, "addFavorite", "favorite", EditKind::Create, ""},
    {SyncOperation::RemoveFavorite, "removeFavorite", "favorite", EditKind::Delete, ""},
    {SyncOperation::UploadFile, "uploadFile", "file", EditKind::Create, ""},
}};

constexpr const OperationInfo& operation_info(SyncOperation operation) {
  return OPERATIONS[static_cast<std::size_t>(operation)];
}

constexpr std::optional<SyncOperation> operation_named(std::string_view name) {
  for (const auto& info : OPERATIONS) {
    if (info.name == name) return info.operation;
  }
  return std::nullopt;
}

// Whether discarding a queued entry of `operation` also undoes what the edit made locally: true
// for every create, the front end's uploads (entity type "file") included. An operation name
// the catalogue does not know undoes nothing.
constexpr bool discard_undoes_create(std::string_view operation) {
  auto known = operation_named(operation);
  return known && operation_info(*known).kind == EditKind::Create;
}

// Whether the pending entries of `operation` on one entity merge into one when the queue is
// compacted: every name that starts with "update" in any ASCII case (what SQL's
// `LIKE 'update%'` matches), so the catalogue's updates and those the front end names itself
// ("updateComment", "UPDATEPAGE") alike. Only entries of the very same name merge together.
constexpr bool merges_pending_updates(std::string_view operation) {
  return ascii::starts_with_ignoring_case(operation, "update");
}

// What a local delete of an entity removes, in order: constant statements binding the entity
// id as ?1. Empty for an entity type with no local table (and for "file", whose row and file
// the discard of an upload removes itself).
std::span<const std::string_view> local_delete_statements(std::string_view entity_type);

}  // namespace kelmo::sync
