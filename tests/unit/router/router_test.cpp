// The binding and the program's command table. Calls go through the call helper; the tests of
// routing itself call router::route directly, as only it shows whether a name was routed and
// on which thread the answer came.
#include "router/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/run.h"
#include "json/write.h"
#include "log/log.h"
#include "pages/page_cache.h"
#include "records/database_records.h"
#include "records/page_records.h"
#include "shell/bridge_protocol.h"
#include "support/calls.h"
#include "support/log_capture.h"
#include "support/test_app.h"
#include "sync/service.h"
#include "updater/status.h"

namespace kelmo {
namespace {

using nlohmann::json;

// Returns a handle on which the states these tests name are not yet managed. Both fixtures manage
// their own in SetUp, and UpdateStatusNeedsItsState depends on a new handle having no update
// state.
shell::AppHandle build_app() { return testing::make_test_app(); }

// An answer as the call helper writes it: "ok: " and the value's JSON text, or "err: " and the
// error text.
std::string describe(shell::Answer answer) {
  // CallAnswer has shell::Answer as a base, so assigning through the base reference fills in just
  // that part, and text() then does the formatting. Answers caught by a responder can therefore be
  // compared with the same expected strings as those from call_command.
  testing::CallAnswer written;
  static_cast<shell::Answer&>(written) = std::move(answer);
  return written.text();
}

// A call as the bridge makes it: its JSON arguments written as a request line and read by the
// bridge (through the call helper's make_call), or, for null arguments, a raw byte payload.
shell::Call make_call(std::string name, const char* arguments, shell::Responder responder) {
  shell::Call call;
  if (arguments == nullptr) {
    call.name = std::move(name);
    // The expected error texts name only the kind of payload, so the two bytes have no effect on
    // any result.
    call.payload = shell::RawBytes{"\x01\x02"};
  } else if (auto made = testing::make_call(name, json::parse(arguments)); made) {
    // The name was passed to the helper without being moved, because the failure message in the
    // branch below still prints it.
    call = std::move(*made);
  } else {
    // ADD_FAILURE records the failure and carries on. The fatal gtest macros return void, so they
    // cannot be used in a function that returns a Call. The test fails, but the caller still gets
    // a default-built call with its responder attached.
    ADD_FAILURE() << name << " " << arguments << " refused: " << made.error().message;
  }
  // The responder is attached last because the JSON branch replaces the whole call, which would
  // drop a responder set earlier.
  call.responder = std::move(responder);
  return call;
}

// Calls go through the call helper (support/calls.h). It sends JSON arguments only, so a call
// with a byte payload is handed to the shell here, as the bridge pool hands it on; the answer
// it got within the call, or "unanswered".
std::string call_with_bytes(const shell::AppHandle& app, std::string name) {
  // The responder writes to this local by reference, so the helper suits only commands that answer
  // before handle_call returns. A task answers later from another thread and needs a promise
  // instead, as in EveryCommandIsRouted.
  std::optional<shell::Answer> got;
  auto call = make_call(std::move(name), nullptr,
                        shell::Responder([&](shell::Answer a) { got = std::move(a); }));
  app.handle_call(call);
  return got ? describe(*got) : "unanswered";
}

// A call of a case: its JSON arguments through the call helper, or a byte payload.
std::string call_case(const shell::AppHandle& app, const char* name, const char* arguments) {
  // Null has to be caught before json::parse, which needs real text. It is the same marker for a
  // byte payload that make_call uses.
  if (arguments == nullptr) return call_with_bytes(app, name);
  return testing::call_command(app, name, json::parse(arguments));
}

// ---- the binding, on a table of its own ------------------------------------------------------

struct Store {
  // Each operation that takes a Store adds one here before doing anything else, so the count moves
  // even when the operation then fails. A call the binding refuses leaves it unchanged, which is
  // how the tests tell the two kinds of error apart.
  std::atomic<int> runs{0};
};
// This type is never passed to manage, so a row that asks for it must be refused for its missing
// state.
struct NeverManaged {};

// Returning the decoded value makes one case cover both directions, reading T from the arguments
// and writing T as the answer. For example, 3 read as an optional double comes back as 3.0.
template <class T>
T echo(Store& store, T value) {
  ++store.runs;
  return value;
}

// Joining the texts shows which argument reached which parameter. The arguments
// {"second":"b","first":"a"} must give "ab", so values are matched by key and not by their order
// in the JSON.
std::string two_texts(Store& store, const std::string& first, const std::string& second) {
  ++store.runs;
  return first + second;
}

// Fails after counting its run, so its error must reach the caller word for word, without the
// "invalid args" prefix of a binding refusal.
Status refuse(Store& store) {
  ++store.runs;
  return fail("the operation's own failure");
}

// The error text matters here: this refusal must leave a warning in the log, while the one from
// refuse must not.
Status locked_out(Store& store) {
  ++store.runs;
  return fail("database is locked");
}

// A successful Status carries no value, and the binding has to answer it as null.
Status accept(Store& store) {
  ++store.runs;
  return {};
}

// Copies the text only once the binding has handed it over, so a view into arguments already
// let go would show here.
std::string viewed_text(Store& store, std::string_view value) {
  ++store.runs;
  return std::string(value);
}

// Takes the application handle in place of a managed state. An empty handle would show as "no app"
// in the answer. It has no Store, so its runs are not counted.
std::string app_first(const shell::AppHandle& app, const std::string& value) {
  return app ? value : "no app";
}

// If the binding called the operation in spite of the missing state, the answer would be "ran"
// instead of the expected error.
std::string never_runs(NeverManaged&, const std::string&) { return "ran"; }

// Runs rows built from the operations above directly, without router::route or the program's
// table, so a failure here points to argument decoding, state lookup or answer writing. Each test
// gets a fresh handle, store and table.
class Binding : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = build_app();
    // The fixture keeps its own pointer to the managed store, so the tests can read the run count
    // that the operations change through the binding.
    ASSERT_TRUE(app_.manage(store_));
    using router::arg;
    using router::command;
    using router::state;
    // The string is the field name that the error shows when the state is missing, as "db" does
    // for the unmanaged row below.
    const auto store = state<Store>("store");
    // A row is a command name, the operation, and then one descriptor for each of the operation's
    // parameters in the same order. The key given to arg is the one looked up in the JSON
    // arguments and quoted in error texts.
    table_ = {
        command("text", echo<std::string>, store, arg<std::string>("value")),
        command("optional_text", echo<std::optional<std::string>>, store,
                arg<std::optional<std::string>>("value")),
        command("integer", echo<std::int64_t>, store, arg<std::int64_t>("value")),
        command("boolean", echo<bool>, store, arg<bool>("value")),
        command("optional_number", echo<std::optional<double>>, store,
                arg<std::optional<double>>("value")),
        command("json_value", echo<json>, store, arg<json>("value")),
        command("page", echo<records::PageRecord>, store, arg<records::PageRecord>("value")),
        command("rows", echo<std::vector<records::RowRecord>>, store,
                arg<std::vector<records::RowRecord>>("value")),
        command("two_texts", two_texts, store, arg<std::string>("first"),
                arg<std::string>("second")),
        command("refuse", refuse, store),
        command("locked_out", locked_out, store),
        command("accept", accept, store),
        command("viewed_text", viewed_text, store, arg<BorrowedText>("value")),
        command("app_first", app_first, router::app_handle, arg<std::string>("value")),
        command("unmanaged", never_runs, state<NeverManaged>("db"), arg<std::string>("value")),
    };
  }

