// The operations are filled in by the issues that build them; until then each answers that it
// is not available.
#include "databases/commands.h"

#include "support/not_available.h"

namespace kelmo::databases {

Status cache_database(db::DbPool&, const records::DatabaseRecord&) {
  return not_available("cache_database");
}

Result<records::DatabaseRecord> get_cached_database(db::DbPool&, const std::string&) {
  return not_available("get_cached_database");
}

Result<records::DatabaseRecord> get_cached_database_by_page(db::DbPool&, const std::string&) {
  return not_available("get_cached_database_by_page");
}

Result<std::vector<records::DatabaseRecord>> get_cached_databases(db::DbPool&, const std::string&) {
  return not_available("get_cached_databases");
}

Result<records::DatabaseRecord> create_database_locally(
    db::DbPool&, const std::string&, const std::string&, const std::string&, const std::string&,
    const std::optional<std::string>&, const std::string&, const std::string&, const std::string&) {
  return not_available("create_database_locally");
}

Result<records::PropertyRecord> create_property_locally(db::DbPool&, const std::string&,
                                                        const std::string&, const std::string&,
                                                        const std::string&, const nlohmann::json&) {
  return not_available("create_property_locally");
}

Result<records::PropertyRecord> update_property_locally(db::DbPool&, const std::string&,
                                                        const std::string&,
                                                        const records::PropertyPatch&) {
  return not_available("update_property_locally");
}

Status delete_property_locally(db::DbPool&, const std::string&, const std::string&) {
  return not_available("delete_property_locally");
}

Result<records::ViewRecord> create_view_locally(db::DbPool&, const std::string&, const std::string&,
                                                const std::string&, const std::string&,
                                                const nlohmann::json&, const std::string&) {
  return not_available("create_view_locally");
}

Result<records::ViewRecord> update_view_locally(db::DbPool&, const std::string&, const std::string&,
                                                const records::ViewPatch&) {
  return not_available("update_view_locally");
}

Status delete_view_locally(db::DbPool&, const std::string&, const std::string&) {
  return not_available("delete_view_locally");
}

Status cache_database_row(db::DbPool&, const std::string&, const records::RowRecord&) {
  return not_available("cache_database_row");
}

Status cache_database_rows(db::DbPool&, const std::string&,
                           const std::vector<records::RowRecord>&) {
  return not_available("cache_database_rows");
}

Result<std::vector<records::RowRecord>> get_cached_database_rows(db::DbPool&, const std::string&) {
  return not_available("get_cached_database_rows");
}

Result<records::RowRecord> create_row_locally(db::DbPool&, const std::string&, const std::string&,
                                              const nlohmann::json&, const std::string&) {
  return not_available("create_row_locally");
}

Result<records::RowRecord> update_row_locally(db::DbPool&, const std::string&, const std::string&,
                                              const nlohmann::json&, std::optional<double>) {
  return not_available("update_row_locally");
}

Status delete_row_locally(db::DbPool&, const std::string&, const std::string&) {
  return not_available("delete_row_locally");
}

}  // namespace kelmo::databases
