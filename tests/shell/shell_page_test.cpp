// The program's own embedded page in the GTK shell's window on a private X server, under the
// policy the program serves and answered by a scripted dispatcher: no policy violation and no
// script error, painted without composited layers, the first state read, the state it draws, the
// page font's Cyrillic faces and the backdrop's city picture, a pushed event and the next state
// read; a screenshot is kept. Then the same page in a shell built without its bridge: the fatal
// notice, no command, never the demo.
//
// A watcher script of the test's own (never part of the program) runs at document start, after
// the bridge, and reports to a message handler that only this test registers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "shell/compat.hpp"
#include "shell/gtk_shell.hpp"
#include "tests/shell/counting_listener.hpp"
#include "tests/shell/main_loop.hpp"
#include "tests/shell/x_display.hpp"

namespace quarvel::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quarvel::testing::CountingListener;

// Generous: WebKit starts slowly on a loaded machine.
constexpr auto page_limit = 120s;

// A window with at least this many colours shows the page, not only its ground.
constexpr int painted_colours = 200;

constexpr const char* watch_name = "quarvelWatch";

// Reports, as JSON texts: its own start (was any page script there before it?), every policy
// violation, every script error and unhandled rejection, every data-state the page sets, a call
// of the demo core's factory, and the window's load.
constexpr const char* watcher_script = R"js((() => {
  'use strict';
  const handler = window.webkit.messageHandlers.quarvelWatch;
  const post = (m) => { handler.postMessage(JSON.stringify(m)).catch(() => {}); };
  post({ kind: 'start', scripts: document.scripts.length, ready: document.readyState,
         bridge: typeof window.quarvelShell === 'object',
         handler: !!window.webkit.messageHandlers.quarvel });
  document.addEventListener('securitypolicyviolation', (e) => post({ kind: 'violation',
    directive: e.violatedDirective, blocked: e.blockedURI, source: e.sourceFile,
    line: e.lineNumber, sample: e.sample }), true);
  window.addEventListener('error', (e) => post({ kind: 'error', message: String(e.message),
    source: String(e.filename), line: e.lineno }));
  window.addEventListener('unhandledrejection', (e) => post({ kind: 'rejection',
    reason: String(e.reason && e.reason.stack || e.reason) }));
  new MutationObserver((list) => {
    for (const r of list) {
      if (r.target.id === 'app') post({ kind: 'state', value: r.target.getAttribute('data-state') });
    }
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ['data-state'] });
  let made;
  Object.defineProperty(window, 'demoCore', { configurable: true, get: () => made,
    set: (f) => { made = function () { post({ kind: 'demo' }); return f.apply(this, arguments); }; } });
  window.addEventListener('load', () => post({ kind: 'loaded' }));
})();)js";

// What the page shows, read once it is up: the faces of the page font, the city picture of the
// backdrop (decoded again from the address the style gives), the state column and the notice.
constexpr const char* facts_script = R"js(
  await document.fonts.ready;
  const faces = [];
  document.fonts.forEach((f) => faces.push({ family: f.family.replace(/"/g, ''), style: f.style,
    range: f.unicodeRange, status: f.status }));
  const app = document.getElementById('app');
  const style = getComputedStyle(document.getElementById('city')).backgroundImage;
  const m = /url\("?([^")]+)"?\)/.exec(style);
  let cityWidth = 0;
  if (m) {
    const img = new Image();
    img.src = m[1];
    await img.decode().catch(() => {});
    cityWidth = img.naturalWidth;
  }
  const bar = app.querySelector('#left .prog-bar');
  const pct = app.querySelector('#left .pct');
  return JSON.stringify({
    state: app.dataset.state, theme: app.dataset.theme || null, city: m ? m[1] : style, cityWidth,
    faces, left: document.getElementById('left').childElementCount,
    progress: bar ? bar.getAttribute('aria-valuenow') : null, pct: pct ? pct.textContent : null,
    note: document.getElementById('note').classList.contains('on')
      ? document.getElementById('note-text').textContent : null,
  });
)js";

