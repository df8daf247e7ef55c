// A player's whole session, end to end: the shipped program with its own page under a private X
// server, against the local service in its play mode with two releases of the stand-in game. The
// test clicks the page's own controls (through the driven program's channel) and checks, after
// every step, what the page shows (its data-state, and a screenshot kept in the build folder) and
// what is on disk (the install folder against the release, settings.json, session.json, the log).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/shell/page_driver.hpp"
#include "tests/shell/x_display.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Generous: a loaded two-core machine starts WebKit slowly, and the sanitizer build is slower yet.
constexpr auto start_limit = 120s;
constexpr auto step_limit = 120s;
constexpr auto install_limit = 300s;
constexpr auto exit_limit = 60s;
// Past the launcher's own minute between two looks at the service.
constexpr auto remote_limit = 180s;

constexpr const char* player_name = "Walker7";
constexpr const char* player_password = "long-enough-pass-1";
// The game's own options: its report and log away from the install folder, a short run.
constexpr const char* play_run = "--run-ms=3000";
// The release's size: at the 1 MB/s limit set through the settings page, the install lasts long
// enough to be paused, resumed and killed halfway.
constexpr std::size_t big_file_bytes = 12 * 1024 * 1024;

// ---- releases -----------------------------------------------------------------------------------

// Bytes that do not compress (the packer's chunks then keep their size on the wire).
std::string noise(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  return out;
}

// The files of release input folder (relative path to bytes), read back.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) {
      out[fs::relative(e.path(), root).generic_string()] = read_text(e.path());
    }
  }
  return out;
}

// One version of the stand-in game's release folder. Version two changes the big file, adds a
// file and drops one, so the update has each kind of work.
void make_input(const fs::path& input, int version) {
  fs::create_directories(input / "data");
  fs::copy_file(QUARVEL_STAND_IN_GAME, input / "quarvel", fs::copy_options::overwrite_existing);
  write_text(input / "data" / "world.pak",
             noise(big_file_bytes, static_cast<std::uint64_t>(version)));
  write_text(input / "data" / "small.txt", "the same in every version\n");
  if (version == 1) {
    write_text(input / "data" / "only-one.txt", "dropped by version two\n");
  } else {
    write_text(input / "data" / "new-in-two.txt", "added by version two\n");
  }
}

// Chunks of 1 MiB: the big file is a dozen chunks, so a run killed halfway has whole chunks of it
// on disk for the next run, whatever the timing of the kill.
constexpr const char* release_chunk_bytes = "1048576";

void pack(const fs::path& input, const fs::path& output, const std::string& version,
          const fs::path& log) {
  Child packer(
      {QUARVEL_PACK, "--input", input.string(), "--output", output.string(), "--version", version,
       "--exe", "quarvel", "--channel", "playtest", "--chunk-size", release_chunk_bytes},
      {"PATH=/usr/bin:/bin"}, log);
  auto code = packer.wait(300s);
  if (code != 0) {
    throw std::runtime_error("quarvel-pack " + version + " failed: " + packer.output());
  }
}

// ---- the world of one test ----------------------------------------------------------------------

struct World {
  TempFolder folder;
  fs::path config = folder / "config";
  fs::path data_dir = config / "quarvel-launcher";
  fs::path install = folder / "games" / "QUARVEL";
  // The channel's own folder below the chosen one: the packer's channel.
  fs::path game_dir = install / "playtest";
  fs::path state = folder / "service";
  fs::path releases = folder / "releases";
  fs::path game_report = folder / "game-report.json";
  std::map<std::string, std::string> v1, v2;  // the releases as the player should get them
  std::unique_ptr<Child> service;
  json ports;

