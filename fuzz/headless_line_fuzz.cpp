// The headless bridge over any bytes on its standard input: the real backend reads them as
// request lines and serves them with the program's commands and schemes, against a real
// kelmo.db. Every line that is not blank gets exactly one answer line, every line written is
// one JSON value, and no file outside the data folder is opened meanwhile.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/run.h"
#include "files/local_scheme.h"
#include "fuzz_app.h"
#include "open_guard.h"
#include "router/router.h"
#include "shell/bridge_protocol.h"
#include "shell/headless/headless_backend.h"

namespace {

using namespace kelmo;

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool is_blank(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

// The input with every line that would call an outbound command blanked out.
std::string without_outbound_calls(std::string_view input, std::size_t& requests) {
  std::string kept;
  requests = 0;
  for (std::string_view line : split_lines(input)) {
    std::string_view request = line;
    if (request.ends_with('\r')) request.remove_suffix(1);
    if (!is_blank(line) &&
        !fuzzing::is_outbound_command(shell::parse_request(request).call.name)) {
      kept.append(line);
      ++requests;
    }
    kept.push_back('\n');
  }
  return kept;
}

// The bridge's standard input and output, refilled for every input. The application is built
// once for the whole fuzzing run, as the program builds it once per process: its core and its
// thread pools live until the process ends, so one per input would pile up memory and threads.
struct Streams {
  std::string input;
  std::size_t read = 0;
  std::string output;
  std::FILE* in = nullptr;
  std::FILE* out = nullptr;
};

Streams& streams() {
  static auto* made = [] {
    auto* s = new Streams();
    cookie_io_functions_t reading{};
    reading.read = [](void* cookie, char* buffer, std::size_t size) -> ssize_t {
      auto* self = static_cast<Streams*>(cookie);
      const std::size_t n = std::min(size, self->input.size() - self->read);
      std::memcpy(buffer, self->input.data() + self->read, n);
      self->read += n;
      return static_cast<ssize_t>(n);
    };
    cookie_io_functions_t writing{};
    writing.write = [](void* cookie, const char* buffer, std::size_t size) -> ssize_t {
      static_cast<Streams*>(cookie)->output.append(buffer, size);
      return static_cast<ssize_t>(size);
    };
    s->in = ::fopencookie(s, "r", reading);
    s->out = ::fopencookie(s, "w", writing);
    if (s->in == nullptr || s->out == nullptr) fuzzing::fail_property("in-memory streams");
    return s;
  }();
  return *made;
}

shell::AppHandle& bridge_app() {
  static auto* app = [] {
    shell::Builder builder;
    builder.backend(shell::headless::make_backend(streams().in, streams().out))
        .register_uri_scheme_protocol("kelmo-local", files::handle_local_file_request)
        .setup([](shell::AppHandle app) -> shell::SetupStatus {
          fuzzing::manage_shared_states(app);
          return {};
        })
        .invoke_handler(router::route)
        .path_environment(fuzzing::sandbox_environment());
    shell::AppContext context;
    context.config.identifier = "app.kelmo.desktop";
    auto built = builder.build(std::move(context));
    if (!built) fuzzing::fail_property("build: " + built.error().message);
    return new shell::AppHandle(std::move(*built));
  }();
  return *app;
}

std::string run_backend(const std::string& input) {
  Streams& io = streams();
  shell::AppHandle& app = bridge_app();
  io.input = input;
  io.read = 0;
  io.output.clear();
  std::clearerr(io.in);
  {
    fuzzing::OpenWatch watch(fuzzing::sandbox().data_dir);
    auto status = app.run();
    if (!status || *status != 0) fuzzing::fail_property("the bridge did not end normally");
  }
  std::fflush(io.out);
  return std::exchange(io.output, {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)fuzzing::fuzz_app();  // the shared states, made before any watch
  std::size_t requests = 0;
  const std::string input =
      without_outbound_calls({reinterpret_cast<const char*>(data), size}, requests);
  if (input.empty()) return 0;
  const std::string written = run_backend(input);

  std::size_t answers = 0;
  for (std::string_view line : split_lines(written)) {
    const auto value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
      fuzzing::fail_property("a written line that is not a JSON object: " + std::string(line));
    }
    if (!value.contains("event")) ++answers;
  }
  if (answers != requests) {
    fuzzing::fail_property(std::to_string(requests) + " requests got " + std::to_string(answers) +
                           " answers");
  }
  return 0;
}
