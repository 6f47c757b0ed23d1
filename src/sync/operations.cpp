#include "sync/operations.h"

namespace kelmo::sync {

namespace {

constexpr std::array<std::string_view, 1> kDeleteRow = {"DELETE FROM database_rows WHERE id = ?1"};
constexpr std::array<std::string_view, 1> kDeletePage = {"DELETE FROM pages WHERE id = ?1"};
constexpr std::array<std::string_view, 1> kDeleteView = {
    "DELETE FROM database_views WHERE id = ?1"};
// A database stands on its page: both go.
constexpr std::array<std::string_view, 2> kDeleteDatabase = {
    "DELETE FROM pages WHERE id = (SELECT page_id FROM databases WHERE id = ?1)",
    "DELETE FROM databases WHERE id = ?1"};
constexpr std::array<std::string_view, 1> kDeleteProperty = {
    "DELETE FROM database_properties WHERE id = ?1"};
constexpr std::array<std::string_view, 1> kDeleteFavorite = {"DELETE FROM favorites WHERE id = ?1"};

// Checked at build time: every operation's row sits at its enum's index.
constexpr bool catalogue_is_indexed() {
  for (std::size_t i = 0; i < OPERATIONS.size(); ++i) {
    if (static_cast<std::size_t>(OPERATIONS[i].operation) != i) return false;
  }
  return true;
}
static_assert(catalogue_is_indexed());

// Compaction merges the catalogue's updates by their names: each update must be named so, and
// no create or delete may be, or a create would merge away instead of cancelling.
constexpr bool updates_are_named_so() {
  for (const auto& info : OPERATIONS) {
    if (merges_pending_updates(info.name) != (info.kind == EditKind::Update)) return false;
  }
  return true;
}
static_assert(updates_are_named_so());

}  // namespace

std::span<const std::string_view> local_delete_statements(std::string_view entity_type) {
  if (entity_type == "row") return kDeleteRow;
  if (entity_type == "page") return kDeletePage;
  if (entity_type == "view") return kDeleteView;
  if (entity_type == "database") return kDeleteDatabase;
  if (entity_type == "property") return kDeleteProperty;
  if (entity_type == "favorite") return kDeleteFavorite;
  return {};
}

}  // namespace kelmo::sync