  World() {
    fs::create_directories(state / "reports");
    fs::create_directories(install.parent_path());
    for (int v = 1; v <= 2; ++v) {
      const std::string version = v == 1 ? "1.0.0" : "2.0.0";
      const fs::path input = releases / ("input-" + version);
      make_input(input, v);
      pack(input, releases / version, version, folder / ("pack-" + version + ".txt"));
      (v == 1 ? v1 : v2) = tree(input);
    }
    control("1.0.0");
    const fs::path port_file = folder / "ports.json";
    service = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3",
                                 QUARVEL_SERVICE,
                                 "--play",
                                 "--state",
                                 state.string(),
                                 "--release",
                                 "1.0.0=" + (releases / "1.0.0").string(),
                                 "--release",
                                 "2.0.0=" + (releases / "2.0.0").string(),
                                 "--cert",
                                 std::string(QUARVEL_SERVICE_CERTS) + "/service.pem",
                                 "--key",
                                 std::string(QUARVEL_SERVICE_CERTS) + "/service.key",
                                 "--listen",
                                 "api=127.0.0.3:0",
                                 "--listen",
                                 "relay=127.0.0.2:0",
                                 "--listen",
                                 "origin=127.0.0.3:0",
                                 "--listen",
                                 "mirror=127.0.0.2:0",
                                 "--port-file",
                                 port_file.string(),
                                 "--request-log",
                                 (folder / "requests.log").string()},
        std::vector<std::string>{"PATH=/usr/bin:/bin"}, folder / "service.txt");
    for (int i = 0; i < 240 && ports.is_null(); ++i) {
      ports = json::parse(read_text(port_file), nullptr, false);
      if (ports.is_discarded() || !ports.contains("mirror")) {
        ports = nullptr;
        if (service->wait(250ms).has_value()) {
          break;
        }
      }
    }
    if (ports.is_null()) {
      throw std::runtime_error("the play service did not start: " + service->output());
    }
  }

  // The service's control file, written whole and renamed over the old one.
  void control(const std::string& current) {
    const json c{{"current", current},
                 {"maintenance", false},
                 {"launcher_update", false},
                 {"fail", nullptr}};
    write_text(state / "control.json.tmp", c.dump());
    fs::rename(state / "control.json.tmp", state / "control.json");
  }

  std::string port(const char* name) const { return std::to_string(ports.at(name).get<int>()); }

  std::vector<std::string> launcher_env(const std::string& display, const fs::path& socket,
                                        const std::string& game_args) const {
    return {"HOME=" + folder.path().string(),
            "XDG_CONFIG_HOME=" + config.string(),
            "XDG_DATA_HOME=" + (folder / "data").string(),
            "XDG_CACHE_HOME=" + (folder / "cache").string(),
            "XDG_RUNTIME_DIR=" + folder.path().string(),
            "DISPLAY=" + display,
            "PATH=/usr/bin:/bin",
            "NO_PROXY=127.0.0.0/8,localhost",
            "GTK_USE_PORTAL=0",
            "QUARVEL_NO_SELF_UPDATE=1",
            "QUARVEL_API=https://127.0.0.3:" + port("api"),
            "QUARVEL_RELAY_API=https://127.0.0.2:" + port("relay"),
            "QUARVEL_RELAY_HOST=127.0.0.2",
            "QUARVEL_CDN=https://127.0.0.2:" + port("mirror") +
                "/quarvel,https://127.0.0.3:" + port("origin") + "/quarvel",
            "QUARVEL_GAME_ARGS=-- --report=" + game_report.string() + " " + game_args,
            "QUARVEL_DRIVER_SOCKET=" + socket.string(),
            "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"};
  }

  json settings() const {
    return json::parse(read_text(data_dir / "settings.json"), nullptr, false);
  }
  std::string log() const { return read_text(data_dir / "launcher.log"); }
  std::vector<fs::path> reports() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(state / "reports")) {
      out.push_back(e.path());
    }
    return out;
  }
};

// The launcher of one run: the driven program and its channel.
struct LauncherRun {
  fs::path socket;
  std::unique_ptr<Child> program;
  std::unique_ptr<PageDriver> page;

  LauncherRun(const World& w, const XServer& x, const std::string& name,
              const std::string& game_args) {
    socket = w.folder / (name + ".sock");
    program = std::make_unique<Child>(std::vector<std::string>{QUARVEL_LAUNCHER_DRIVEN},
                                      w.launcher_env(x.display(), socket, game_args),
                                      w.folder / (name + ".txt"));
    page = std::make_unique<PageDriver>(socket, start_limit);
  }
};

// ---- what the player does -----------------------------------------------------------------------

// Clicks the element the player would click once it is there and enabled.
bool click(PageDriver& page, const std::string& selector) {
  return page.wait_until("const e = document.querySelector(" + json(selector).dump() +
                             "); if (!e || e.disabled || e.offsetParent === null) return false;"
                             " e.click(); return true;",
                         step_limit);
}

