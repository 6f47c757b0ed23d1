// The front end's 71 commands: one row each, saying where the command runs (see binding.h),
// then the operation and its parameters in declared order.
#include <string>
#include <unordered_map>
#include <vector>

#include "databases/commands.h"
#include "db/pool.h"
#include "files/commands.h"
#include "oauth/commands.h"
#include "pages/commands.h"
#include "pages/page_cache.h"
#include "records/database_records.h"
#include "records/page_records.h"
#include "records/sync_records.h"
#include "records/workspace_records.h"
#include "router/router.h"
#include "sync/commands.h"
#include "sync/connectivity.h"
#include "sync/service.h"
#include "updater/commands.h"
#include "updater/status.h"
#include "workspace/commands.h"

namespace kelmo::router {

namespace {

using db::DbPool;
using records::DatabaseRecord;
using records::FavoriteRecord;
using records::PagePatch;
using records::PageRecord;
using records::PageSummaryRecord;
using records::PropertyPatch;
using records::ReplayOutcome;
using records::RowRecord;
using records::UserRecord;
using records::ViewPatch;
using records::WorkspaceRecord;
using Text = std::string;
using OptionalText = std::optional<std::string>;
using OptionalNumber = std::optional<double>;
using JsonValue = nlohmann::json;

// Builds the command table once and answers lookups in it by exact name. The rows are appended in
// the order written, each pairing a front-end name with an operation and the sources of its
// parameters; the finished vector is then indexed by name. A call arrives through route(), which
// asks find_command() for its row and runs it, while is_quick_command() reads the same row
// beforehand to choose the thread. The index points into the vector, so the rows must not move or
// change once it is made. Nothing is written after the first use, so lookups take no lock of their
// own.
std::vector<Command> build_table() {
  // These sources supply an operation's leading parameters from the program itself, not from the
  // arguments the front end sends. They are made once here and shared by the rows below, which
  // list them in the order the operation declares them.
  const auto db = state<DbPool>("db");
  const auto active = state<pages::ActivePageState>("active");
  const auto app = app_handle;

  std::vector<Command> table;
  // Takes the row by value and moves it in, so the order of the add() calls is the order that
  // all_commands() shows.
  auto add = [&](Command c) { table.push_back(std::move(c)); };

  // The one quick row: the shell runs it directly on the thread that delivers the call, without
  // the bridge pool. An operation that waits or uses the database does not belong here, because it
  // would hold up that thread.
  add(quick("greet", greet, arg<Text>("name")));

  // Pages.
  add(command("cache_page", pages::cache_page, db, active, arg<PageRecord>("page")));
  add(command("cache_pages", pages::cache_pages, db, active, arg<Text>("workspace_id"),
              arg<std::vector<PageRecord>>("pages")));
  add(command("get_cached_page", pages::get_cached_page, db, arg<Text>("page_id")));
  add(command("get_cached_pages", pages::get_cached_pages, db, arg<Text>("workspace_id")));
  add(command("get_cached_page_summaries", pages::get_cached_page_summaries, db,
              arg<Text>("workspace_id")));
  add(command("search_cached_pages", pages::search_cached_pages, db, arg<Text>("workspace_id"),
              arg<Text>("query")));
  add(command("get_prefetch_candidates", pages::get_prefetch_candidates, db,
              arg<Text>("workspace_id")));
  add(command("get_page_cache_stats", pages::get_page_cache_stats, db));
  add(command("cache_page_meta", pages::cache_page_meta, db, arg<Text>("workspace_id"),
              arg<std::vector<PageSummaryRecord>>("summaries")));
  // The active page state goes only to the rows that cache whole pages, mark a view or evict. An
  // operation that starts to need it must gain the parameter and its source here together, at the
  // same position.
  add(command("mark_page_viewed", pages::mark_page_viewed, db, active, arg<Text>("page_id")));
  add(command("record_yjs_state_bytes", pages::record_yjs_state_bytes, db, arg<Text>("page_id"),
              arg<std::int64_t>("bytes")));
  add(command("record_db_bytes", pages::record_db_bytes, db, arg<Text>("page_id"),
              arg<std::int64_t>("bytes")));
  add(command("record_prefetch_failure", pages::record_prefetch_failure, db, arg<Text>("page_id"),
              arg<Text>("error")));
  add(command("get_page_cache_headroom", pages::get_page_cache_headroom, db));
  add(command("evict_page_cache", pages::evict_page_cache, db, active));
  add(command("create_page_locally", pages::create_page_locally, db, arg<Text>("page_id"),
              arg<Text>("workspace_id"), arg<Text>("title"), arg<Text>("icon"),
              arg<OptionalText>("parent_id"), arg<Text>("created_by")));
  add(command("update_page_locally", pages::update_page_locally, db, arg<Text>("page_id"),
              arg<PagePatch>("params")));
  add(command("delete_page_locally", pages::delete_page_locally, db, arg<Text>("page_id")));

  // Databases, properties, views and rows.
  add(command("cache_database", databases::cache_database, db, arg<DatabaseRecord>("database")));
  add(command("get_cached_database", databases::get_cached_database, db, arg<Text>("database_id")));
  add(command("get_cached_database_by_page", databases::get_cached_database_by_page, db,
              arg<Text>("page_id")));
  add(command("get_cached_databases", databases::get_cached_databases, db,
              arg<Text>("workspace_id")));
  // Seven of the eight parameters are plain Text, so the compiler cannot notice two of them
  // swapped. The new ids come from the caller, which therefore knows them before the call is
  // answered.
  add(command("create_database_locally", databases::create_database_locally, db,
              arg<Text>("database_id"), arg<Text>("page_id"), arg<Text>("workspace_id"),
              arg<Text>("title"), arg<OptionalText>("parent_id"), arg<Text>("name_property_id"),
              arg<Text>("default_view_id"), arg<Text>("created_by")));
  // The order of the ids changes between neighbors: creating takes the new item's id first and
  // then database_id, while updating and deleting take database_id first. The same holds for views
  // and rows below. Both ids are Text, so a row copied from its neighbor with the order left as it
  // was still compiles and hands each id to the wrong parameter.
  add(command("create_property_locally", databases::create_property_locally, db,
              arg<Text>("property_id"), arg<Text>("database_id"), arg<Text>("name"),
              arg<Text>("property_type"), arg<JsonValue>("config")));
  add(command("update_property_locally", databases::update_property_locally, db,
              arg<Text>("database_id"), arg<Text>("property_id"), arg<PropertyPatch>("params")));
  add(command("delete_property_locally", databases::delete_property_locally, db,
              arg<Text>("database_id"), arg<Text>("property_id")));
  add(command("create_view_locally", databases::create_view_locally, db, arg<Text>("view_id"),
              arg<Text>("database_id"), arg<Text>("name"), arg<Text>("view_type"),
              arg<JsonValue>("config"), arg<Text>("created_by")));
  add(command("update_view_locally", databases::update_view_locally, db, arg<Text>("database_id"),
              arg<Text>("view_id"), arg<ViewPatch>("params")));
  add(command("delete_view_locally", databases::delete_view_locally, db, arg<Text>("database_id"),
              arg<Text>("view_id")));
  add(command("cache_database_row", databases::cache_database_row, db, arg<Text>("database_id"),
              arg<RowRecord>("row")));
  add(command("cache_database_rows", databases::cache_database_rows, db, arg<Text>("database_id"),
              arg<LazyList<RowRecord>>("rows")));
  add(command("get_cached_database_rows", databases::get_cached_database_rows, db,
              arg<Text>("database_id")));
  add(command("create_row_locally", databases::create_row_locally, db, arg<Text>("row_id"),
              arg<Text>("database_id"), arg<JsonValue>("cells"), arg<Text>("created_by")));
  // The position is optional and a double, so cells can be sent without one, and a fractional
  // value such as 1.5 can lie between rows at 1 and 2.
  add(command("update_row_locally", databases::update_row_locally, db, arg<Text>("database_id"),
              arg<Text>("row_id"), arg<JsonValue>("cells"), arg<OptionalNumber>("position")));
  add(command("delete_row_locally", databases::delete_row_locally, db, arg<Text>("database_id"),
              arg<Text>("row_id")));

  // Workspaces, the user, favorites and the cache reset.
  add(command("cache_user", workspace::cache_user, db, arg<UserRecord>("user")));
  add(command("get_cached_user", workspace::get_cached_user, db));
  add(command("cache_workspace", workspace::cache_workspace, db,
              arg<WorkspaceRecord>("workspace")));
  add(command("cache_workspaces", workspace::cache_workspaces, db,
              arg<std::vector<WorkspaceRecord>>("workspaces")));
  add(command("get_cached_workspace", workspace::get_cached_workspace, db,
              arg<Text>("workspace_id")));
  add(command("get_cached_workspaces", workspace::get_cached_workspaces, db));
  add(command("cache_favorites", workspace::cache_favorites, db,
              arg<std::vector<FavoriteRecord>>("favorites")));
  add(command("get_cached_favorites", workspace::get_cached_favorites, db));
  add(command("add_favorite_locally", workspace::add_favorite_locally, db,
              arg<FavoriteRecord>("favorite")));
  add(command("remove_favorite_locally", workspace::remove_favorite_locally, db,
              arg<Text>("page_id")));
  add(command("clear_local_cache", workspace::clear_local_cache, db));

  // The sync queue.
  add(command("get_sync_queue_count", sync::get_sync_queue_count, db));
  add(command("get_sync_queue_entries", sync::get_sync_queue_entries, db));
  add(command("get_failed_sync_entries", sync::get_failed_sync_entries, db));
  // The payload is Text, unlike the JSON values of cells and config above: the front end sends it
  // already serialized, as one string.
  add(command("enqueue_sync_entry", sync::enqueue_sync_entry, db, arg<Text>("operation"),
              arg<Text>("entity_type"), arg<Text>("entity_id"), arg<Text>("payload")));
  add(command("delete_sync_queue_entry", sync::delete_sync_queue_entry, db,
              arg<std::int64_t>("entry_id")));
  add(command("mark_sync_entry_failed", sync::mark_sync_entry_failed, db,
              arg<std::int64_t>("entry_id"), arg<Text>("error"), arg<Text>("kind")));
  add(command("retry_sync_entry", sync::retry_sync_entry, db, arg<std::int64_t>("entry_id"),
              arg<bool>("force")));
  add(command("discard_sync_entry", sync::discard_sync_entry, app, db,
              arg<std::int64_t>("entry_id")));
  add(command("compact_sync_queue", sync::compact_sync_queue, db));
  add(command("clear_dirty_flag", sync::clear_dirty_flag, db, arg<Text>("entity_type"),
              arg<Text>("entity_id")));
  add(command("report_replay_outcome", sync::report_replay_outcome, app, db,
              arg<ReplayOutcome>("outcome")));

  // The service address and reachability.
  add(command("set_server_url", sync::set_server_url, state<sync::ServerUrlState>("state"),
              arg<Text>("server_url")));
  // A task, because the wait for a server may be long: the handler returns and frees its bridge
  // thread, one of only four, while the task keeps the call. The shell still counts the call until
  // it is answered, so an end or a restart waits for it up to its bound.
  add(task("check_server_reachable", sync::check_server_reachable, arg<Text>("server_url")));

  // Files. The base64 of a file is read where it stands in the request, not copied out of it.
  add(command("cache_file_data", files::cache_file_data, app, db, arg<Text>("file_id"),
              arg<BorrowedText>("data_base64"), arg<Text>("filename"), arg<Text>("content_type"),
              arg<Text>("server_url"), arg<OptionalText>("page_id")));
  // The borrowed text belongs to the request, so the operation must finish with it before the call
  // goes away. Anything that outlives the call needs its own copy.
  add(command("save_pending_upload", files::save_pending_upload, app, db, arg<Text>("temp_id"),
              arg<BorrowedText>("data_base64"), arg<Text>("filename"), arg<Text>("content_type")));
  add(command("read_pending_upload", files::read_pending_upload, app, db, arg<Text>("temp_id")));
  add(command("delete_pending_upload", files::delete_pending_upload, app, db,
              arg<Text>("temp_id")));
  add(command("get_file_cache_stats", files::get_file_cache_stats, db));
  add(command("list_cached_file_urls", files::list_cached_file_urls, db));
  add(command("evict_file_cache", files::evict_file_cache, app, db));
  add(command("rewrite_file_urls_in_pages", files::rewrite_file_urls_in_pages, db,
              arg<Text>("old_url"), arg<Text>("new_url")));

  // Sign-in.
  add(command("oauth_loopback_redirect_uri", oauth::oauth_loopback_redirect_uri,
              arg<Text>("provider")));
  // A task as well: it waits for the user to finish in the browser, which can take far longer than
  // a bridge thread should be held. It takes the app handle, through which the async runtime for
  // the listener's sockets and timers is reached.
  add(task("oauth_loopback_authorize", oauth::oauth_loopback_authorize, app,
           arg<Text>("auth_url")));

  // Updates.
  add(command("update_status", updater::update_status, state<updater::UpdateState>("state")));

  return table;
}

// Holds the rows together with an index that points into them. A copy would have an index still
// pointing at the rows of the original, so the one instance is shared by reference.
struct Table {
  // Must stay declared before by_name: members are initialized in declaration order, and the index
  // is built from the finished rows.
  std::vector<Command> commands = build_table();
  std::unordered_map<std::string_view, const Command*> by_name = index(commands);