// What the served policy refuses the page: it reads the header it was served with, then submits a
// form to another origin on loopback and one to its own origin (either would leave the page), sets
// a base address elsewhere and embeds objects (a page of its own, a picture, a plug-in) and an
// embed; then it waits, bounded, for the refusals to be told. The watcher reports each violation;
// this returns what stayed. (Framing is not tried: WebKitGTK checks frame-ancestors only on
// network loads, not on the app scheme's answers, so there the header's directive is the part the
// launcher controls; only the app's own pages ever load, and its bridge is in the top frame only.)
constexpr const char* refusals_script = R"js(
  const served = await fetch('index.html');
  const policy = served.headers.get('content-security-policy');
  const seen = [];
  document.addEventListener('securitypolicyviolation', (e) => seen.push(e.violatedDirective), true);
  const before = location.href;
  for (const action of [`http://127.0.0.1:${port}/steal`, 'index.html?sent=1']) {
    const form = document.createElement('form');
    form.method = 'post';
    form.action = action;
    const field = document.createElement('input');
    field.name = 'password';
    field.value = 'typed';
    form.append(field);
    document.body.append(form);
    form.submit();
  }
  const base = document.createElement('base');
  base.href = `http://127.0.0.1:${port}/`;
  document.head.append(base);
  const objects = [];
  for (const [data, type] of [['index.html', 'text/html'], ['art/logo.svg', 'image/svg+xml'],
                              ['x.swf', 'application/x-shockwave-flash']]) {
    const object = document.createElement('object');
    object.data = data;
    object.type = type;
    object.width = 2;
    object.height = 2;
    document.body.append(object);
    objects.push(object);
  }
  const embed = document.createElement('embed');
  embed.src = 'index.html';
  embed.type = 'text/html';
  document.body.append(embed);
  const wanted = ['form-action', 'base-uri', 'object-src'];
  for (let i = 0; i < 100 && !wanted.every((d) => seen.includes(d)); ++i) {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  await new Promise((resolve) => setTimeout(resolve, 2000));
  return JSON.stringify({ policy, seen, before, after: location.href, baseURI: document.baseURI,
    objects: objects.map((o) => !!o.contentDocument), state: document.getElementById('app').dataset.state });
)js";

json read_json(const std::string& path) {
  std::ifstream in(path);
  return json::parse(in);
}

// Runs the main loop until done() holds, at most limit; false when the limit ended it.
[[nodiscard]] bool run_until(const std::function<bool()>& done,
                             std::chrono::seconds limit = page_limit) {
  return testing::run_loop_until(done, limit);
}

WebKitWebView* main_view() {
  return testing::main_web_view();
}

// The watcher's reports, in their order.
class PageWatch {
 public:
  // Called right after the window is made: the page's first answer needs the loop, so the
  // watcher is in place before the document starts (its "start" report says so).
  void attach(WebKitWebView* view) {
    content_ =
        WEBKIT_USER_CONTENT_MANAGER(g_object_ref(webkit_web_view_get_user_content_manager(view)));
    const char* allow[] = {"quarvel://*/*", nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(watcher_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
    std::string signal = std::string("script-message-with-reply-received::") + watch_name;
    g_signal_connect(content_, signal.c_str(), G_CALLBACK(on_message), this);
    ASSERT_TRUE(webkit_user_content_manager_register_script_message_handler_with_reply(
        content_, watch_name, nullptr));
  }
  ~PageWatch() {
    if (content_ != nullptr) {
      g_signal_handlers_disconnect_by_data(content_, this);
      g_object_unref(content_);
    }
  }

  std::vector<json> of(std::string_view kind) const {
    std::vector<json> out;
    for (const auto& m : reports_) {
      if (m.value("kind", "") == kind) {
        out.push_back(m);
      }
    }
    return out;
  }
  bool has(std::string_view kind) const { return !of(kind).empty(); }
  // The data-state values in the order the page set them.
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& m : of("state")) {
      out.push_back(m.value("value", ""));
    }
    return out;
  }
  std::string dump() const { return json(reports_).dump(1); }

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self) {
    char* text = jsc_value_to_string(value);
    static_cast<PageWatch*>(self)->reports_.push_back(json::parse(text, nullptr, false));
    g_free(text);
    JSCValue* none = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, none);
    g_object_unref(none);
    return TRUE;
  }

  WebKitUserContentManager* content_ = nullptr;
  std::vector<json> reports_;
};