// Types text into an input as the player would (the page listens to input and blur).
bool type(PageDriver& page, const std::string& id, const std::string& text) {
  return page.wait_until("const e = document.getElementById(" + json(id).dump() +
                             "); if (!e) return false; e.focus(); e.value = " + json(text).dump() +
                             "; e.dispatchEvent(new Event('input')); e.blur(); return true;",
                         step_limit);
}

void settings_option(PageDriver& page, const std::string& key) {
  ASSERT_TRUE(click(page, "#tabs button[data-tab='settings']"));
  ASSERT_TRUE(click(page, "#rows button[data-k='" + key + "']")) << key;
  ASSERT_TRUE(page.wait_until("const e = document.querySelector(\"#rows button[data-k='" + key +
                                  "']\"); return !!e && e.getAttribute('aria-pressed') === 'true';",
                              step_limit))
      << key;
}

// The step's picture for the artefacts; the state it shows is checked by the caller.
void picture(PageDriver& page, const XServer& x, const std::string& name) {
  // Two frames painted and the stage's transitions run out; nothing is asserted on time.
  (void)page.run(
      "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
      " return true;");
  std::this_thread::sleep_for(1500ms);
  screenshot(x.display(), "session-" + name);
}

// Every file of the release is in the install folder with the same bytes, and gone are the files
// the release does not have (the launcher's own records aside, which live in the data folder).
void expect_installed(const fs::path& install, const std::map<std::string, std::string>& release) {
  const auto got = tree(install);
  for (const auto& [path, bytes] : release) {
    auto at = got.find(path);
    ASSERT_NE(at, got.end()) << path << " missing";
    EXPECT_TRUE(at->second == bytes) << path << " differs";
  }
  for (const auto& [path, bytes] : got) {
    EXPECT_TRUE(release.contains(path) || path.starts_with("."))
        << path << " is not in the release";
  }
}

std::string diagnostics(const World& w, const LauncherRun& r) {
  return "\n--- launcher output:\n" + r.program->output() + "\n--- log:\n" + w.log() +
         "\n--- service:\n" + w.service->output();
}

// The task the page shows, for a wait that ends without its state.
std::string shown_task(PageDriver& page) {
  return " task " + page.run("return JSON.stringify(task);").dump();
}

// Registers the player from the login page; the page then shows the install offer.
void register_player(PageDriver& page) {
  ASSERT_TRUE(click(page, "#tabs button[data-tab='register']"));
  ASSERT_TRUE(type(page, "name", player_name));
  ASSERT_TRUE(type(page, "pass", player_password));
  ASSERT_TRUE(type(page, "pass2", player_password));
  ASSERT_TRUE(click(page, "#accept-legal"));
}

// The install folder, chosen in the real folder picker from the install offer's folder box.
void choose_folder(PageDriver& page, const fs::path& folder) {
  fs::create_directories(folder);
  ASSERT_TRUE(click(page, "#left .box button.plate"));
  ASSERT_TRUE(page.pick(folder, step_limit));
  ASSERT_TRUE(page.wait_until(
      "return !!S.settings && S.settings.installDir === " + json(folder.string()).dump() + ";",
      step_limit));
}

// The page's close button; the program may end before its answer comes, so only its end counts.
std::optional<int> close_from_page(PageDriver& page, Child& program) {
  (void)click(page, "#win-close");
  return program.wait(exit_limit);
}

// ---- the session --------------------------------------------------------------------------------