  // Its rows are not the program's commands, so they run here, not through the call helper.
  std::string run(std::string_view name, const char* arguments) {
    for (const auto& c : table_) {
      if (c.name != name) continue;
      // The rows here answer within the call, so a local captured by reference is enough.
      // "unanswered" means that the row returned without using its responder.
      std::optional<shell::Answer> got;
      auto call = make_call(std::string(name), arguments,
                            shell::Responder([&](shell::Answer a) { got = std::move(a); }));
      c.run(app_, call);
      return got ? describe(*got) : "unanswered";
    }
    // No case expects this text, so a misspelled command name fails the comparison instead of
    // passing unnoticed.
    return "no such test command";
  }

  shell::AppHandle app_;
  std::shared_ptr<Store> store_ = std::make_shared<Store>();
  std::vector<router::Command> table_;
};

// One call and its whole expected answer, in the form describe produces. The table of the
// program's own commands further down uses it too.
struct BindingCase {
  const char* command;
  const char* arguments;  // JSON text, or null for a raw byte payload
  const char* expected;
};

// The integer rows follow the limits of a signed 64-bit value. 9223372036854775807 is accepted.
// One more still parses as an unsigned integer, so it is an invalid value. One below the minimum
// fits no 64-bit integer, so the JSON parser makes it a double, and the error calls it floating
// point. A value such as 1.0 is refused even though it is whole, because its JSON type decides.
TEST_F(Binding, ArgumentKindsAndTheirFailures) {
  const BindingCase cases[] = {
      // text
      {"text", R"({"value":"a"})", R"(ok: "a")"},
      {"text", R"({"value":5})",
       "err: invalid args `value` for command `text`: invalid type: integer `5`, expected a "
       "string"},
      {"text", R"({"value":null})",
       "err: invalid args `value` for command `text`: invalid type: null, expected a string"},
      {"text", R"({})",
       "err: invalid args `value` for command `text`: command text missing required key value"},
      {"text", R"([])",
       "err: invalid args `value` for command `text`: command text missing required key value"},
      {"text", R"("value")",
       "err: invalid args `value` for command `text`: command text missing required key value"},
      {"text", R"({"Value":"a","value_":"b"})",
       "err: invalid args `value` for command `text`: command text missing required key value"},
      {"text", nullptr,
       "err: invalid args `value` for command `text`: command text expected a value for key "
       "value but the IPC call used a bytes payload"},
      {"text", R"({"value":"a","extra":[1,2]})", R"(ok: "a")"},
      // optional text
      {"optional_text", R"({})", "ok: null"},
      {"optional_text", R"({"value":null})", "ok: null"},
      {"optional_text", R"({"value":"p"})", R"(ok: "p")"},
      {"optional_text", R"({"value":7})",
       "err: invalid args `value` for command `optional_text`: invalid type: integer `7`, "
       "expected a string"},
      {"optional_text", nullptr,
       "err: invalid args `value` for command `optional_text`: command optional_text expected a "
       "value for key value but the IPC call used a bytes payload"},
      // integer
      {"integer", R"({"value":42})", "ok: 42"},
      {"integer", R"({"value":-5})", "ok: -5"},
      {"integer", R"({"value":9223372036854775807})", "ok: 9223372036854775807"},
      {"integer", R"({"value":-9223372036854775808})", "ok: -9223372036854775808"},
      {"integer", R"({"value":1.0})",
       "err: invalid args `value` for command `integer`: invalid type: floating point `1.0`, "
       "expected i64"},
      {"integer", R"({"value":1e3})",
       "err: invalid args `value` for command `integer`: invalid type: floating point "
       "`1000.0`, expected i64"},
      {"integer", R"({"value":2.5})",
       "err: invalid args `value` for command `integer`: invalid type: floating point `2.5`, "
       "expected i64"},
      {"integer", R"({"value":9223372036854775808})",
       "err: invalid args `value` for command `integer`: invalid value: integer "
       "`9223372036854775808`, expected i64"},
      {"integer", R"({"value":18446744073709551615})",
       "err: invalid args `value` for command `integer`: invalid value: integer "
       "`18446744073709551615`, expected i64"},
      {"integer", R"({"value":-9223372036854775809})",
       "err: invalid args `value` for command `integer`: invalid type: floating point "
       "`-9223372036854776000.0`, expected i64"},
      {"integer", R"({"value":"1"})",
       "err: invalid args `value` for command `integer`: invalid type: string \"1\", expected "
       "i64"},
      {"integer", R"({"value":null})",
       "err: invalid args `value` for command `integer`: invalid type: null, expected i64"},
      // boolean
      {"boolean", R"({"value":true})", "ok: true"},
      {"boolean", R"({"value":"true"})",
       "err: invalid args `value` for command `boolean`: invalid type: string \"true\", "
       "expected a boolean"},
      {"boolean", R"({"value":1})",
       "err: invalid args `value` for command `boolean`: invalid type: integer `1`, expected a "
       "boolean"},
      {"boolean", R"({})",
       "err: invalid args `value` for command `boolean`: command boolean missing required key "
       "value"},
      // optional number
      {"optional_number", R"({"value":3})", "ok: 3.0"},
      {"optional_number", R"({"value":-0.5})", "ok: -0.5"},
      {"optional_number", R"({})", "ok: null"},
      {"optional_number", R"({"value":null})", "ok: null"},
      {"optional_number", R"({"value":"3"})",
       "err: invalid args `value` for command `optional_number`: invalid type: string \"3\", "
       "expected f64"},
      // JSON value: null is kept, objects come back with sorted keys
      {"json_value", R"({"value":null})", "ok: null"},
      {"json_value", R"({"value":{"b":1.0,"a":[true]}})", R"(ok: {"a":[true],"b":1.0})"},
      {"json_value", R"({})",
       "err: invalid args `value` for command `json_value`: command json_value missing "
       "required key value"},
      // record
      {"page", R"({"value":["p","w"]})",
       R"(ok: {"id":"p","workspace_id":"w","parent_id":null,"title":"","icon":"",)"
       R"("cover_image":"","content":null,"position":0.0,"page_type":"document",)"
       R"("page_width":"lg","page_font":"default","created_by":"","created_at":"",)"
       R"("updated_at":"","locked_by":null,"locked_at":null,"locked_by_name":null,)"
       R"("has_collab_doc":false})"},
      {"page", R"({"value":{"id":"p"}})",
       "err: invalid args `value` for command `page`: missing field `workspace_id`"},
      {"page", R"({"value":null})",
       "err: invalid args `value` for command `page`: invalid type: null, expected struct "
       "PageRecord"},
      // list of records: the first bad element's detail
      {"rows", R"({"value":[]})", "ok: []"},
      {"rows", R"({"value":[{"id":"a","database_id":"d"},{"id":"b"},{"id":1}]})",
       "err: invalid args `value` for command `rows`: missing field `database_id`"},
      {"rows", R"({"value":{"id":"a","database_id":"d"}})",
       "err: invalid args `value` for command `rows`: invalid type: map, expected a sequence"},
      {"rows", R"({"value":null})",
       "err: invalid args `value` for command `rows`: invalid type: null, expected a sequence"},
      // parameters are filled in order and the first failure names only its own key
      {"two_texts", R"({})",
       "err: invalid args `first` for command `two_texts`: command two_texts missing required "
       "key first"},
      {"two_texts", R"({"second":1})",
       "err: invalid args `first` for command `two_texts`: command two_texts missing required "
       "key first"},
      {"two_texts", R"({"first":"a"})",
       "err: invalid args `second` for command `two_texts`: command two_texts missing required "
       "key second"},
      {"two_texts", R"({"second":"b","first":"a"})", R"(ok: "ab")"},
      // states come first, and a state-only command never looks at the arguments
      {"unmanaged", nullptr,
       "err: state not managed for field `db` on command `unmanaged`. You must call "
       "`.manage()` before using this command"},
      {"accept", nullptr, "ok: null"},
      {"accept", R"([1,2])", "ok: null"},
      {"refuse", R"({})", "err: the operation's own failure"},
      {"app_first", R"({"value":"v"})", R"(ok: "v")"},
  };
  for (const auto& c : cases) {
    // The store is shared by all the cases, so each one is judged by the difference from this
    // reading and not by the total.
    const int runs_before = store_->runs;
    const std::string got = run(c.command, c.arguments);
    // The answer is compared whole, so the wording, quoting and key order of every expected text
    // are part of what is fixed. The arguments are printed on failure because many rows share a
    // command name.
    EXPECT_EQ(got, c.expected) << c.command << " " << (c.arguments ? c.arguments : "<bytes>");
    // The operation runs exactly when every parameter was filled.
    const bool filled = std::string_view(c.expected).starts_with("ok") ||
                        std::string_view(c.expected) == "err: the operation's own failure";
    // Neither command takes a Store, so neither can move the count. Without this check app_first
    // would fail: its answer is ok, so one run would be expected where the store shows none.
    if (std::string_view(c.command) != "app_first" && std::string_view(c.command) != "unmanaged") {
      EXPECT_EQ(store_->runs - runs_before, filled ? 1 : 0) << c.command;
    }
  }
}

