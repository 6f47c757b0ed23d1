/*
 * Drives the bridge as one client until a deadline: it creates a database, then repeats a step of
 * page, row, queue and file commands. Ids carry the client's prefix, so clients touch separate
 * pages, rows and files but meet in the sync queue, whose entries they fetch without naming a
 * workspace. Calls that can lose such a race pass the error texts they tolerate; any other error
 * becomes a fault in the bridge. The step number k picks ids and decides which occasional commands
 * run.
 */
#include "soak_clients.h"

#include <random>
#include <string>

#include "support/base64.h"

namespace kelmo::soak {

namespace {

using json = nlohmann::json;

// An entry that another client settled first is gone by the time this one reaches it; and a
// discarded create removes its local entity, so this client's page, database or row may be
// gone when it comes back to it.
const std::vector<std::string> kEntryGone = {"Query returned no rows"};
// The answer to creating a row whose database has been removed, for instance by a discard of its
// queued create.
const std::vector<std::string> kDatabaseGone = {"FOREIGN KEY constraint failed"};

// Holds one client's naming and random state. It is used by a single thread, so only the bridge
// needs locking.
class Client {
 public:
  Client(Bridge& bridge, int index)
      : bridge_(bridge), prefix_("c" + std::to_string(index)), random_(index) {}

  // (Re)creates this client's database under fresh ids: the old page and columns may remain.
  void start() {
    // Raised before any id is built, so all ids in the call below belong to the new generation.
    ++generation_;
    bridge_.call("create_database_locally", {{"database_id", id("db")},
                                             {"page_id", id("dbpage")},
                                             {"workspace_id", workspace()},
                                             {"title", "Tasks"},
                                             {"parent_id", nullptr},
                                             {"name_property_id", id("name")},
                                             {"default_view_id", id("view")},
                                             {"created_by", "u1"}});
  }

  // Later calls reuse the page and row made earlier in the same step, so the order matters. Since
  // k only grows, the ids of local pages and rows do not repeat within a run.
  void step(long k) {
    const std::string page = id("L" + std::to_string(k));
    const std::string row = id("r" + std::to_string(k));
    bridge_.call("get_cached_pages", {{"workspace_id", workspace()}});
    // Ten service pages, s0 to s9, are written over and over, which exercises replacement without
    // adding pages.
    bridge_.call("cache_page", {{"page", service_page(k % 10)}});
    bridge_.call("create_page_locally", {{"page_id", page},
                                         {"workspace_id", workspace()},
                                         {"title", "Draft"},
                                         {"icon", ""},
                                         {"parent_id", nullptr},
                                         {"created_by", "u1"}});
    bridge_.call("update_page_locally", {{"page_id", page}, {"params", {{"title", "Final"}}}},
                 kEntryGone);
    bridge_.call("get_cached_page", {{"page_id", page}}, kEntryGone);
    auto created = bridge_.call("create_row_locally",
                                {{"row_id", row},
                                 {"database_id", id("db")},
                                 {"cells", {{id("name"), "x"}}},
                                 {"created_by", "u1"}},
                                kDatabaseGone);
    // Any error answer starts a new generation, and the rest of the step already uses its ids. The
    // update below may then find no row, which its expected errors allow. A call that got no
    // answer does not restart.
    if (created && !created->ok) start();
    bridge_.call("update_row_locally",
                 {{"database_id", id("db")},
                  {"row_id", row},
                  {"cells", {{id("name"), "y"}}},
                  {"position", k}},
                 kEntryGone);
    bridge_.call("search_cached_pages", {{"workspace_id", workspace()}, {"query", "fin"}});
    // Every step removes what it created, so that the database keeps one size through the run
    // and memory that grows after the warm-up is not the cache of a growing file.
    bridge_.call("delete_page_locally", {{"page_id", page}});
    bridge_.call("delete_row_locally", {{"database_id", id("db")}, {"row_id", row}});
    bridge_.call("compact_sync_queue", json::object());
    settle_queue(k);
    files(k);
    // Evictions run on different cycles, every fifth and every seventh step, so they coincide at k
    // = 0, 35, 70.
    if (k % 5 == 0) bridge_.call("evict_page_cache", json::object());
    if (k % 7 == 0) bridge_.call("evict_file_cache", json::object());
    bridge_.call("get_sync_queue_count", json::object());
    bridge_.call("get_page_cache_stats", json::object());
    bridge_.call("get_file_cache_stats", json::object());
  }