// Runs script (an async function body; arguments are its named parameters) in the page; none when
// it failed or did not end in time.
std::optional<json> page_run(WebKitWebView* view, const char* script, GVariant* arguments) {
  struct Out {
    bool done = false;
    std::string text, error;
  };
  auto out = std::make_shared<Out>();
  webkit_web_view_call_async_javascript_function(
      view, script, -1, arguments, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Out>> held(static_cast<std::shared_ptr<Out>*>(data));
        Out& o = **held;
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
        if (v != nullptr) {
          char* t = jsc_value_to_string(v);
          o.text = t;
          g_free(t);
          g_object_unref(v);
        } else {
          o.error = error != nullptr ? error->message : "no value";
          g_clear_error(&error);
        }
        o.done = true;
      },
      new std::shared_ptr<Out>(out));
  if (!run_until([&] { return out->done; }) || out->text.empty()) {
    ADD_FAILURE() << "the page script: " << (out->done ? out->error : "no answer in time");
    return std::nullopt;
  }
  return json::parse(out->text);
}

// The facts of what the page shows; none when the script failed.
std::optional<json> page_facts(WebKitWebView* view) {
  return page_run(view, facts_script, nullptr);
}

// How many colours the window shows in a screenshot (0 when it cannot be read).
int window_colours(const std::string& display, const std::filesystem::path& shot) {
  auto g = testing::window_geometry(display, "QUARVEL");
  if (!g) {
    return 0;
  }
  std::string crop = std::to_string(g->width) + "x" + std::to_string(g->height) + "+" +
                     std::to_string(g->x) + "+" + std::to_string(g->y);
  std::string n = testing::run_tool(
      {"convert", shot.string(), "-crop", crop, "-format", "%k", "info:"}, display);
  return std::atoi(n.c_str());
}

// A screenshot once the window shows the page's latest frame. The web view hands its frames to
// the window through this process's loop, so the screen lags while the test does not run it: the
// loop runs a second between tries, until two tries in a row show about as many colours (the
// page's ground alone is one colour, its first frame before the fonts a few hundred). Returns the
// colours of the last try.
int painted_screenshot(const std::string& display, const std::string& name) {
  constexpr int tries = 60;
  int before = -1;
  int colours = 0;
  for (int i = 0; i < tries; ++i) {
    (void)run_until([] { return false; }, 1s);
    colours = window_colours(display, testing::screenshot(display, name));
    if (colours >= painted_colours && std::abs(colours - before) * 20 <= colours) {
      break;
    }
    before = colours;
  }
  return colours;
}

struct Command {
  std::string name;
  json args;
};

class ShellPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testing::XServer(1920, 1080);
    setenv("DISPLAY", server_->display().c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  }
  // The X server stays until the process ends, whichever way: GTK keeps its connection open to
  // the end, and the kernel then ends the server (it is bound to this, the main, thread).

  // A shell around the program's own page files, policy and (unless without_bridge) bridge.
  void make_shell(bool without_bridge) {
    auto ctx = context::app_context(context::embedded_page_files());
    ASSERT_TRUE(ctx.has_value());
    context_ = std::make_unique<context::AppContext>(std::move(*ctx));
    if (without_bridge) {
      context_->bridge_script = {};
    }
    shell_ = GtkShell::make(*context_, {});
    snapshot_ = read_json(QUARVEL_SHELL_DATA "/state_install.json");
    // Every command is logged; get_state answers the snapshot (without its news once the page
    // holds this revision), any other command null.
    shell_->set_dispatcher(
        [this](std::string_view name, startup::PageArgs args, startup::CommandDone done) {
          json a = json::parse(args.text(), nullptr, false);
          commands_.push_back({std::string(name), a});
          if (name != "get_state") {
            done("null");
            return;
          }
          json reply = snapshot_;
          if (a.is_object() && a.value("newsRev", json()) == snapshot_["newsRev"]) {
            reply.erase("news");
          }
          done(reply.dump());
        });
  }

  void open_window() {
    ASSERT_TRUE(shell_->create_main_window(1280, 760));
    WebKitWebView* view = main_view();
    ASSERT_NE(view, nullptr);
    watch_.attach(view);
  }

  std::vector<Command> calls_of(std::string_view name) const {
    std::vector<Command> out;
    for (const auto& c : commands_) {
      if (c.name == name) {
        out.push_back(c);
      }
    }
    return out;
  }

  // Whatever the case, nothing was refused by the policy and no script failed, and the watcher
  // ran before the page's own scripts.
  void expect_clean_page() {
    ASSERT_TRUE(watch_.has("start")) << watch_.dump();
    json start = watch_.of("start").front();
    EXPECT_EQ(start["scripts"], 0) << "the watcher runs before any page script";
    EXPECT_EQ(start["ready"], "loading");
    EXPECT_TRUE(watch_.of("violation").empty()) << watch_.dump();
    EXPECT_TRUE(watch_.of("error").empty()) << watch_.dump();
    EXPECT_TRUE(watch_.of("rejection").empty()) << watch_.dump();
    EXPECT_FALSE(watch_.has("demo")) << "the demo core is made only outside the launcher";
  }

  static inline testing::XServer* server_ = nullptr;
  std::unique_ptr<context::AppContext> context_;
  std::shared_ptr<GtkShell> shell_;
  json snapshot_;
  std::vector<Command> commands_;
  PageWatch watch_;
};

TEST_F(ShellPageTest, TheRealPageDrawsTheScriptedStateUnderTheRealPolicyAndTakesAPushedEvent) {
  make_shell(false);
  open_window();
  ASSERT_TRUE(run_until([&] { return watch_.has("loaded") && !watch_.states().empty(); }))
      << "the page drew nothing in time\n"
      << watch_.dump();
  expect_clean_page();
  EXPECT_EQ(watch_.of("start").front()["bridge"], true);
  // Painted on the processor into one buffer: no composited layers that fall behind the page.
  EXPECT_EQ(
      webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(main_view())),
      WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  // The first read asks for the news (no revision held yet) and the page draws the snapshot's
  // state: signed in, online, nothing installed, so the install view.
  auto reads = calls_of("get_state");
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.front().args, (json{{"newsRev", nullptr}}));
  EXPECT_EQ(watch_.states().front(), "install") << watch_.dump();
  auto facts = page_facts(main_view());
  ASSERT_TRUE(facts.has_value());
  SCOPED_TRACE(facts->dump(1));
  EXPECT_EQ((*facts)["state"], "install");
  EXPECT_EQ((*facts)["theme"], "blue");

  // Both faces of the page font carry Cyrillic; the page waits for both, in Russian.
  int cyrillic = 0;
  for (const auto& f : (*facts)["faces"]) {
    if (f["family"] == "QX" &&
        f["range"].get<std::string>().find("U+400-45f") != std::string::npos) {
      ++cyrillic;
      EXPECT_EQ(f["status"], "loaded") << f.dump();
    }
  }
  EXPECT_EQ(cyrillic, 2) << "an upright and an italic Cyrillic face";
  EXPECT_EQ((*facts)["city"].get<std::string>().find("quarvel://app/art/city_blue.webp"), 0u);
  EXPECT_GT((*facts)["cityWidth"], 0) << "the city picture decodes";

  // A pushed event after the first read: the page shows the download it tells of.
  json progress{{"kind", "download"},   {"doneBytes", 3229815407}, {"totalBytes", 6871947674},
                {"speedBps", 25794969}, {"files", 1464},           {"totalFiles", 3117},
                {"paused", false}};
  shell_->push_event("progress", progress.dump());
  ASSERT_TRUE(run_until([&] { return watch_.states().back() == "downloading"; })) << watch_.dump();
  facts = page_facts(main_view());
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ((*facts)["progress"], "47");
  EXPECT_EQ((*facts)["pct"], "47%");

  // Pushed "remote": the page reads again, now with the revision it holds.
  shell_->push_event("remote", "null");
  ASSERT_TRUE(run_until([&] { return calls_of("get_state").size() > reads.size(); }));
  EXPECT_EQ(calls_of("get_state").back().args, (json{{"newsRev", 7}}));

  EXPECT_GE(painted_screenshot(server_->display(), "shell-page-downloading"), painted_colours)
      << "the window shows the page";
  expect_clean_page();
}