// A text read where it stands is accepted and refused as text is, from the bridge's checked
// text and from a JSON value alike, and is still whole when the operation reads it.
TEST_F(Binding, TextReadWhereItStandsReadsAsText) {
  // At 4096 characters the text is too long for a string object's internal buffer, so it has to
  // live in separately allocated memory.
  const std::string long_text(4096, 'q');
  const std::string refused = "err: invalid args `value` for command `viewed_text`: ";
  // In the second case the escapes make the decoded text differ from the bytes in the request. The
  // value must reach the operation as a, quote, b, é, backslash. The answer escapes the quote and
  // the backslash again but writes é as it is.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"value":")" + long_text + R"("})", R"(ok: ")" + long_text + R"(")"},
      {R"({"value":"a\"b\u00e9\\"})", "ok: \"a\\\"b\u00e9\\\\\""},
      {R"({"value":""})", R"(ok: "")"},
      {R"({"value":5})", refused + "invalid type: integer `5`, expected a string"},
      {R"({"value":null})", refused + "invalid type: null, expected a string"},
      {R"({"other":"a"})", refused + "command viewed_text missing required key value"},
  };
  for (const auto& [arguments, expected] : cases) {
    EXPECT_EQ(run("viewed_text", arguments.c_str()), expected) << arguments;
  }
  // A byte payload has no JSON text to parse, so this case is kept apart from the loop, whose
  // arguments are strings and can never be null.
  EXPECT_EQ(run("viewed_text", nullptr),
            refused + "command viewed_text expected a value for key value but the IPC call used "
                      "a bytes payload");
}

