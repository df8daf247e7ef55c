// The demo core: answers the launcher's commands and sends its events from a sample state, so the
// page can be opened and looked at in a plain browser.
//
// The page makes it only when the shell's global object is absent. The part of the address after
// "#" picks a sample state ("#ready", "#download~still", "#settings~en"); the state is read from
// `location.hash` alone, so node runs this very file. Everything runs on the page's one thread:
// delays and the progress timer are the page's timers, and events reach every listener at once, in
// the order the listeners were added. All sample texts are test texts.
(function (root, make) {
  "use strict";
  const demoCore = make(root);
  root.demoCore = demoCore;
  if (typeof module === "object" && module && module.exports) module.exports = demoCore;
})(typeof window !== "undefined" ? window : globalThis, function (root) {
  "use strict";

  const GB = 1073741824;
  const MB = 1048576;
  const DAY = 86400000;
  const NEW_VERSION = "2026.1209.1";
  const OLD_VERSION = "2026.1203.2";
  const BUILD_SIZE = Math.round(6.4 * GB);
  const BUILD_FILES = 3117;
  const UPDATE_BYTES = 194 * MB;
  const UPDATE_FILES = 41;
  const TEST_PASSWORD = "tulipmoon";
  const TAKEN_NAME = "Рысь";
  const PLAY_MS = 2600;
  const SEND_REPORT_MS = 900;
  const SIGN_IN_DELAY_MS = 700;
  const CALL_DELAY_MS = 10;
  const TICK_MS = 150;
  const VERIFY_BASE_BPS = 900 * MB;
  const DOWNLOAD_BASE_BPS = 60 * MB;
  const SERVER_BACK_AFTER = 3;

  const own = (o, k) => typeof o === "object" && o !== null && Object.prototype.hasOwnProperty.call(o, k);
  const isObject = (v) => typeof v === "object" && v !== null && !Array.isArray(v);
  const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const emptyPlan = () => ({ kind: "none", files: 0, totalFiles: BUILD_FILES, bytes: 0 });

  // The UTC calendar date n days from the moment, as YYYY-MM-DD.
  const dayText = (now, n) => new Date(now + n * DAY).toISOString().slice(0, 10);

  function newsItem(id, kind, dateIso, ru, en, extra) {
    return Object.assign({
      id, slug: id, kind, tag: "TEST", tagEn: "TEST", date: dateIso, dateIso,
      title: "TEST: " + ru, titleEn: "TEST: " + en,
      text: "TEST: краткий текст новости «" + ru + "».", textEn: "TEST: the short text of the news item “" + en + "”.",
      body: ["TEST: первый абзац новости «" + ru + "».", "TEST: второй абзац."],
      bodyEn: ["TEST: the first paragraph of “" + en + "”.", "TEST: the second paragraph."],
      relatedVersion: "", url: "", image: "art/news_" + id + ".webp", startsIso: "",
    }, extra || {});
  }

  function liveLook(fields) {
    return Object.assign({
      id: "", number: 0, name: "", nameEn: "", text: "", textEn: "", startsIso: "", endsIso: "",
      theme: "", bot: "", snow: false, newsId: "",
    }, fields);
  }

  function sampleState(now, en) {
    return {
      account: { name: "Рысь" },
      server: { online: true, pingMs: 34 },
      channel: "playtest",
      platform: "windows-x86_64",
      channels: { stable: null, playtest: { version: NEW_VERSION, size: BUILD_SIZE } },
      installed: { channel: "playtest", version: NEW_VERSION },
      plan: emptyPlan(),
      settings: {
        installDir: "D:\\Games\\QUARVEL", limitMBps: 0, language: en ? "en" : "ru", motion: true,
        autoCloseOnLaunch: true, graphicsMode: "auto", crashReports: true, route: "direct",
        readNewsIds: ["squad", "medic"],
      },
      disk: { freeBytes: Math.round(41.6 * GB) },
      launcherVersion: "1.3.0",
      running: false,
      legacyCleanup: { state: "idle", freedBytes: 0, noticePending: false },
      system: {
        class: "normal",
        why: [],
        info: {
          cpu: "AMD Ryzen 5 5600", cores: 6, threads: 12, ramMb: 16310,
          gpus: [{ name: "NVIDIA GeForce RTX 3060", vendor: "nvidia", memoryMb: 12288, driver: "32.0.15.8157",
            integrated: false }],
          os: "Windows 11 Home", screens: ["2560x1440 @1.25"],
        },
      },
      graphics: { mode: "auto", compat: false, reason: "auto" },
      live: {
        seasons: [liveLook({
          id: "s1", number: 1, name: "СИГНАЛ", nameEn: "SIGNAL", theme: "signal", bot: "signal",
          startsIso: dayText(now, -8), endsIso: dayText(now, 41),
          text: "TEST: текст сезона «Сигнал».", textEn: "TEST: the text of the season “Signal”.",
        })],
        events: [],
        maintenance: null,
      },
      news: [
        newsItem("winter", "event", "2026-12-09", "Зимнее событие", "Winter event", { startsIso: "2026-12-20" }),
        newsItem("royale", "mode", "2026-12-05", "Новый режим", "New mode"),
        newsItem("signal", "season", "2026-12-01", "Сезон «Сигнал»", "Season Signal"),
        newsItem("squad", "mode", "2026-11-28", "Игра отрядом", "Squad play"),
        newsItem("medic", "shop", "2026-11-25", "Медик в магазине", "Medic in the shop"),
      ],
      notes: {
        version: NEW_VERSION,
        items: [
          { kind: "new", text: "TEST: новая карта" },
          { kind: "new", text: "TEST: новый режим" },
          { kind: "new", text: "TEST: новый робот" },
          { kind: "balance", text: "TEST: перезарядка короче на 8 %" },
          { kind: "balance", text: "TEST: щит держит на 6 секунд дольше" },
          { kind: "fix", text: "TEST: вылет при выходе из матча" },
          { kind: "fix", text: "TEST: звук в меню" },
          { kind: "fix", text: "TEST: подсказки в настройках" },
        ],
      },
    };
  }

  function planInstall(s) {
    s.installed = null;
    s.plan = { kind: "install", files: BUILD_FILES, totalFiles: BUILD_FILES, bytes: BUILD_SIZE };
  }
  function planUpdate(s) {
    s.installed = { channel: "playtest", version: OLD_VERSION };
    s.plan = { kind: "update", files: UPDATE_FILES, totalFiles: BUILD_FILES, bytes: UPDATE_BYTES };
  }
  const signOut = (s) => { s.account = null; };
  const serverOffline = (s) => { s.server = { online: false, pingMs: null, tries: 0 }; };

  // A frozen progress event: one record that no timer moves on.
  const freeze = (kind, total, part, files, speed, paused) => ["progress", {
    kind, doneBytes: Math.round(total * part), totalBytes: total, speedBps: Math.round(speed),
    files: Math.round(files * part), totalFiles: files, paused: paused === true,
  }];
  const event = (name, payload) => ["event", name, payload];

  // Each state: a first step on the sample (when the core is made) and a second step, a list of
  // events to send and page hooks to call (when the page calls `after`).
  const STATES = {
    login: { first: signOut },
    register: { first: signOut, second: [["ui", "auth", "register"]] },
    autherror: { first: signOut, second: [["ui", "fill", TAKEN_NAME, TEST_PASSWORD]] },
    install: { first: planInstall },
    preparing: { first: planInstall, second: [freeze("prepare", BUILD_SIZE, 0, BUILD_FILES, 0)] },
    download: { first: planInstall, second: [freeze("download", BUILD_SIZE, 0.47, BUILD_FILES, 24.6 * MB)] },
    paused: { first: planInstall, second: [freeze("download", BUILD_SIZE, 0.47, BUILD_FILES, 0, true)] },
    apply: { first: planInstall, second: [freeze("apply", BUILD_SIZE, 0.88, BUILD_FILES, 0)] },
    update: { first: planUpdate },
    updating: { first: planUpdate, second: [freeze("download", UPDATE_BYTES, 0.71, UPDATE_FILES, 22.1 * MB)] },
    verify: { second: [freeze("verify", BUILD_SIZE, 0.64, BUILD_FILES, 0)] },
    checked: { second: [event("task_done", { kind: "verify", repaired: 3 })] },
    ready: {},
    event: {
      first: (s, now) => {
        s.live.events.push(liveLook({
          id: "ny", name: "НОВЫЙ ГОД", nameEn: "NEW YEAR", theme: "winter", bot: "winter", snow: true,
          startsIso: dayText(now, -1), endsIso: dayText(now, 32), newsId: "winter",
          text: "TEST: текст события «Новый год».", textEn: "TEST: the text of the event “New Year”.",
        }));
      },
    },
    launching: { second: [["ui", "go"]] },
    running: { first: (s) => { s.running = true; } },
    closed: {
      first: (s, now) => {
        serverOffline(s);
        // Until the full hour two hours on (one to two hours ahead), in UTC.
        const until = new Date(now);
        until.setHours(until.getHours() + 2, 0, 0, 0);
        s.live.maintenance = { startsIso: dayText(now, -1), untilIso: until.toISOString() };
      },
    },
    offline: { first: serverOffline },
    disk: {
      first: (s) => {
        planInstall(s);
        s.disk.freeBytes = Math.round(2.1 * GB);
        s.settings.installDir = "C:\\Games\\QUARVEL";
      },
      second: [event("task_done", { kind: "download", error: "disk-full" })],
    },
    locked: { first: planUpdate, second: [event("task_done", { kind: "download", error: "file-locked" })] },
    broken: { second: [event("task_done", { kind: "download", error: "hash-mismatch" })] },
    neterror: {
      first: planInstall,
      second: [freeze("download", BUILD_SIZE, 0.47, BUILD_FILES, 0),
        event("task_done", { kind: "download", error: "network" })],
    },
    startfail: { second: [event("game", { running: false, startFailed: true })] },
    crash: { second: [event("game", { running: false, crashed: true, fallback: true })] },
    manifest: { first: (s) => { planUpdate(s); s.manifestError = true; } },
    nobuild: {
      first: (s) => {
        s.channels.playtest = null;
        s.platformMissing = true;
        s.installed = null;
        s.platform = "linux-x86_64";
      },
    },
    news: { second: [["ui", "tab", "news"]] },
    read: { second: [["ui", "read", "winter"]] },
    notes: { first: planUpdate, second: [["ui", "notes"]] },
    settings: { second: [["ui", "tab", "settings"]] },
    report: { second: [["ui", "report"]] },
    account: { second: [["ui", "menu"]] },
    newlauncher: { second: [event("launcher_updated", { version: "1.4.0" })] },
    newsload: {
      first: planInstall,
      second: [freeze("download", BUILD_SIZE, 0.47, BUILD_FILES, 24.6 * MB), ["ui", "tab", "news"]],
    },
    cleanup: {
      first: (s) => {
        signOut(s);
        s.legacyCleanup = { state: "done", freedBytes: BUILD_SIZE, noticePending: true };
      },
    },
    cleanupblocked: {
      first: (s) => {
        signOut(s);
        s.legacyCleanup = { state: "blocked", freedBytes: 0, noticePending: false };
      },
    },
  };

  // The address fragment: the first field names the state, the others are switches in any order.
  function chosen() {
    const hash = typeof location !== "undefined" && location && typeof location.hash === "string" ? location.hash : "";
    const fields = hash.replace(/^#/, "").split("~");
    const name = own(STATES, fields[0]) ? fields[0] : "login";
    const switches = fields.slice(1);
    return { name, still: switches.includes("still"), en: switches.includes("en") };
  }

  // The browser's own error report where there is one (the console shows it, nothing stops).
  function report(e) {
    if (typeof root.reportError === "function") root.reportError(e);
    else queueMicrotask(() => { throw e; });
  }

  function speedFactor() {
    const f = root.DEMO_SPEED;
    return typeof f === "number" && Number.isFinite(f) && f > 0 ? f : 1;
  }

  return function demoCore() {
    const pick = chosen();
    const now = Date.now();
    const state = sampleState(now, pick.en);
    if (STATES[pick.name].first) STATES[pick.name].first(state, now);
    const listeners = Object.create(null);
    let sim = null;
    let afterDone = false;

    // Every listener gets the payload at once, in order; one that throws does not keep the payload
    // from the others, and its error still surfaces.
    function emit(name, payload) {
      for (const cb of (listeners[name] || []).slice()) {
        try {
          cb(payload);
        } catch (e) {
          report(e);
        }
      }
    }

    function stopSim() {
      if (sim !== null) clearInterval(sim.timer);
      sim = null;
    }

    // One simulated task at a time: a new start or a cancel stops the old one.
    function startSim(kind, total, files, end) {
      stopSim();
      const rec = { kind, doneBytes: 0, totalBytes: total, speedBps: 0, files: 0, totalFiles: files, paused: false };
      const me = { rec, timer: null };
      emit("progress", copy(rec));
      me.timer = setInterval(() => {
        if (sim !== me) return;
        if (rec.paused) {
          emit("progress", Object.assign(copy(rec), { speedBps: 0 }));
          return;
        }
        const base = kind === "verify" ? VERIFY_BASE_BPS : DOWNLOAD_BASE_BPS;
        const v = base * (0.9 + Math.random() * 0.2) * speedFactor();
        rec.speedBps = Math.round(v);
        rec.doneBytes = Math.min(total, rec.doneBytes + Math.round(v * 0.15));
        rec.files = total > 0 ? Math.round((files * rec.doneBytes) / total) : files;
        emit("progress", copy(rec));
        if (rec.doneBytes >= total) {
          stopSim();
          end();
        }
      }, TICK_MS);
      sim = me;
    }

    const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

    const commands = {
      get_state: () => copy(state),
      login: (a) => {
        if (a.password === TEST_PASSWORD) throw "bad-credentials";
        state.account = { name: typeof a.name === "string" ? a.name : "" };
        if (pick.name === "login") planInstall(state);
      },
      register: (a) => {
        if (a.name === TAKEN_NAME) throw "name-taken";
        state.account = { name: typeof a.name === "string" ? a.name : "" };
        planInstall(state);
      },
      logout: () => signOut(state),
      set_channel: (a) => {
        if (typeof a.channel === "string" && own(state.channels, a.channel) && state.channels[a.channel] !== null) {
          state.channel = a.channel;
        }
      },
      set_settings: (a) => {
        if (!isObject(a.patch)) return;
        for (const key of Object.keys(a.patch)) {
          Object.defineProperty(state.settings, key, {
            value: copy(a.patch[key]), enumerable: true, writable: true, configurable: true,
          });
        }
        if (own(a.patch, "graphicsMode")) {
          const mode = copy(a.patch.graphicsMode);
          state.graphics = { mode, compat: mode === "compat", reason: "auto" };
        }
      },
      mark_news_read: (a) => {
        const ids = state.settings.readNewsIds;
        if (typeof a.id === "string" && !ids.includes(a.id)) ids.push(a.id);
      },
      open_site_url: () => {},
      pick_install_dir: () => {
        state.settings.installDir = "E:\\QUARVEL";
        state.disk.freeBytes = 212 * GB;
      },
      ack_legacy_cleanup_notice: () => { state.legacyCleanup.noticePending = false; },
      start_update: () => {
        if (state.plan.bytes > state.disk.freeBytes) {
          emit("task_done", { kind: "download", error: "disk-full" });
          return;
        }
        startSim("download", state.plan.bytes, state.plan.files, () => {
          state.installed = { channel: state.channel, version: NEW_VERSION };
          state.plan = emptyPlan();
          emit("task_done", { kind: "download" });
        });
      },
      start_repair: () => {
        startSim("verify", BUILD_SIZE, BUILD_FILES, () => emit("task_done", { kind: "verify", repaired: 0 }));
      },
      pause: () => { if (sim !== null) sim.rec.paused = true; },
      resume: () => { if (sim !== null) sim.rec.paused = false; },
      cancel: () => {
        stopSim();
        emit("task_done", { kind: "verify", cancelled: true });
      },
      check_server: () => {
        if (pick.name !== "closed" && pick.name !== "offline") return;
        const tries = (state.server.tries || 0) + 1;
        state.server = tries >= SERVER_BACK_AFTER
          ? { online: true, pingMs: 36, tries }
          : { online: false, pingMs: null, tries };
      },
      play: () => {
        if (pick.still) return;
        setTimeout(() => {
          state.running = true;
          emit("game", { running: true });
        }, PLAY_MS);
      },
      restart_launcher: () => {},
      report_preview: () => ({
        game: { channel: "playtest", version: NEW_VERSION },
        signedIn: true,
        files: [
          { name: "launcher.log", fileBytes: 182344, sentBytes: 182344, cut: false },
          { name: "godot.log", fileBytes: 2412000, sentBytes: 1228800, cut: true },
        ],
        launcherLog: "~\\AppData\\Roaming\\quarvel-launcher\\launcher.log",
        gameLog: "~\\AppData\\Roaming\\Godot\\app_userdata\\QUARVEL\\logs\\godot.log",
      }),
      send_report: () => wait(SEND_REPORT_MS).then(() => null),
    };

    function runSecond(ui) {
      for (const step of STATES[pick.name].second || []) {
        if (step[0] === "progress") emit("progress", copy(step[1]));
        else if (step[0] === "event") emit(step[1], copy(step[2]));
        else if (ui && typeof ui[step[1]] === "function") ui[step[1]](...step.slice(2));
      }
    }

    return {
      async call(cmd, args) {
        if (typeof cmd !== "string" || !own(commands, cmd)) throw "unknown command";
        if (!pick.still) await wait(cmd === "login" || cmd === "register" ? SIGN_IN_DELAY_MS : CALL_DELAY_MS);
        const reply = await commands[cmd](isObject(args) ? args : {});
        return reply === undefined ? null : reply;
      },
      on(name, cb) {
        if (typeof name !== "string" || typeof cb !== "function") return;
        (listeners[name] = listeners[name] || []).push(cb);
      },
      win() {},
      still: pick.still,
      // The chosen state's second step, once, after the page's first refresh and render.
      after(ui) {
        if (afterDone) return;
        afterDone = true;
        runSecond(ui);
      },
    };
  };
});