  // Static, since it runs while the Table is still being constructed and needs nothing but the
  // rows passed to it. It must be given the member vector itself, because the pointers it returns
  // refer to that vector's elements.
  static std::unordered_map<std::string_view, const Command*> index(
      const std::vector<Command>& commands) {
    std::unordered_map<std::string_view, const Command*> out;
    // emplace keeps the first entry for a repeated name. With two rows of one name, all_commands()
    // would show both, but only the earlier one could ever be called.
    for (const auto& c : commands) out.emplace(c.name, &c);
    return out;
  }
};

// Built on first use and never destroyed: bridge threads may route calls until the very end.
const Table& table() {
  // The language runs this initializer once even when several threads arrive together; the others
  // wait for it to finish.
  static const auto* instance = new Table();
  return *instance;
}

}  // namespace

// The span views the table's own vector, which lives as long as the process, so callers may keep
// it.
std::span<const Command> all_commands() { return table().commands; }

// The pointer stays valid for the life of the process, and the caller does not own it. The match
// is case-sensitive: "greet" finds its row, while "Greet" gives null, on which route() answers
// false and the shell rejects the call as not found.
const Command* find_command(std::string_view name) {
  const auto& by_name = table().by_name;
  // The keys are string views, so the lookup needs no temporary string, though it runs more than
  // once for a call: for the quick test and again in route().
  auto it = by_name.find(name);
  return it == by_name.end() ? nullptr : it->second;
}

}  // namespace kelmo::router