TEST_F(Binding, ACallRefusedForALockedDatabaseIsLoggedWithItsCommand) {
  // The capture has to exist before the calls, or their records would be missed.
  testing::LogCapture log;
  EXPECT_EQ(run("locked_out", "{}"), "err: database is locked");
  EXPECT_EQ(run("refuse", "{}"), "err: the operation's own failure");
  // Comparing with a list of exactly one message also shows that the failure from refuse, an
  // ordinary error, adds no warning of its own.
  EXPECT_EQ(log.messages("kelmo_desktop_lib", "WARN"),
            std::vector<std::string>{"ipc: locked_out refused: database is locked"});
}

// ---- the program's table ---------------------------------------------------------------------

constexpr const char* kAllCommands[] = {
    "greet",
    "cache_page",
    "cache_pages",
    "get_cached_page",
    "get_cached_pages",
    "get_cached_page_summaries",
    "search_cached_pages",
    "get_prefetch_candidates",
    "get_page_cache_stats",
    "clear_local_cache",
    "cache_database_row",
    "get_cached_database_rows",
    "get_cached_database_by_page",
    "get_cached_workspaces",
    "rewrite_file_urls_in_pages",
    "set_server_url",
    "oauth_loopback_redirect_uri",
    "update_status",
    "cache_user",
    "get_cached_user",
    "cache_workspace",
    "cache_workspaces",
    "get_cached_workspace",
    "cache_favorites",
    "get_cached_favorites",
    "add_favorite_locally",
    "remove_favorite_locally",
    "cache_page_meta",
    "mark_page_viewed",
    "record_yjs_state_bytes",
    "record_db_bytes",
    "record_prefetch_failure",
    "get_page_cache_headroom",
    "evict_page_cache",
    "create_page_locally",
    "update_page_locally",
    "delete_page_locally",
    "cache_database",
    "get_cached_database",
    "get_cached_databases",
    "create_database_locally",
    "create_property_locally",
    "update_property_locally",
    "delete_property_locally",
    "create_view_locally",
    "update_view_locally",
    "delete_view_locally",
    "cache_database_rows",
    "create_row_locally",
    "update_row_locally",
    "delete_row_locally",
    "get_sync_queue_count",
    "get_sync_queue_entries",
    "get_failed_sync_entries",
    "enqueue_sync_entry",
    "delete_sync_queue_entry",
    "mark_sync_entry_failed",
    "retry_sync_entry",
    "discard_sync_entry",
    "compact_sync_queue",
    "clear_dirty_flag",
    "report_replay_outcome",
    "check_server_reachable",
    "cache_file_data",
    "save_pending_upload",
    "read_pending_upload",
    "delete_pending_upload",
    "get_file_cache_stats",
    "list_cached_file_urls",
    "evict_file_cache",
    "oauth_loopback_authorize",
};