TEST(LauncherSession, APlayerSessionThroughTheRealPage) {
  World w;
  XServer x(1920, 1080);
  auto r = std::make_unique<LauncherRun>(w, x, "first", play_run);
  PageDriver& page = *r->page;

  // Registration, with the page's own form and marks.
  ASSERT_TRUE(page.wait_for_state("login", start_limit)) << page.state() << diagnostics(w, *r);
  picture(page, x, "01-login");
  register_player(page);
  picture(page, x, "02-register-filled");
  ASSERT_TRUE(click(page, "#go"));
  ASSERT_TRUE(page.wait_for_state("install", step_limit)) << page.state() << diagnostics(w, *r);
  EXPECT_EQ(page.run("return document.getElementById('who-name').textContent;"), player_name);
  picture(page, x, "03-registered");

  // Signed out from the account menu, then signed in with the same account.
  ASSERT_TRUE(click(page, "#who"));
  ASSERT_TRUE(click(page, "#who-logout"));
  ASSERT_TRUE(page.wait_for_state("login", step_limit)) << page.state();
  EXPECT_FALSE(fs::exists(w.data_dir / "session.json"));
  ASSERT_TRUE(type(page, "name", player_name));
  ASSERT_TRUE(type(page, "pass", player_password));
  ASSERT_TRUE(click(page, "#go"));
  ASSERT_TRUE(page.wait_for_state("install", step_limit)) << page.state() << diagnostics(w, *r);
  picture(page, x, "04-signed-in");
  const std::string session_text = read_text(w.data_dir / "session.json");
  const json session = json::parse(session_text, nullptr, false);
  ASSERT_TRUE(session.is_object() && session.contains("token")) << session_text;
  EXPECT_EQ(session["name"], player_name);
  EXPECT_TRUE(session["playerId"].is_number_integer()) << session_text;
  EXPECT_TRUE(session_text.starts_with("{\"token\":")) << "compact, token first: " << session_text;
  EXPECT_EQ(session_text.find_first_of(" \n"), std::string::npos) << session_text;
  EXPECT_EQ(w.settings().value("remember", false), true);
  const std::string token = session["token"].get<std::string>();
  ASSERT_FALSE(token.empty());
  struct stat info {};
  ASSERT_EQ(stat((w.data_dir / "session.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "the remembered session is the owner's only";

  // The settings the rest needs, through the settings page: a download limit so the install can be
  // paused, crash reports on, the launcher kept open while the game runs.
  settings_option(page, "limit6");
  settings_option(page, "crash0");
  settings_option(page, "after1");
  ASSERT_TRUE(click(page, "#tabs button[data-tab='game']"));
  const json chosen = w.settings();
  EXPECT_EQ(chosen.value("limitMBps", -1), 1) << chosen;
  EXPECT_EQ(chosen.value("crashReports", false), true) << chosen;
  EXPECT_EQ(chosen.value("autoCloseOnLaunch", true), false) << chosen;

  // The install folder, chosen in the folder picker.
  choose_folder(page, w.install);
  picture(page, x, "05-folder-chosen");
  EXPECT_EQ(w.settings().value("installDir", ""), w.install.string());

  // Install, pause, resume, finish.
  ASSERT_TRUE(click(page, "#go"));
  ASSERT_TRUE(page.wait_until("return !!task && task.kind === 'download' && task.doneBytes > 0;",
                              step_limit))
      << page.state() << diagnostics(w, *r);
  EXPECT_EQ(page.state(), "downloading");
  ASSERT_TRUE(click(page, "#go"));
  ASSERT_TRUE(page.wait_for_state("paused", step_limit)) << page.state();
  picture(page, x, "07-paused");  // the picture of the download itself comes after the resume
  const double paused_at = page.run("return task.doneBytes;").get<double>();
  ASSERT_TRUE(click(page, "#go"));
  // Resumed for real: the engine's own progress moves on past where it stopped.
  ASSERT_TRUE(
      page.wait_until("const s = document.getElementById('app').dataset.state;"
                      " return s === 'ready' || (s === 'downloading' && task.doneBytes > " +
                          std::to_string(paused_at) + ");",
                      install_limit))
      << page.state() << shown_task(page) << diagnostics(w, *r);
  picture(page, x, "06-downloading");
  ASSERT_TRUE(page.wait_for_state("ready", install_limit))
      << page.state() << shown_task(page) << diagnostics(w, *r);
  picture(page, x, "08-installed");
  expect_installed(w.game_dir, w.v1);

  // Version two is offered: update.
  w.control("2.0.0");
  // The launcher looks again by itself (once a minute): the offer comes without a restart.
  ASSERT_TRUE(page.wait_for_state("update", remote_limit)) << page.state() << diagnostics(w, *r);
  picture(page, x, "09-update-offered");
  ASSERT_TRUE(click(page, "#go"));
  ASSERT_TRUE(page.wait_for_state("ready", install_limit)) << page.state() << diagnostics(w, *r);
  picture(page, x, "10-updated");
  expect_installed(w.game_dir, w.v2);
  EXPECT_FALSE(fs::exists(w.game_dir / "data" / "only-one.txt"));

  // A damaged file: the file check from the settings page mends it.
  {
    std::fstream f(w.game_dir / "data" / "world.pak",
                   std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1000);
    f.write("damaged", 7);
  }
  ASSERT_TRUE(click(page, "#tabs button[data-tab='settings']"));
  ASSERT_TRUE(click(page, "#rows button[data-k='filesdo']"));
  ASSERT_TRUE(page.wait_for_state("checked", install_limit)) << page.state() << diagnostics(w, *r);
  picture(page, x, "11-repaired");
  expect_installed(w.game_dir, w.v2);

  // Play: the stand-in game gets its launch code, writes its report and ends.
  ASSERT_TRUE(click(page, "#go"));
  ASSERT_TRUE(
      page.wait_until("return S.running === true ||"
                      " document.getElementById('app').dataset.state === 'running';",
                      step_limit))
      << page.state() << diagnostics(w, *r);
  picture(page, x, "12-running");
  ASSERT_TRUE(page.wait_until("return S.running !== true && !S.launching;", step_limit));
  const json game = json::parse(read_text(w.game_report), nullptr, false);
  ASSERT_TRUE(game.is_object()) << diagnostics(w, *r);
  EXPECT_EQ(game.value("cwd", ""), w.game_dir.string());
  EXPECT_GT(game["env"]["QUARVEL_LAUNCH_CODE"].value("length", 0), 0) << game["env"];
  EXPECT_EQ(game["env"].value("QUARVEL_API", ""), "https://127.0.0.3:" + w.port("api"));
  picture(page, x, "13-game-ended");

  EXPECT_EQ(w.log().find(token), std::string::npos) << "the token reached the log";
  EXPECT_EQ(w.log().find(player_password), std::string::npos) << "the password reached the log";

  // Closed from the page's close button, then started again with a game that crashes. The game's
  // log is now a link to a key of the player's: the crash report, which goes out with no click,
  // must leave it out.
  EXPECT_EQ(close_from_page(page, *r->program), 0) << diagnostics(w, *r);
  r.reset();
  const fs::path key = w.folder / ".ssh" / "id_ed25519";
  const std::string key_text = "-----BEGIN KEY-----\nc2Vzc2lvbi10ZXN0LWtleQ\n-----END KEY-----\n";
  fs::create_directories(key.parent_path());
  write_text(key, key_text);
  const fs::path game_log = w.folder / "data" / "godot" / "app_userdata" / "QUARVEL" / "logs";
  fs::create_directories(game_log);
  fs::create_symlink(key, game_log / "godot.log");
  r = std::make_unique<LauncherRun>(w, x, "second", std::string(play_run) + " --crash");
  PageDriver& again = *r->page;
  ASSERT_TRUE(again.wait_for_state("ready", start_limit)) << again.state() << diagnostics(w, *r);
  picture(again, x, "14-remembered");
  ASSERT_TRUE(click(again, "#go"));
  bool reported = false;
  for (int i = 0; i < 480 && !reported; ++i) {
    reported = !w.reports().empty();
    if (!reported) {
      std::this_thread::sleep_for(250ms);
    }
  }
  EXPECT_TRUE(reported) << "no crash report reached the service" << diagnostics(w, *r);
  for (const fs::path& sent : w.reports()) {
    const std::string body = read_text(sent);
    EXPECT_EQ(body.find("c2Vzc2lvbi10ZXN0LWtleQ"), std::string::npos) << "the key went out";
    EXPECT_EQ(body.find("BEGIN KEY"), std::string::npos) << body.substr(0, 2000);
    const json document = json::parse(body, nullptr, false);
    ASSERT_TRUE(document.is_object()) << sent;
    ASSERT_EQ(document["files"].size(), 1u) << "the linked game log is absent";
    EXPECT_EQ(document["files"][0]["name"], "launcher.log");
  }
  EXPECT_EQ(read_text(key), key_text) << "the key is unchanged";
  EXPECT_TRUE(fs::is_symlink(game_log / "godot.log"));
  ASSERT_TRUE(again.wait_for_state("problem", step_limit)) << again.state();
  EXPECT_EQ(again.run("return problem;"), "crashed");
  picture(again, x, "15-crashed");

  // Signed out, then closed.
  ASSERT_TRUE(click(again, "#who"));
  ASSERT_TRUE(click(again, "#who-logout"));
  ASSERT_TRUE(again.wait_for_state("login", step_limit)) << again.state();
  EXPECT_FALSE(fs::exists(w.data_dir / "session.json"));
  picture(again, x, "16-signed-out");
  EXPECT_EQ(close_from_page(again, *r->program), 0) << diagnostics(w, *r);
  EXPECT_EQ(w.log().find(token), std::string::npos) << "the token reached the log";
}

// Bytes the install has put on disk in its staging area so far (the files being assembled and the
// whole staged chunks; a chunk still being received is not kept): what a killed run leaves for the
// next one to resume from.
std::uintmax_t staged_bytes(const fs::path& game_dir) {
  std::uintmax_t total = 0;
  std::error_code ec;
  const fs::path staging = game_dir / ".pmh" / "staging";
  for (fs::recursive_directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    const bool receiving =
        it->path().parent_path().filename() == "chunks" && it->path().extension() == ".part";
    if (it->is_regular_file(ec) && !receiving) {
      total += it->file_size(ec);
    }
  }
  return total;
}

// SIGKILL in the middle of an install: the next start offers the install again, the page resumes
// it from what was already fetched, and the folder ends byte-identical to the release.
TEST(LauncherSession, AnInstallKilledHalfwayResumesFromThePage) {
  World w;
  XServer x(1920, 1080);
  auto r = std::make_unique<LauncherRun>(w, x, "killed", play_run);
  ASSERT_TRUE(r->page->wait_for_state("login", start_limit)) << diagnostics(w, *r);
  register_player(*r->page);
  ASSERT_TRUE(click(*r->page, "#go"));
  ASSERT_TRUE(r->page->wait_for_state("install", step_limit)) << diagnostics(w, *r);
  settings_option(*r->page, "limit6");
  ASSERT_TRUE(click(*r->page, "#tabs button[data-tab='game']"));
  choose_folder(*r->page, w.install);
  ASSERT_TRUE(click(*r->page, "#go"));
  // Well into the big file, far from its end.
  ASSERT_TRUE(r->page->wait_until(
      "return !!task && task.kind === 'download' && task.doneBytes > 2 * 1024 * 1024;",
      install_limit))
      << r->page->state() << diagnostics(w, *r);
  // Fetched is not yet written: on a loaded machine the received bytes can still be on their way
  // to the disk. The kill comes once some of them are there (bounded: 60 s).
  for (int i = 0; i < 240 && staged_bytes(w.game_dir) < 1024 * 1024; ++i) {
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_GE(staged_bytes(w.game_dir), 1024u * 1024u) << "nothing of the install reached the disk";
  const double first_total = r->page->run("return task.totalBytes;").get<double>();
  const std::vector<pid_t> helpers = children_of(r->program->pid());
  r->program->kill_now();
  EXPECT_TRUE(wait_gone(helpers, 60s)) << "a WebKit process outlived the killed program";
  r.reset();

  r = std::make_unique<LauncherRun>(w, x, "resumed", play_run);
  PageDriver& page = *r->page;
  ASSERT_TRUE(
      page.wait_until("const s = document.getElementById('app').dataset.state;"
                      " return s === 'install' || s === 'update';",
                      start_limit))
      << page.state() << diagnostics(w, *r);
  picture(page, x, "kill-02-offered-again");
  ASSERT_TRUE(click(page, "#go"));
  // The download counts only what is left to fetch: what the killed run put on disk is not
  // fetched again.
  ASSERT_TRUE(page.wait_until("return !!task && task.kind === 'download' && task.totalBytes > 0;",
                              step_limit))
      << page.state() << diagnostics(w, *r);
  const double resumed_total = page.run("return task.totalBytes;").get<double>();
  EXPECT_LT(resumed_total, first_total) << "the install started again from nothing";
  ASSERT_TRUE(page.wait_for_state("ready", install_limit)) << page.state() << diagnostics(w, *r);
  picture(page, x, "kill-03-installed");
  expect_installed(w.game_dir, w.v1);
  EXPECT_EQ(close_from_page(page, *r->program), 0) << diagnostics(w, *r);
}

}  // namespace
}  // namespace quarvel::testing