 private:
  // Only the database, its page, its name property and its view carry the generation. For client 3
  // in generation 2, "db" gives "c3-db2" while "r7" gives "c3-r7".
  std::string id(const std::string& name) const {
    return prefix_ + "-" + name +
           (name.starts_with("db") || name == "name" || name == "view" ? std::to_string(generation_)
                                                                       : "");
  }
  std::string workspace() const { return "w-" + prefix_; }

  json service_page(long n) const {
    return {{"id", id("s" + std::to_string(n))},
            {"workspace_id", workspace()},
            {"title", "From the service"},
            {"content", {{"type", "doc"}, {"text", std::string(2000, 'x')}}},
            {"created_by", "u2"},
            {"created_at", "2024-01-01T00:00:00Z"},
            {"updated_at", "2024-01-01T00:00:00Z"}};
  }

  // What the front end does after a replay: settle what was sent, discard what it gave up on.
  void settle_queue(long k) {
    auto entries = bridge_.call("get_sync_queue_entries", json::object());
    if (!entries || !entries->ok || !entries->value.is_array()) return;
    int settled = 0;
    for (const auto& entry : entries->value) {
      // At most six entries are handled per step, and settled is already one higher in the loop
      // body below.
      if (settled++ >= 6) break;
      const auto entry_id = entry.value("id", 0L);
      // About a third take the failure path. With k = 0 these are the third and sixth entries;
      // with k = 1, the second and fifth.
      if ((k + settled) % 3 == 0) {
        bridge_.call("mark_sync_entry_failed",
                     {{"entry_id", entry_id}, {"error", "server said no"}, {"kind", "permanent"}});
        // Another client may have settled the entry since the list was fetched, so a missing one
        // is tolerated here.
        bridge_.call("discard_sync_entry", {{"entry_id", entry_id}}, kEntryGone);
      } else {
        bridge_.call("delete_sync_queue_entry", {{"entry_id", entry_id}});
      }
    }
  }

  void files(long k) {
    // Sizes run from 1500 to 4499 bytes. The generator is seeded with the client's index and drawn
    // once per step, so a client's sizes repeat from run to run.
    std::string bytes(1500 + random_() % 3000, static_cast<char>('a' + k % 26));
    const std::string data = base64_encode(bytes);
    // Twenty file ids are cycled, so from step 20 on each write reuses an earlier id.
    bridge_.call("cache_file_data", {{"file_id", id("f" + std::to_string(k % 20))},
                                     {"data_base64", data},
                                     {"filename", "photo.png"},
                                     {"content_type", "image/png"},
                                     {"server_url", "https://files.example/" + id("f")},
                                     {"page_id", nullptr}});
    const std::string upload = id("t" + std::to_string(k % 4));
    bridge_.call("save_pending_upload", {{"temp_id", upload},
                                         {"data_base64", data},
                                         {"filename", "notes.txt"},
                                         {"content_type", "text/plain"}});
    bridge_.call("read_pending_upload", {{"temp_id", upload}});
    // Uploads use four ids but are deleted every third step: t0 goes at step 0, t1 and t2 stay, t3
    // goes at step 3. A later save can therefore meet an id that is still present.
    if (k % 3 == 0) bridge_.call("delete_pending_upload", {{"temp_id", upload}});
  }

  Bridge& bridge_;
  std::string prefix_;
  std::minstd_rand random_;
  int generation_ = 0;
};

}  // namespace

// The deadline is tested only between steps, so a step begun in time runs to its end. The database
// is created even if the deadline has already passed.
void run_client(Bridge& bridge, int index, std::chrono::steady_clock::time_point deadline) {
  Client client(bridge, index);
  client.start();
  for (long k = 0; std::chrono::steady_clock::now() < deadline; ++k) client.step(k);
}

}  // namespace kelmo::soak