// Tests the program's real table. The server URL, active page and update states are managed, but
// no database state is, so database commands answer with the "state not managed" text and no test
// here needs a database.
class Router : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = build_app();
    auto server = std::make_shared<sync::ServerUrlState>();
    server->url->with_lock([](std::string& url) { url = sync::DEFAULT_SERVER_URL; });
    // Kept so that the tests can read back what set_server_url stored and can poison the lock
    // themselves.
    server_ = server;
    ASSERT_TRUE(app_.manage(server));
    ASSERT_TRUE(app_.manage(std::make_shared<pages::ActivePageState>()));
    ASSERT_TRUE(app_.manage(update_));
  }

  // The lambda returns the string by value, so the copy is made while the lock is held and no
  // reference to the guarded text gets out.
  std::string server_url() {
    return server_->url->with_lock([](std::string& url) { return url; });
  }

  shell::AppHandle app_;
  std::shared_ptr<sync::ServerUrlState> server_;
  // Left as constructed unless a test changes it. Its first phase is "checking", which the
  // update_status case in AnswersOfTheProgramsCommands expects.
  std::shared_ptr<updater::UpdateState> update_ = std::make_shared<updater::UpdateState>();
};

TEST_F(Router, TableHoldsEveryOneOfTheProgramsCommands) {
  // The count is written out on purpose: adding or removing a command means changing both the list
  // and this number.
  EXPECT_EQ(std::size(kAllCommands), 71u);
  // A set drops repeats, so a name listed twice makes it smaller than the array and fails here.
  EXPECT_EQ(std::set<std::string_view>(std::begin(kAllCommands), std::end(kAllCommands)).size(),
            std::size(kAllCommands));
  for (const char* name : kAllCommands) {
    EXPECT_NE(router::find_command(name), nullptr) << name;
  }
}