// The program's page under its served policy: once it stands clean, a form submit (elsewhere or
// to itself), a base address elsewhere and objects are each refused by the policy, the page stays
// where it was, and nothing reaches the other origin.
TEST_F(ShellPageTest, ThePolicyRefusesFormsBasesAndObjectsAndThePageStays) {
  CountingListener other_origin;
  make_shell(false);
  open_window();
  ASSERT_TRUE(run_until([&] { return watch_.has("loaded") && !watch_.states().empty(); }))
      << watch_.dump();
  expect_clean_page();
  const std::size_t calls = commands_.size();

  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "port", "i", static_cast<int>(other_origin.port()));
  auto tried = page_run(main_view(), refusals_script, g_variant_dict_end(&args));
  ASSERT_TRUE(tried.has_value());
  SCOPED_TRACE(tried->dump(1));

  const std::string policy = (*tried)["policy"];
  for (const char* directive :
       {"object-src 'none'", "base-uri 'none'", "form-action 'none'", "frame-ancestors 'none'"}) {
    EXPECT_NE(policy.find(directive), std::string::npos) << "the served header holds " << directive;
  }
  std::map<std::string, int> refused;
  for (const auto& v : watch_.of("violation"))
    ++refused[v.value("directive", "")];
  EXPECT_EQ(refused["form-action"], 2) << "both submits refused by the policy\n" << watch_.dump();
  EXPECT_EQ(refused["base-uri"], 1) << watch_.dump();
  EXPECT_EQ(refused["object-src"], 4) << "three objects and an embed\n" << watch_.dump();
  EXPECT_EQ((*tried)["objects"], json::array({false, false, false})) << "no object holds a page";
  EXPECT_EQ((*tried)["after"], (*tried)["before"]) << "the page did not leave";
  EXPECT_EQ((*tried)["baseURI"], (*tried)["before"]) << "the base address stays the document's";
  EXPECT_EQ((*tried)["state"], "install") << "the page still shows its state";
  EXPECT_EQ(watch_.of("start").size(), 1u) << "the document never loaded again";
  EXPECT_TRUE(watch_.of("error").empty()) << watch_.dump();
  for (std::size_t i = calls; i < commands_.size(); ++i)
    EXPECT_EQ(commands_[i].name, "get_state") << "no command from the refused attempts";
  EXPECT_EQ(other_origin.count(), 0) << "nothing reached the other origin";
}

TEST_F(ShellPageTest, WithoutItsBridgeThePageShowsTheFatalNoticeCallsNothingAndNeverTheDemo) {
  make_shell(true);
  open_window();
  ASSERT_TRUE(run_until([&] { return watch_.has("loaded"); })) << watch_.dump();
  auto facts = page_facts(main_view());
  ASSERT_TRUE(facts.has_value());
  SCOPED_TRACE(facts->dump(1));
  expect_clean_page();
  EXPECT_EQ(watch_.of("start").front()["bridge"], false);
  EXPECT_EQ((*facts)["note"], "Лаунчер не отвечает странице. Перезапусти лаунчер.");
  EXPECT_EQ((*facts)["state"], "start") << "nothing drawn";
  EXPECT_EQ((*facts)["left"], 0);
  EXPECT_TRUE(watch_.states().empty()) << watch_.dump();
  EXPECT_TRUE(commands_.empty()) << commands_.front().name;
  EXPECT_GE(painted_screenshot(server_->display(), "shell-page-no-bridge"), painted_colours)
      << "the window shows the page";
}

}  // namespace
}  // namespace quarvel::shell
