// The records of the small cached sets: the user's workspaces, the signed-in user and the
// user's favorite pages.
#pragma once

#include <string>

#include "records/codec.h"
#include "records/page_records.h"

namespace kelmo::records {

struct WorkspaceRecord {
  std::string id;
  std::string name;
  std::string slug;
  std::string owner_id;
  std::string role;
  std::string created_at;
  std::string updated_at;
};

template <>
struct RecordCodec<WorkspaceRecord> {
  using R = WorkspaceRecord;
  // Only id is marked required. The key order of the answer follows this list, not the struct.
  static constexpr auto codec =
      record<R>("WorkspaceRecord", required(&R::id, "id"), field(&R::name, "name"),
                field(&R::slug, "slug"), field(&R::owner_id, "owner_id"), field(&R::role, "role"),
                field(&R::created_at, "created_at"), field(&R::updated_at, "updated_at"));
};

struct UserRecord {
  std::string id;
  std::string email;
  std::string name;
  // Starts as false, so a default-built user is not an administrator.
  bool is_admin = false;
  std::string created_at;
  std::string updated_at;
};

template <>
struct RecordCodec<UserRecord> {
  using R = UserRecord;
  static constexpr auto codec =
      record<R>("UserRecord", required(&R::id, "id"), field(&R::email, "email"),
                field(&R::name, "name"), field(&R::is_admin, "is_admin"),
                field(&R::created_at, "created_at"), field(&R::updated_at, "updated_at"));
};

// A favorite carries copies of its page's title, icon, type and workspace made by the caller.
struct FavoriteRecord {
  // The favorite's own id, distinct from page_id, which names the page it points to.
  std::string id;
  std::string user_id;
  std::string page_id;
  double position = 0;
  // The page_ members below are plain copies: nothing in this record refreshes them when the page
  // is renamed, gets another icon or moves, so whoever changes the page must update them too.
  std::string page_title;
  std::string page_icon;
  std::string page_type = DEFAULT_PAGE_TYPE;
  std::string page_workspace_id;
  std::string created_at;
};

template <>
struct RecordCodec<FavoriteRecord> {
  using R = FavoriteRecord;
  // Both id and page_id are required, as a favorite without its page points at nothing. The copied
  // page members are not, and a default-built record has "document" as its page_type and empty
  // text for the others.
  static constexpr auto codec = record<R>(
      "FavoriteRecord", required(&R::id, "id"), field(&R::user_id, "user_id"),
      required(&R::page_id, "page_id"), field(&R::position, "position"),
      field(&R::page_title, "page_title"), field(&R::page_icon, "page_icon"),
      field(&R::page_type, "page_type"), field(&R::page_workspace_id, "page_workspace_id"),
      field(&R::created_at, "created_at"));
};

}  // namespace kelmo::records