// Every command answers; exactly the two tasks answer from another thread (the runtime), every
// other command within the call, on the calling thread.
TEST_F(Router, EveryCommandIsRouted) {
  const std::set<std::string_view> tasks = {"check_server_reachable", "oauth_loopback_authorize"};
  for (const char* name : kAllCommands) {
    // A task answers from another thread, so the result goes through a promise, which makes the
    // wait and the handover safe between threads. The thread id is taken inside the responder, so
    // it names the thread that answered.
    std::promise<std::pair<shell::Answer, std::thread::id>> answered;
    // Empty arguments are enough, since only the routing matters. Commands may answer with a
    // missing key or a missing state, and both still count as routed.
    auto call = make_call(name, "{}", shell::Responder([&](shell::Answer a) {
                            answered.set_value({std::move(a), std::this_thread::get_id()});
                          }));
    EXPECT_TRUE(router::route(app_, call)) << name;
    // Taking the future after the call is fine even when the answer has already arrived, because
    // the promise keeps the value until it is read.
    auto future = answered.get_future();
    // The limit turns a lost answer into a failure. It has to be an ASSERT, since the get below
    // would otherwise block forever.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready) << name;
    const auto [got, thread] = future.get();
    const auto answer = describe(got);
    // An answer containing "not found" would be the shell's reply to an unknown name. Any other
    // error is accepted here.
    EXPECT_EQ(answer.find("not found"), std::string::npos) << name << ": " << answer;
    // Both sides are booleans, so one comparison checks both directions: a task must answer from a
    // different thread, and any other command must answer from this one.
    EXPECT_EQ(thread != std::this_thread::get_id(), tasks.contains(name)) << name;
  }
}

// Where each command runs is its row's declaration. A quick command runs on the window's main
// thread, so none may take a state or the application handle (its way to the database, files
// or network); tasks are the commands that wait on the network.
TEST(DeclaredThreads, QuickCommandsTakeOnlyTheirArgumentsAndTasksAreTheNetworkWaits) {
  std::set<std::string_view> quick;
  std::set<std::string_view> tasks;
  for (const auto& command : router::all_commands()) {
    if (command.runs == router::Runs::Quick) {
      quick.insert(command.name);
      EXPECT_FALSE(command.takes_context)
          << command.name << " runs on the main thread but takes a state or the app handle";
    }
    if (command.runs == router::Runs::Task) tasks.insert(command.name);
  }
  // Comparing the whole set means a new quick command fails here until it is added by hand, which
  // makes running something on the main thread a deliberate choice.
  EXPECT_EQ(quick, (std::set<std::string_view>{"greet"}));
  EXPECT_EQ(tasks,
            (std::set<std::string_view>{"check_server_reachable", "oauth_loopback_authorize"}));
  for (const char* name : {"greet"}) EXPECT_TRUE(router::is_quick_command(name)) << name;
  // The lookup by name must say no for a pool command, a task, an unknown name and an empty one
  // alike.
  for (const char* name : {"get_cached_page", "check_server_reachable", "nope", ""}) {
    EXPECT_FALSE(router::is_quick_command(name)) << name;
  }
}

// What the table test above relies on: a row's parameters say whether it takes a context.
TEST(DeclaredThreads, ARowKnowsWhetherItTakesAStateOrTheAppHandle) {
  // These rows are only built and never run, so the lambdas matter for their parameter types
  // alone.
  auto only_args = [](const std::string& a) { return a; };
  auto with_state = [](Store&, const std::string& a) { return a; };
  auto with_app = [](const shell::AppHandle&) { return std::string(); };
  EXPECT_FALSE(router::quick("a", only_args, router::arg<std::string>("a")).takes_context);
  EXPECT_TRUE(
      router::quick("s", with_state, router::state<Store>("s"), router::arg<std::string>("a"))
          .takes_context);
  EXPECT_TRUE(router::quick("h", with_app, router::app_handle).takes_context);
  // A row made with router::command runs on the pool; router::quick and router::task are the ways
  // to declare the other two.
  EXPECT_EQ(router::command("c", only_args, router::arg<std::string>("a")).runs,
            router::Runs::Pool);
}

// Names must match exactly. Different case, a space on either side, an extra letter, a trailing
// newline, an empty name and a plugin prefix are each enough to miss.
TEST_F(Router, UnknownNamesAreLeftToTheShell) {
  for (const char* name : {"nope", "Cache_page", "cache_page ", " cache_page", "CACHE_PAGE",
                           "cache_pagez", "greet\n", "", "plugin:x|greet"}) {
    bool answered = false;
    auto call = make_call(name, "{}", shell::Responder([&](shell::Answer) { answered = true; }));
    // For an unknown name, route returns false and leaves the responder unused, so the shell can
    // still give the one answer. The two calls after the loop show that answer.
    EXPECT_FALSE(router::route(app_, call)) << name;
    EXPECT_FALSE(answered) << name;
  }
  EXPECT_EQ(testing::call_command(app_, "nope"), "err: Command nope not found");
  EXPECT_EQ(testing::call_command(app_, "Cache_page"), "err: Command Cache_page not found");
}

