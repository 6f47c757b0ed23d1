/*
 * Builds a repeatable list of JSON requests from a seeded random generator. The list opens with
 * the request that creates the one database, and the rest are drawn one by one, with kind, ids and
 * contents all taken from the same random sequence. Adding, removing or reordering a draw
 * therefore changes every request that comes after it for a given seed. Request numbers come from
 * a counter shared by all requests, so they match the position in the list.
 */
#include "reliability/edit_stream.h"

#include <fmt/format.h>

#include <random>
#include <string>

namespace kelmo::testing {

namespace {

using nlohmann::json;

constexpr const char* kDatabase = "db-1";
constexpr const char* kWorkspace = "ws-1";
constexpr const char* kUser = "user-1";

// Holds the random state and the request counter, so one instance must produce a whole stream. The
// draws inside a request have a fixed order too, because braced lists are evaluated from left to
// right.
class Generator {
 public:
  explicit Generator(unsigned seed) : random_(seed) {}

  json next() {
    // Draws 0 to 14. Creating a page owns two of the fifteen values and so comes up twice as often
    // as any other edit; 14 falls to the default case.
    switch (pick(15)) {
      case 0:
      case 1:
        // With eight page ids, creates soon repeat an id already sent, and the parent may be a
        // page that is deleted, not yet made or the page itself.
        return call("create_page_locally", {{"page_id", id("page", 8)},
                                            {"workspace_id", kWorkspace},
                                            {"title", text(40)},
                                            {"icon", "i"},
                                            {"parent_id", pick(2) ? json(id("page", 8)) : json()},
                                            {"created_by", kUser}});
      case 2:
        // Content-heavy updates make a transaction span many database pages.
        return call("update_page_locally",
                    {{"page_id", id("page", 8)},
                     {"params",
                      {{"title", text(30)},
                       {"content", {{"blocks", json::array({text(pick(2) ? 16000 : 200)})}}}}}});
      case 3:
        return call("delete_page_locally", {{"page_id", id("page", 8)}});
      case 4:
        return call("create_property_locally", {{"property_id", id("prop", 6)},
                                                {"database_id", kDatabase},
                                                {"name", text(12)},
                                                {"property_type", "text"},
                                                {"config", {{"width", pick(300)}}}});
      case 5:
        return call("update_property_locally", {{"database_id", kDatabase},
                                                {"property_id", id("prop", 6)},
                                                {"params", {{"name", text(12)}}}});
      case 6:
        return call("delete_property_locally",
                    {{"database_id", kDatabase}, {"property_id", id("prop", 6)}});
      case 7:
        return call("create_view_locally", {{"view_id", id("view", 4)},
                                            {"database_id", kDatabase},
                                            {"name", text(10)},
                                            {"view_type", "table"},
                                            {"config", {{"sort", text(8)}}},
                                            {"created_by", kUser}});
      case 8:
        return call("update_view_locally", {{"database_id", kDatabase},
                                            {"view_id", id("view", 4)},
                                            {"params", {{"config", {{"filter", text(20)}}}}}});
      case 9:
        return call("delete_view_locally",
                    {{"database_id", kDatabase}, {"view_id", id("view", 4)}});
      case 10:
        // One row in four gets a 6000-letter name, the others 20 letters.
        return call("create_row_locally", {{"row_id", id("row", 12)},
                                           {"database_id", kDatabase},
                                           {"cells", {{"name", text(pick(4) ? 20 : 6000)}}},
                                           {"created_by", kUser}});
      case 11:
        // The position is null about half the time, otherwise 0 to 49.
        return call("update_row_locally", {{"database_id", kDatabase},
                                           {"row_id", id("row", 12)},
                                           {"cells", {{"done", pick(2) == 1}}},
                                           {"position", pick(2) ? json(pick(50)) : json()}});
      case 12:
        return call("delete_row_locally", {{"database_id", kDatabase}, {"row_id", id("row", 12)}});
      case 13:
        // The time is a constant, not the clock, so that equal seeds give equal requests. Favorite
        // and page ids are drawn apart, so one favorite id can turn up with different pages.
        return call("add_favorite_locally", {{"favorite",
                                              {{"id", id("fav", 5)},
                                               {"user_id", kUser},
                                               {"page_id", id("page", 8)},
                                               {"page_title", text(10)},
                                               {"page_workspace_id", kWorkspace},
                                               {"created_at", "2024-01-01T00:00:00+00:00"}}}});
      default:
        // Removal goes by page, not by favorite id, so it misses when that page has no favorite.
        return call("remove_favorite_locally", {{"page_id", id("page", 8)}});
    }
  }

  // The ids used here lie outside the pools of next(), which makes page-0 to page-7, prop-0 to
  // prop-5 and view-0 to view-3. No later request can therefore delete the database's page, its
  // name property or its default view.
  json first() {
    return call("create_database_locally", {{"database_id", kDatabase},
                                            {"page_id", "db-page"},
                                            {"workspace_id", kWorkspace},
                                            {"title", "Tasks"},
                                            {"parent_id", nullptr},
                                            {"name_property_id", "prop-name"},
                                            {"default_view_id", "view-default"},
                                            {"created_by", kUser}});
  }

 private:
  // Counts up before use, so the first request gets id 1. Both first() and next() must call this
  // exactly once a request to keep ids without gaps.
  json call(const char* name, json args) {
    return {{"id", ++last_id_}, {"cmd", name}, {"args", std::move(args)}};
  }
  // n must be at least 1, as the range 0 to n - 1 would otherwise be empty; pick(2) gives 0 or 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  std::string id(const char* kind, int pool) { return fmt::format("{}-{}", kind, pick(pool)); }
  // Takes one draw a letter, so the length also decides where the random sequence goes on. Plain a
  // to z needs no JSON escaping and can never look like a time stamp that data_snapshot would
  // replace.
  std::string text(std::size_t length) {
    std::string out(length, ' ');
    for (auto& c : out) c = static_cast<char>('a' + pick(26));
    return out;
  }

  std::mt19937 random_;
  int last_id_ = 0;
};

}  // namespace

std::vector<nlohmann::json> local_edit_stream(std::size_t count, unsigned seed) {
  Generator generator(seed);
  std::vector<nlohmann::json> out;
  // Without this return, a count of 0 would still give the database request; a count of 1 gives
  // that request alone.
  if (count == 0) return out;
  out.push_back(generator.first());
  while (out.size() < count) out.push_back(generator.next());
  return out;
}

}  // namespace kelmo::testing
