// The page records: a whole page (PageRecord), a page's metadata without its content
// (PageSummaryRecord), an offline change of a page (PagePatch), and the answer objects of the
// page commands (SearchHit, PrefetchCandidate, PageCacheStats).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/read.h"
#include "records/codec.h"

namespace kelmo::records {

// A default-built PageRecord or PageSummaryRecord starts with these three values, and
// FavoriteRecord takes its page_type from the first, so a change here reaches all of them.
// SearchHit and PrefetchCandidate start page_type as empty text instead.
inline constexpr const char* DEFAULT_PAGE_TYPE = "document";
inline constexpr const char* DEFAULT_PAGE_WIDTH = "lg";
inline constexpr const char* DEFAULT_PAGE_FONT = "default";

struct PageRecord {
  std::string id;
  std::string workspace_id;
  // Null and empty text stay apart here: null reads as nullopt, while "" reads as a present, empty
  // string. The plain string members have no such third state.
  std::optional<std::string> parent_id;
  std::string title;
  std::string icon;
  std::string cover_image;
  // Any JSON value, carried as its canonical text (keys sorted), which is also its stored form.
  std::optional<RawJson> content;
  // Any JSON number is accepted, so 3 arrives as 3.0. A value that is not finite is written as
  // null.
  double position = 0;
  std::string page_type = DEFAULT_PAGE_TYPE;
  std::string page_width = DEFAULT_PAGE_WIDTH;
  std::string page_font = DEFAULT_PAGE_FONT;
  std::string created_by;
  std::string created_at;
  std::string updated_at;
  // The three lock members are independent optionals; nothing in the record keeps them set or
  // cleared together, so code that changes one must see to the others.
  std::optional<std::string> locked_by;
  std::optional<std::string> locked_at;
  std::optional<std::string> locked_by_name;
  bool has_collab_doc = false;
};

template <>
struct RecordCodec<PageRecord> {
  using R = PageRecord;
  // The listed order is the key order of the answer. Each member is paired with its key by hand: a
  // member left out of the list still compiles but is not carried, and two swapped members of the
  // same type go unnoticed by the compiler.
  static constexpr auto codec = record<R>(
      "PageRecord", required(&R::id, "id"), required(&R::workspace_id, "workspace_id"),
      field(&R::parent_id, "parent_id"), field(&R::title, "title"), field(&R::icon, "icon"),
      field(&R::cover_image, "cover_image"), field(&R::content, "content"),
      field(&R::position, "position"), field(&R::page_type, "page_type"),
      field(&R::page_width, "page_width"), field(&R::page_font, "page_font"),
      field(&R::created_by, "created_by"), field(&R::created_at, "created_at"),
      field(&R::updated_at, "updated_at"), field(&R::locked_by, "locked_by"),
      field(&R::locked_at, "locked_at"), field(&R::locked_by_name, "locked_by_name"),
      field(&R::has_collab_doc, "has_collab_doc"));
};

// Holds the members of PageRecord with content_bytes in place of content. The two structs share no
// base, so a new piece of metadata has to be added to both, and to both codecs.
struct PageSummaryRecord {
  std::string id;
  std::string workspace_id;
  std::optional<std::string> parent_id;
  std::string title;
  std::string icon;
  std::string cover_image;
  double position = 0;
  std::string page_type = DEFAULT_PAGE_TYPE;
  std::string page_width = DEFAULT_PAGE_WIDTH;
  std::string page_font = DEFAULT_PAGE_FONT;
  std::string created_by;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> locked_by;
  std::optional<std::string> locked_at;
  std::optional<std::string> locked_by_name;
  // Reads only from a JSON integer: 12 is accepted, 12.0 is refused, and so is anything above
  // 9223372036854775807.
  std::int64_t content_bytes = 0;
  bool has_collab_doc = false;
};

template <>
struct RecordCodec<PageSummaryRecord> {
  using R = PageSummaryRecord;
  static constexpr auto codec = record<R>(
      "PageSummaryRecord", required(&R::id, "id"), required(&R::workspace_id, "workspace_id"),
      field(&R::parent_id, "parent_id"), field(&R::title, "title"), field(&R::icon, "icon"),
      field(&R::cover_image, "cover_image"), field(&R::position, "position"),
      field(&R::page_type, "page_type"), field(&R::page_width, "page_width"),
      field(&R::page_font, "page_font"), field(&R::created_by, "created_by"),
      field(&R::created_at, "created_at"), field(&R::updated_at, "updated_at"),
      field(&R::locked_by, "locked_by"), field(&R::locked_at, "locked_at"),
      field(&R::locked_by_name, "locked_by_name"), field(&R::content_bytes, "content_bytes"),
      field(&R::has_collab_doc, "has_collab_doc"));
};

// Every field optional; a missing key and null both mean "not given".
struct PagePatch {
  // Test for presence, not for emptiness: {"title": ""} gives a present, empty title, while {} and
  // {"title": null} both give nullopt. In the same way a position of 0 is a given position.
  std::optional<std::string> title;
  std::optional<std::string> icon;
  std::optional<std::string> cover_image;
  // The optional takes null before the JSON reader sees it, so a patch cannot carry null as the
  // whole content; a null inside, as in {"a": null}, is kept. The value is a parsed tree with its
  // keys sorted, unlike the raw text in PageRecord.
  std::optional<json> content;
  std::optional<double> position;
  std::optional<std::string> page_width;
  // {"parent_id": null} reads the same as {}, so this member alone cannot ask for a page to have
  // no parent.
  std::optional<std::string> parent_id;
  // Has three states: a present false is not the same as nullopt, so a check for presence alone
  // would take false for true.
  std::optional<bool> clear_parent;
};

template <>
struct RecordCodec<PagePatch> {
  using R = PagePatch;
  // No key is required, so {} reads as a patch in which nothing is given.
  static constexpr auto codec =
      record<R>("PagePatch", field(&R::title, "title"), field(&R::icon, "icon"),
                field(&R::cover_image, "cover_image"), field(&R::content, "content"),
                field(&R::position, "position"), field(&R::page_width, "page_width"),
                field(&R::parent_id, "parent_id"), field(&R::clear_parent, "clear_parent"));
};

// One page found by search_cached_pages. `parent_title` is only set for row pages whose parent
// is cached, and the key is left out otherwise.
struct SearchHit {
  std::string id;
  std::string workspace_id;
  std::string title;
  std::string icon;
  std::string headline;
  double rank = 0;
  std::string page_type;
  std::optional<std::string> parent_title;
};

template <>
struct RecordCodec<SearchHit> {
  using R = SearchHit;
  // With omitted_when_absent an unset parent_title leaves no key at all, so a reader of the answer
  // must check for the key rather than for null.
  static constexpr auto codec =
      record<R>("SearchHit", field(&R::id, "id"), field(&R::workspace_id, "workspace_id"),
                field(&R::title, "title"), field(&R::icon, "icon"), field(&R::headline, "headline"),
                field(&R::rank, "rank"), field(&R::page_type, "page_type"),
                omitted_when_absent(&R::parent_title, "parent_title"));
};

// The cache state of one page, for the front end's prefetcher.
struct PrefetchCandidate {
  std::string id;
  bool has_content = false;
  std::int64_t content_bytes = 0;
  std::int64_t yjs_state_bytes = 0;
  std::int64_t db_bytes = 0;
  std::optional<std::string> cached_for;
  std::optional<std::string> last_viewed_at;
  std::string page_type;
  bool dirty = false;
  std::int64_t prefetch_attempts = 0;
  std::optional<std::string> prefetch_failed_at;
};

template <>
struct RecordCodec<PrefetchCandidate> {
  using R = PrefetchCandidate;
  // The optionals here use plain field(), so an unset one keeps its key with the value null,
  // unlike parent_title in SearchHit.
  static constexpr auto codec = record<R>(
      "PrefetchCandidate", field(&R::id, "id"), field(&R::has_content, "has_content"),
      field(&R::content_bytes, "content_bytes"), field(&R::yjs_state_bytes, "yjs_state_bytes"),
      field(&R::db_bytes, "db_bytes"), field(&R::cached_for, "cached_for"),
      field(&R::last_viewed_at, "last_viewed_at"), field(&R::page_type, "page_type"),
      field(&R::dirty, "dirty"), field(&R::prefetch_attempts, "prefetch_attempts"),
      field(&R::prefetch_failed_at, "prefetch_failed_at"));
};

// All members have one type, and max_bytes comes second here but last in FileCacheStats. Filling
// either struct by position with the other's order compiles and puts numbers under the wrong keys.
struct PageCacheStats {
  std::int64_t total_bytes = 0;
  std::int64_t max_bytes = 0;
  std::int64_t page_count = 0;
  std::int64_t cached_count = 0;
};

template <>
struct RecordCodec<PageCacheStats> {
  using R = PageCacheStats;
  static constexpr auto codec = record<R>(
      "PageCacheStats", field(&R::total_bytes, "total_bytes"), field(&R::max_bytes, "max_bytes"),
      field(&R::page_count, "page_count"), field(&R::cached_count, "cached_count"));
};

}  // namespace kelmo::records
