// The database records: a database with its properties and views (DatabaseRecord,
// PropertyRecord, ViewRecord), one of its rows (RowRecord), and offline changes of a property
// or a view (PropertyPatch, ViewPatch). `cells` and `config` are JSON values that keep a null.
// A row's cells are carried as their canonical text (json/raw_json.h): a list of rows from the
// service is only stored and handed back, so its cells are read in the scan over the request
// and written to their rows as that text, never built as a tree.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "records/codec.h"

namespace kelmo::records {

// A row's cells when the service gives none: an empty object.
inline const RawJson NO_CELLS = RawJson::from_value(json::object());

struct RowRecord {
  std::string id;
  std::string database_id;
  RawJson cells = NO_CELLS;
  double position = 0;
  std::string created_by;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> page_id;
};

template <>
struct RecordCodec<RowRecord> {
  using R = RowRecord;
  static constexpr auto codec =
      record<R>("RowRecord", required(&R::id, "id"), required(&R::database_id, "database_id"),
                field(&R::cells, "cells"), field(&R::position, "position"),
                field(&R::created_by, "created_by"), field(&R::created_at, "created_at"),
                field(&R::updated_at, "updated_at"), field(&R::page_id, "page_id"));
};

struct PropertyRecord {
  std::string id;
  std::string database_id;
  std::string name;
  std::string type;
  json config = json::object();
  double position = 0;
  std::string created_at;
};

template <>
struct RecordCodec<PropertyRecord> {
  using R = PropertyRecord;
  static constexpr auto codec =
      record<R>("PropertyRecord", required(&R::id, "id"), required(&R::database_id, "database_id"),
                field(&R::name, "name"), field(&R::type, "type"), field(&R::config, "config"),
                field(&R::position, "position"), field(&R::created_at, "created_at"));
};

struct ViewRecord {
  std::string id;
  std::string database_id;
  std::string name;
  std::string type;
  json config = json::object();
  double position = 0;
  std::string created_by;
  std::string created_at;
  std::string updated_at;
};

template <>
struct RecordCodec<ViewRecord> {
  using R = ViewRecord;
  static constexpr auto codec =
      record<R>("ViewRecord", required(&R::id, "id"), required(&R::database_id, "database_id"),
                field(&R::name, "name"), field(&R::type, "type"), field(&R::config, "config"),
                field(&R::position, "position"), field(&R::created_by, "created_by"),
                field(&R::created_at, "created_at"), field(&R::updated_at, "updated_at"));
};

struct DatabaseRecord {
  std::string id;
  std::string workspace_id;
  std::string page_id;
  std::string title;
  std::string created_by;
  std::string created_at;
  std::string updated_at;
  std::vector<PropertyRecord> properties;
  std::vector<ViewRecord> views;
};

template <>
struct RecordCodec<DatabaseRecord> {
  using R = DatabaseRecord;
  static constexpr auto codec = record<R>(
      "DatabaseRecord", required(&R::id, "id"), required(&R::workspace_id, "workspace_id"),
      field(&R::page_id, "page_id"), field(&R::title, "title"), field(&R::created_by, "created_by"),
      field(&R::created_at, "created_at"), field(&R::updated_at, "updated_at"),
      field(&R::properties, "properties"), field(&R::views, "views"));
};

// Every field optional; a missing key and null both mean "not given", so a patch cannot set
// `config` to null.
struct PropertyPatch {
  std::optional<std::string> name;
  std::optional<std::string> type;
  std::optional<json> config;
};

template <>
struct RecordCodec<PropertyPatch> {
  using R = PropertyPatch;
  static constexpr auto codec = record<R>("PropertyPatch", field(&R::name, "name"),
                                          field(&R::type, "type"), field(&R::config, "config"));
};

struct ViewPatch {
  std::optional<std::string> name;
  std::optional<json> config;
};

template <>
struct RecordCodec<ViewPatch> {
  using R = ViewPatch;
  static constexpr auto codec =
      record<R>("ViewPatch", field(&R::name, "name"), field(&R::config, "config"));
};

}  // namespace kelmo::records