TEST_F(Router, EveryCallIsLoggedByNameAlone) {
  // Declared outside the block so that the lines outlive the capture, which ends before anything
  // is checked.
  std::vector<std::string> lines;
  {
    testing::LogCapture logs;
    // An unknown command and a known one must each leave one record. Because each line has to end
    // right after the command name, the argument value cannot follow it.
    testing::call_command(app_, "nope", {{"secret", "s3cr3t"}});
    testing::call_command(app_, "greet", {{"name", "s3cr3t"}});
    lines = logs.lines();
  }
  // This has to stop the test on failure, since the lines are indexed next.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("[kelmo_desktop_lib][DEBUG] ipc: nope\n")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("[kelmo_desktop_lib][DEBUG] ipc: greet\n")) << lines[1];
}

TEST_F(Router, ANameCannotForgeARecord) {
  // Written as it stands, the newline in this name would start a second line that looks like a
  // genuine database record.
  const std::string forged =
      "x\n[2026-01-01][00:00:00][kelmo_desktop_lib::db][INFO] db: applied schema migration v9";
  std::vector<std::string> lines;
  {
    testing::LogCapture logs;
    // Escaping applies to the log alone. The error answer still repeats the name unchanged, with
    // its real newline.
    EXPECT_EQ(testing::call_command(app_, forged), "err: Command " + forged + " not found");
    testing::call_command(app_, "a\r\tb\x1b");
    lines = logs.lines();
  }
  // Two calls give two lines, so the newline inside the first name did not split its record. It
  // appears as a backslash and an n, and the escape byte in the second name appears as \x1b.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(
      "[kelmo_desktop_lib][DEBUG] ipc: x\\n[2026-01-01][00:00:00][kelmo_desktop_lib::db][INFO] "
      "db: applied schema migration v9\n"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with("[kelmo_desktop_lib][DEBUG] ipc: a\\r\\tb\\x1b\n")) << lines[1];
}

