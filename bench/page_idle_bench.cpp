// What the page costs at rest: the program's own page in the GTK shell's window on a private X
// server, answered by a scripted dispatcher with a signed-in player whose game is installed and
// current (the game page), left idle for a while with motion on and then with motion off. Prints,
// for each, the processor time the web process and the X server used over the idle spell, as a
// share of one core. Processor time is read from /proc, so other work on the machine changes the
// figures little; run it a few times when the machine is busy.
//
//   bench_page_idle [seconds]   (default 30)
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/startup/page_message.hpp"
#include "shell/compat.hpp"
#include "shell/gtk_shell.hpp"
#include "tests/shell/main_loop.hpp"
#include "tests/shell/x_display.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace qs = quarvel::shell;
namespace qt = quarvel::testing;

// The page settles (fonts, the stage's entrance) before the spell is measured.
constexpr auto settle_time = 8s;
constexpr auto page_limit = 120s;

using qt::main_web_view;
using qt::run_loop_until;

// Runs an async function body in the page; its value as text, none when it failed.
std::optional<std::string> page_run(WebKitWebView* view, const char* script) {
  struct Out {
    bool done = false;
    std::optional<std::string> text;
  };
  auto out = std::make_shared<Out>();
  webkit_web_view_call_async_javascript_function(
      view, script, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Out>> held(static_cast<std::shared_ptr<Out>*>(data));
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
        if (v != nullptr) {
          char* t = jsc_value_to_string(v);
          (*held)->text = t;
          g_free(t);
          g_object_unref(v);
        }
        g_clear_error(&error);
        (*held)->done = true;
      },
      new std::shared_ptr<Out>(out));
  if (!run_loop_until([&] { return out->done; }, page_limit))
    return std::nullopt;
  return out->text;
}

// Processor time (user and system) of a process so far, in seconds; none when it is gone.
std::optional<double> cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line))
    return std::nullopt;
  // The fields after the name (which may hold spaces) start after its closing bracket.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14)
      utime = std::stoull(field);
    if (i == 15)
      stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string process_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The first child of this process whose name starts with prefix.
std::optional<pid_t> child_named(const std::string& prefix) {
  for (pid_t pid : qt::children_of(getpid())) {
    if (process_name(pid).starts_with(prefix))
      return pid;
  }
  return std::nullopt;
}

json read_json(const fs::path& path) {
  std::ifstream in(path);
  return json::parse(in);
}

struct Figures {
  double web = 0, display = 0;
};

// Sets motion and the scene (page_script, run before the page draws again), lets the page settle,
// then measures one idle spell of the given length.
std::optional<Figures> idle_spell(WebKitWebView* view, json& snapshot,
                                  const std::string& page_script, bool motion, pid_t web,
                                  pid_t display, std::chrono::seconds spell) {
  snapshot["settings"]["motion"] = motion;
  // The page reads the new settings and draws again; the stage follows its motion setting.
  const std::string script = page_script + "S.settings.motion = " + (motion ? "true" : "false") +
                             "; render(); return document.getElementById('app').dataset.state;";
  auto state = page_run(view, script.c_str());
  if (!state)
    return std::nullopt;
  std::printf("  motion %s, view \"%s\"\n", motion ? "on " : "off", state->c_str());
  (void)run_loop_until([] { return false; }, settle_time);
  auto web0 = cpu_seconds(web);
  auto display0 = cpu_seconds(display);
  const auto t0 = std::chrono::steady_clock::now();
  (void)run_loop_until([] { return false; }, spell);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto web1 = cpu_seconds(web);
  auto display1 = cpu_seconds(display);
  if (!web0 || !web1 || !display0 || !display1)
    return std::nullopt;
  return Figures{(*web1 - *web0) / wall, (*display1 - *display0) / wall};
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds spell{argc > 1 ? std::atoi(argv[1]) : 30};
  qt::XServer server(1920, 1080);
  setenv("DISPLAY", server.display().c_str(), 1);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  auto ctx = quarvel::context::app_context(quarvel::context::embedded_page_files());
  if (!ctx) {
    std::fprintf(stderr, "no page\n");
    return 1;
  }
  auto context = std::make_unique<quarvel::context::AppContext>(std::move(*ctx));
  auto shell = qs::GtkShell::make(*context, {});
  // The game page: signed in, online, the current release installed, nothing to update.
  json snapshot = read_json(QUARVEL_SHELL_DATA "/state_install.json");
  snapshot["installed"] = {{"channel", "playtest"}, {"version", "2026.1209.1"}};
  snapshot["plan"] = {{"bytes", 0}, {"files", 0}, {"kind", "none"}, {"totalFiles", 3117}};
  shell->set_dispatcher([&snapshot](std::string_view name, quarvel::startup::PageArgs,
                                    quarvel::startup::CommandDone done) {
    done(name == "get_state" ? snapshot.dump() : "null");
  });
  if (!shell->create_main_window(1280, 760)) {
    std::fprintf(stderr, "no window\n");
    return 1;
  }
  WebKitWebView* view = main_web_view();
  auto ready = [&] {
    auto s = page_run(view, "return document.getElementById('app').dataset.state || '';");
    return s && *s == "ready";
  };
  bool shown = false;
  for (int i = 0; i < 120 && !shown; ++i) {
    (void)run_loop_until([] { return false; }, 500ms);
    shown = ready();
  }
  auto web = child_named("WebKitWebProces");
  auto display = child_named("Xvfb");
  if (!shown || !web || !display) {
    std::fprintf(stderr, "the game page did not show (or no web process / X server found)\n");
    return 1;
  }
  // The game page, then the sign-in page with the service offline (the page a player who cannot
  // reach the service leaves open).
  // The page's later refreshes read the same snapshot, so the scene stays.
  struct Scene {
    const char* name;
    const char* script;
    std::function<void(json&)> patch;
  };
  const Scene scenes[] = {
      {"idle game page", "", [](json&) {}},
      {"idle sign-in page, service offline",
       "S.account = null; S.server = {online: false, pingMs: 0}; ",
       [](json& s) {
         s["account"] = nullptr;
         s["server"] = {{"online", false}, {"pingMs", 0}};
       }},
  };
  for (const Scene& scene : scenes) {
    scene.patch(snapshot);
    std::printf("%s, %lld s each, share of one core (processor time / wall time):\n", scene.name,
                static_cast<long long>(spell.count()));
    for (const bool motion : {true, false}) {
      auto f = idle_spell(view, snapshot, scene.script, motion, *web, *display, spell);
      if (!f) {
        std::fprintf(stderr, "the measure failed\n");
        return 1;
      }
      std::printf("  motion %s: web process %.3f, X server %.3f\n", motion ? "on " : "off", f->web,
                  f->display);
    }
  }
  return 0;
}
