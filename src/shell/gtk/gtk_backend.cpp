#include "shell/gtk/gtk_backend.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/random.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <optional>

#include "json/write.h"
#include "log/log.h"
#include "shell/asset_resolver.h"
#include "shell/gtk/bridge_script.h"
#include "shell/gtk/dialogs.h"
#include "shell/gtk/glib_log.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/scheme_handlers.h"
#include "shell/gtk/window.h"
#include "shell/gtk/window_commands.h"
#include "shell/plugins/plugin_support.h"
#include "shell/stop_signals.h"

namespace kelmo::shell::gtk {

namespace {

constexpr std::string_view kLogTarget = "kelmo_desktop_lib::shell";

// The exit status of a program whose window lost its web process too often (see window.h).
constexpr int kWebProcessLostStatus = 1;

// The secret of this run's bridge script: 128 random bits in hex.
Result<std::string> random_key() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("error while running Kelmo desktop app: no random bytes for the command bridge");
    }
    filled += static_cast<std::size_t>(n);
  }
  std::string key;
  for (unsigned char b : bytes) key += fmt::format("{:02x}", b);
  return key;
}

// The webview keeps its storage (the front end's sign-in and local copies) under the
// application's own folders, not in a folder shared with every other WebKitGTK program.
WebKitWebContext* make_web_context(const AppHandle& app) {
  auto data = app.paths().app_data_dir();
  auto cache = app.paths().app_cache_dir();
  if (!data || !cache) {
    LOG_WARN("shell: the webview keeps its data in WebKit's default folders");
    return webkit_web_context_new();
  }
  WebKitWebsiteDataManager* manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
      WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", (*data / "webview").c_str(),
      "base-cache-directory", (*cache / "webview").c_str(), nullptr));
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return context;
}

class GtkBackend final : public Backend {
 public:
  Result<int> run(AppHandle app, std::function<Status()> ready) override {
    route_glib_log_messages();
    app_ = app;
    ready_ = std::move(ready);
    g_idle_add(
        [](gpointer self) -> gboolean {
          static_cast<GtkBackend*>(self)->start();
          return G_SOURCE_REMOVE;
        },
        this);
    catch_stop_signals_on_the_loop();
    gtk_main();
    if (failure_) return std::unexpected(std::move(*failure_));
    // The loop takes no message now; the core waits for the calls it took.
    return 0;
  }

  Status deliver_event(std::string_view name, const nlohmann::ordered_json& payload) override {
    std::string script = event_script(to_json_text(ojson(name)), to_json_text(payload));
    run_on_main([this, script = std::move(script)] {
      for (auto& window : windows_) {
        if (window.view == nullptr) continue;
        const char* uri = webkit_web_view_get_uri(window.view);
        if (uri == nullptr || !is_app_origin_uri(uri)) continue;
        webkit_web_view_evaluate_javascript(window.view, script.data(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
      }
    });
    return {};
  }

  void exit(int) override {
    run_on_main([] { gtk_main_quit(); });
  }

  void window_command(Call call) override {
    run_on_main([this, call = std::move(call)] {
      plugins::answer(call, run_window_command(windows_, call));
    });
  }

  void show_dialog(DialogRequest request, Call call) override {
    run_on_main([this, request = std::move(request), call = std::move(call)]() mutable {
      GtkWindow* parent = nullptr;
      for (auto& window : windows_) {
        if (window.window != nullptr && window.config.label == call.webview_label) {
          parent = GTK_WINDOW(window.window);
        }
      }
      gtk::show_dialog(parent, std::move(request), std::move(call));
    });
  }

 private:
  // TERM, INT and HUP end the program as closing its last window does, through the core's end,
  // with 128 + the signal's number. The core's watcher writes to a pipe that the main loop
  // watches, and the end is asked for from there; a second signal ends the process at once, even
  // once the loop has ended. A signal the program was started with ignored (nohup) stays ignored.
  void catch_stop_signals_on_the_loop() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      LOG_WARN("shell: no pipe to end the window in order on a signal: {}", std::strerror(errno));
      return;
    }
    g_unix_fd_add(
        fds[0], G_IO_IN,
        [](gint fd, GIOCondition, gpointer self) -> gboolean {
          char bytes[64];
          while (::read(fd, bytes, sizeof bytes) > 0) {
          }
          if (const int signal = caught_stop_signal(); signal != 0) {
            static_cast<GtkBackend*>(self)->app_.exit(128 + signal);
          }
          return G_SOURCE_CONTINUE;
        },
        this);
    catch_stop_signals(fds[1]);
  }

  // Runs once the loop is ready. A failure ends the loop, and run() answers it.
  void start() {
    if (auto started = open_windows_and_set_up(); !started) {
      failure_ = std::move(started.error());
      gtk_main_quit();
    }
  }

  // The configured windows first, then the set-up hook.
  Status open_windows_and_set_up() {
    web_context_ = make_web_context(app_);
    if (auto schemes = register_schemes(web_context_, app_); !schemes) {
      return std::unexpected(setup_failed(schemes.error().message));
    }
    auto random = random_key();
    if (!random) return std::unexpected(std::move(random.error()));
    const std::string key = std::move(*random);
    for (const auto& config : app_.context().config.windows) {
      if (!config.create) continue;
      Window& window = windows_.emplace_back();
      window.endpoint.app = app_;
      window.endpoint.key = key;
      // The same orderly end as closing the last window, with a failure status.
      window.end_program = [this] { app_.exit(kWebProcessLostStatus); };
      if (auto opened = open_window(&window, config, app_.context(), web_context_); !opened) {
        return std::unexpected(setup_failed(opened.error().message));
      }
      ++open_windows_;
      g_signal_connect(window.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         // Closing the last window ends the program.
                         auto* backend = static_cast<GtkBackend*>(self);
                         if (--backend->open_windows_ == 0) backend->app_.exit(0);
                       }),
                       this);
      g_signal_connect(window.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer w) {
                         static_cast<Window*>(w)->view = nullptr;
                         static_cast<Window*>(w)->window = nullptr;
                       }),
                       &window);
    }
    return ready_();
  }

  AppHandle app_;
  std::function<Status()> ready_;
  WebKitWebContext* web_context_ = nullptr;
  std::list<Window> windows_;  // stable addresses: signal handlers hold them
  int open_windows_ = 0;
  std::optional<Error> failure_;  // main thread only
};

}  // namespace

std::unique_ptr<Backend> make_backend() {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return std::make_unique<GtkBackend>();
}

}  // namespace kelmo::shell::gtk