TEST_F(Router, AnswersOfTheProgramsCommands) {
  // The provider rows show the accepted alphabet: "google" and "gh2" pass, while an upper-case
  // letter, a hyphen, an underscore, a dot, a slash or an empty name is refused by the operation.
  // A null provider never gets that far, as the binding refuses it first.
  const BindingCase cases[] = {
      {"greet", R"({"name":"Ada"})", R"(ok: "Hello, Ada! Welcome to Kelmo Desktop.")"},
      {"greet", R"({"name":5})",
       "err: invalid args `name` for command `greet`: invalid type: integer `5`, expected a "
       "string"},
      {"greet", R"({})",
       "err: invalid args `name` for command `greet`: command greet missing required key name"},
      {"greet", nullptr,
       "err: invalid args `name` for command `greet`: command greet expected a value for key "
       "name but the IPC call used a bytes payload"},
      // Until the database pool is managed, every database command answers the state text,
      // before it looks at its arguments.
      {"cache_page", R"({})",
       "err: state not managed for field `db` on command `cache_page`. You must call "
       "`.manage()` before using this command"},
      {"get_cached_page", nullptr,
       "err: state not managed for field `db` on command `get_cached_page`. You must call "
       "`.manage()` before using this command"},
      {"get_cached_workspaces", nullptr,
       "err: state not managed for field `db` on command `get_cached_workspaces`. You must "
       "call `.manage()` before using this command"},
      {"discard_sync_entry", R"({"entry_id":1})",
       "err: state not managed for field `db` on command `discard_sync_entry`. You must call "
       "`.manage()` before using this command"},
      {"update_status", nullptr, R"(ok: {"phase":"checking"})"},
      {"oauth_loopback_redirect_uri", R"({"provider":"google"})",
       R"(ok: "http://127.0.0.1:44567/auth/callback/google")"},
      {"oauth_loopback_redirect_uri", R"({"provider":"gh2"})",
       R"(ok: "http://127.0.0.1:44567/auth/callback/gh2")"},
      {"oauth_loopback_redirect_uri", R"({"provider":"Google"})",
       "err: unsupported OAuth provider: Google"},
      {"oauth_loopback_redirect_uri", R"({"provider":"git-hub"})",
       "err: unsupported OAuth provider: git-hub"},
      {"oauth_loopback_redirect_uri", R"({"provider":"x_y"})",
       "err: unsupported OAuth provider: x_y"},
      {"oauth_loopback_redirect_uri", R"({"provider":"../x"})",
       "err: unsupported OAuth provider: ../x"},
      {"oauth_loopback_redirect_uri", R"({"provider":""})", "err: unsupported OAuth provider: "},
      {"oauth_loopback_redirect_uri", R"({"provider":null})",
       "err: invalid args `provider` for command `oauth_loopback_redirect_uri`: invalid type: "
       "null, expected a string"},
      {"set_server_url", R"({"server_url":5})",
       "err: invalid args `server_url` for command `set_server_url`: invalid type: integer "
       "`5`, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call_case(app_, c.command, c.arguments), c.expected)
        << c.command << " " << (c.arguments ? c.arguments : "<bytes>");
  }
}

TEST_F(Router, UpdateStatusReadsTheStoredStatus) {
  // This status has no version, and the answer then leaves the key out instead of writing null.
  // The next step sets a version, and the key appears.
  update_->status.with_lock(
      [](updater::UpdateStatus& s) { s = updater::UpdateStatus::up_to_date(); });
  EXPECT_EQ(testing::call_command(app_, "update_status"), R"(ok: {"phase":"upToDate"})");
  update_->status.with_lock([](updater::UpdateStatus& s) {
    s.phase = updater::UpdateStatus::Phase::Available;
    s.version = "0.3.0";
  });
  EXPECT_EQ(testing::call_command(app_, "update_status"),
            R"(ok: {"phase":"available","version":"0.3.0"})");
  // A poisoned status is not shown; the program counts as current.
  update_->status.poison();
  EXPECT_EQ(testing::call_command(app_, "update_status"), R"(ok: {"phase":"upToDate"})");
}

TEST_F(Router, UpdateStatusNeedsItsState) {
  // A new handle is needed because SetUp has already managed the update state on app_.
  auto app = build_app();
  EXPECT_EQ(testing::call_command(app, "update_status"),
            "err: state not managed for field `state` on command `update_status`. You must call "
            "`.manage()` before using this command");
}

TEST_F(Router, SetServerUrlTrimsUnicodeWhiteSpaceOnly) {
  struct {
    const char* sent;
    const char* answer;
    const char* stored;
  } cases[] = {
      {"\t x/ ", "ok: null", "x/"},
      {"\u3000\u00a0https://a.example/\u2028\u0085", "ok: null", "https://a.example/"},
      {"\t\u00a0\u3000", "err: server_url cannot be empty", "https://a.example/"},
      {"", "err: server_url cannot be empty", "https://a.example/"},
      {"\u200b", "ok: null", "\u200b"},
      {"\x1f", "ok: null", "\x1f"},
      {"é ", "ok: null", "é"},
  };
  for (const auto& c : cases) {
    json arguments = {{"server_url", c.sent}};
    EXPECT_EQ(testing::call_command(app_, "set_server_url", arguments), c.answer) << c.sent;
    EXPECT_EQ(server_url(), c.stored) << c.sent;
  }
  // Once the lock is poisoned, the command must answer with an error instead of storing the new
  // address.
  server_->url->poison();
  EXPECT_EQ(testing::call_command(app_, "set_server_url", {{"server_url", "http://b"}}),
            "err: server URL state poisoned");
  server_->url->with_lock([](std::string&) {});  // still readable
}

// Throws instead of returning a failure, to show that an exception inside a task still ends in an
// answer. Without that, the caller would wait for a reply that never comes.
std::string throws_in_task(const std::string&) { throw std::runtime_error("broken task"); }

TEST(TaskBinding, ATaskWhoseOperationThrowsAnswersItsCallWithTheError) {
  const auto app = build_app();
  // The row is built here and run directly, so the program's table needs no command that throws.
  const auto throwing = router::task("throws", throws_in_task, router::arg<std::string>("value"));
  std::promise<std::string> answered;
  auto call =
      make_call("throws", R"({"value":"v"})",
                shell::Responder([&](shell::Answer a) { answered.set_value(describe(a)); }));
  throwing.run(app, call);
  auto future = answered.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(future.get(), "err: broken task");
}

TEST_F(Router, TaskCommandsDecodeAndAnswerOnTheRuntime) {
  for (const char* name : {"check_server_reachable", "oauth_loopback_authorize"}) {
    std::promise<std::pair<std::string, std::thread::id>> answered;
    auto call = make_call(name, "{}", shell::Responder([&](shell::Answer a) {
                            answered.set_value({describe(a), std::this_thread::get_id()});
                          }));
    EXPECT_TRUE(router::route(app_, call)) << name;
    auto future = answered.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready) << name;
    const auto [answer, thread] = future.get();
    // The key is the one each command reports as missing when it gets no arguments. For
    // check_server_reachable the full text is: err: invalid args `server_url` for command
    // `check_server_reachable`: command check_server_reachable missing required key server_url.
    const std::string key =
        std::string_view(name) == "check_server_reachable" ? "server_url" : "auth_url";
    EXPECT_EQ(answer, fmt::format("err: invalid args `{0}` for command `{1}`: command {1} "
                                  "missing required key {0}",
                                  key, name));
    // Even a call refused for its arguments must answer from another thread, so a caller of a task
    // sees the same behaviour whether or not decoding succeeds.
    EXPECT_NE(thread, std::this_thread::get_id()) << name;
  }
}

}  // namespace
}  // namespace kelmo
