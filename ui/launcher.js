// The page core: the one bridge to the launcher, the page's state, the commands and their failures,
// the player's actions, the events, the two timers, the notice line and the legacy clean-up's
// notices, and a small render that sets the root switches, the page shown and the stage.
//
// A plain script: its top-level names are shared with system.js, the last script, which starts
// the page once the fonts are in.
"use strict";

const POLL_MS = 15000; // the state poll while no task shows, and the countdown of a server check
const TICK_MS = 1000;
const FAIL_NOTE_MS = 6000;
const RELOGIN_MS = 300; // after "session-expired", the refresh that brings the sign-in page
const CLEANUP_DONE_MS = 12000;
const UPDATED_NOTE_MS = 6000;
const LEAN = 0.2;
// Codes shown as a short notice; any other code becomes the problem panel.
const NOTICE_CODES = ["session-expired", "busy", "running", "launch-code-invalid"];
const PAGES = ["game", "auth", "news", "read", "settings", "report"];

const $ = (id) => document.getElementById(id);
const app = $("app");

// A text of the table in the page language; a text that takes values gets them.
function tx(key, ...values) {
  const v = PmTexts.t(key);
  return typeof v === "function" ? v(...values) : v;
}
const errText = (code) => PmTexts.errText(code);

// A rejection's reason as the bare code text the page works with.
function codeOf(e) {
  if (typeof e === "string") return e;
  if (e && typeof e === "object" && typeof e.message === "string") return e.message;
  return String(e);
}

// The bridge: one adapter over the shell's object, or the demo, or none at all (a launcher page
// whose bridge is missing calls nothing and says so, see system.js).
const bridgeKind = PmRules.bridgeKind(location.protocol, typeof window.quarvelShell === "object" && window.quarvelShell !== null);
const core = (function () {
  if (bridgeKind === "shell") {
    const shell = window.quarvelShell;
    return {
      call: (cmd, args) =>
        new Promise((resolve, reject) => {
          Promise.resolve(shell.call(cmd, args === undefined ? {} : args)).then(resolve, (e) => reject(codeOf(e)));
        }),
      on: (event, callback) => shell.on(event, (payload) => callback(payload)),
      win: (op) => {
        Promise.resolve(shell.win(op === "min" ? "min" : "close")).catch(() => {});
      },
    };
  }
  if (bridgeKind === "demo") return demoCore();
  return null;
})();
const call = (cmd, args) => (core ? core.call(cmd, args) : Promise.reject("no-bridge"));
const listen = (event, callback) => {
  if (core) core.on(event, callback);
};

// The page's state.
let S = null;
let task = null;
let tab = "game";
let problem = null;
let problem_compat = false;
let checked = null;
let reading = null;
let newsPage = 0;
let readPage = 0;
let focusRow = 0;
let nextCheck = Date.now() + POLL_MS;
let lang = "ru";
let toldUpdate = false;
let cleanupNoteState = "";
let cleanupAutoInstall = false;
let cleanupAutoStarted = false;
let noteTimer = null;
// Bookkeeping of the two mends: how many "task_done" events have come (a refresh begun before the
// latest one must not adopt its old running task), and which notice shows (leaving "blocked" hides
// only the blocked notice).
let tasksDone = 0;
let noteShown = 0;
let noteSerial = 0;
let blockedNote = 0;

const isTask = (r) => typeof r === "object" && r !== null && r.done !== true;
const busy = () => isTask(task) || (S !== null && (S.running === true || S.launching === true));
const remote = () => (S && S.channels && S.channel in S.channels ? S.channels[S.channel] : null);

function openSite(pathOrUrl) {
  if (pathOrUrl) call("open_site_url", { pathOrUrl }).catch(() => {});
}

// Notices: one line, one text at a time; a duration of 0 lasts until replaced or hidden.
function note(text, button, ms) {
  clearTimeout(noteTimer);
  noteTimer = null;
  $("note-text").textContent = text;
  const go = $("note-go");
  if (Array.isArray(button)) {
    go.textContent = button[0];
    go.onclick = button[1];
    go.hidden = false;
  } else {
    go.onclick = null;
    go.hidden = true;
  }
  $("note").classList.add("on");
  const id = ++noteSerial;
  noteShown = id;
  if (ms) noteTimer = setTimeout(() => noteOff(), ms);
  return id;
}
function noteOff() {
  clearTimeout(noteTimer);
  noteTimer = null;
  noteShown = 0;
  $("note").classList.remove("on");
}

// Commands.
function fail(code) {
  const c = codeOf(code);
  if (NOTICE_CODES.includes(c)) {
    note(errText(c), null, FAIL_NOTE_MS);
    if (c === "session-expired") setTimeout(() => refresh().catch(() => {}), RELOGIN_MS);
    return;
  }
  problem = c;
  tab = "game";
  render();
}
function run(cmd, args) {
  return call(cmd, args).then(
    () => true,
    (e) => {
      fail(codeOf(e));
      return false;
    },
  );
}
const getState = () => call("get_state", { newsRev: S && Array.isArray(S.news) ? S.newsRev : null });

// A running task of the snapshot is adopted only while the page shows none, and only when no
// "task_done" came while the snapshot was read: that snapshot may still hold the finished task.
function adoptTask(doneBefore) {
  if (task === null && doneBefore === tasksDone && S && isTask(S.task)) task = S.task;
}
async function refresh() {
  const doneBefore = tasksDone;
  const reply = await getState();
  S = PmRules.mergeRemoteState(S, reply, false);
  adoptTask(doneBefore);
  render();
}
function setting(patch) {
  return call("set_settings", { patch })
    .catch(() => {})
    .then(() => refresh())
    .catch(() => {});
}

// The player's actions.
const frame0 = (kind, bytes, files) => ({
  kind, doneBytes: 0, totalBytes: bytes, speedBps: 0, files: 0, totalFiles: files, paused: false,
});
function startTask(cmd) {
  return call(cmd).then(
    () => {},
    (e) => {
      const c = codeOf(e);
      if (c === "busy") return refresh().catch(() => {});
      task = null;
      fail(c);
    },
  );
}
const act = {
  play() {
    problem = null;
    checked = null;
    if (S) S.launching = true;
    render();
    return run("play").then((ok) => {
      if (!ok && S) {
        S.launching = false;
        render();
      }
    });
  },
  load() {
    if (busy()) return Promise.resolve();
    problem = null;
    checked = null;
    tab = "game";
    if (cleanupAutoInstall) {
      cleanupAutoInstall = false;
      cleanupAutoStarted = true;
      call("ack_legacy_cleanup_notice").catch(() => {});
    }
    const plan = (S && S.plan) || {};
    task = frame0("prepare", plan.bytes || 0, plan.files || 0);
    render();
    return startTask("start_update");
  },
  repair() {
    if (PmRules.isRepairDisabled(S, task)) return Promise.resolve();
    problem = null;
    checked = null;
    tab = "game";
    task = frame0("verify", 0, 0);
    render();
    return startTask("start_repair");
  },
  side() {
    const c = PmRules.taskSideCommand(task);
    if (c === null) return Promise.resolve();
    if (c === "pause") {
      task = Object.assign({}, task, { paused: true, speedBps: 0 });
      render();
    } else if (c === "resume") {
      task = Object.assign({}, task, { paused: false });
      render();
    }
    return run(c);
  },
  check() {
    nextCheck = Date.now() + POLL_MS;
    return run("check_server").then(() => refresh().catch(() => {}));
  },
  folder() {
    return run("pick_install_dir").then(async (ok) => {
      if (!ok) return;
      await refresh().catch(() => {});
      const free = S && S.disk ? S.disk.freeBytes : undefined;
      const need = S && S.plan ? S.plan.bytes : undefined;
      if (problem === "disk-full" && free > need) {
        problem = null;
        render();
      }
    });
  },
  report() {
    go("report");
  },
  min() {
    if (core) core.win("min");
  },
};

// Text fitting: a word wider than max at size px is set at floor(size × max ÷ width).
function fit(el, size, max) {
  if (!el || el.querySelector("img")) return;
  el.style.setProperty("font-size", size + "px");
  el.style.setProperty("width", "max-content");
  const w = el.getBoundingClientRect().width;
  if (w > max) el.style.setProperty("font-size", Math.floor((size * max) / w) + "px");
  el.style.removeProperty("width");
}
// Lean alignment: a higher child starts further right, so the text edge follows the gate's lean.
function leanUp(box) {
  if (!box) return;
  const kids = Array.from(box.children);
  for (const k of kids) k.style.setProperty("margin-left", "0px");
  const H = box.getBoundingClientRect().height;
  const top = box.getBoundingClientRect().top;
  for (const k of kids) {
    const r = k.getBoundingClientRect();
    k.style.setProperty("margin-left", Math.round((H - (r.top - top) - r.height) * LEAN) + "px");
  }
}

function motionOn() {
  const reduced = typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
  return !(S.settings && S.settings.motion === false) && !(core && core.still) && !reduced;
}
// The legacy clean-up's notices and the install that follows them.
function cleanupNoticeActive() {
  const lc = S && S.legacyCleanup;
  return (
    (lc && (lc.state === "blocked" || lc.noticePending === true)) ||
    cleanupNoteState === "blocked" ||
    cleanupNoteState === "done"
  );
}
function syncLegacyCleanup() {
  const lc = S.legacyCleanup;
  if (!lc || typeof lc !== "object") return;
  if (lc.state === "blocked") {
    if (cleanupNoteState !== "blocked") {
      cleanupNoteState = "blocked";
      blockedNote = note(tx("legacyCleanupBlocked"), null, 0);
    }
    return;
  }
  if (cleanupNoteState === "blocked") {
    cleanupNoteState = "";
    // Only the blocked notice goes: a notice that replaced it meanwhile stays.
    if (noteShown === blockedNote) noteOff();
    blockedNote = 0;
  }
  if (lc.noticePending === true && cleanupNoteState !== "done") {
    cleanupNoteState = "done";
    cleanupAutoInstall = true;
    note(tx("legacyCleanupDone", PmTexts.fmtBytes(lc.freedBytes || 0)), null, CLEANUP_DONE_MS);
    if (S.installed) {
      cleanupAutoInstall = false;
      call("ack_legacy_cleanup_notice").catch(() => {});
    }
  }
  if (
    cleanupAutoInstall && !cleanupAutoStarted && S.account && !S.installed && S.server && S.server.online === true &&
    S.plan && S.plan.kind === "install" && !busy() && !problem
  ) {
    cleanupAutoInstall = false;
    cleanupAutoStarted = true;
    call("ack_legacy_cleanup_notice").catch(() => {});
    act.load();
  }
}

// Events.
listen("progress", (p) => {
  const first = !task || task.kind !== p.kind || task.paused !== p.paused;
  task = p;
  if (S === null) return;
  if (first) {
    problem = null;
    checked = null;
  }
  render();
});
listen("task_done", (r) => {
  tasksDone++;
  task = null;
  const d = r && typeof r === "object" ? r : {};
  if (d.error) {
    problem = codeOf(d.error);
    tab = "game";
  } else if (d.kind === "verify" && !d.cancelled) {
    checked = typeof d.repaired === "number" ? d.repaired : 0;
  }
  refresh().catch(() => {});
});
listen("game", (g) => {
  const d = g && typeof g === "object" ? g : {};
  if (S) S.launching = false;
  problem_compat = d.fallback === true;
  if (d.startFailed) problem = "start-failed";
  else if (d.crashed) problem = "crashed";
  if (problem && d.running !== true) tab = "game";
  refresh().catch(() => {});
});
listen("launcher_updating", (u) => note(tx("launcherUpdating", u && u.version), null, 0));
listen("launcher_updated", (u) =>
  note(tx("launcherUpdate", u && u.version), [tx("restart"), () => call("restart_launcher").catch(() => {})], 0),
);
listen("legacy_cleanup", (lc) => {
  if (S === null) return;
  S.legacyCleanup = lc;
  render();
});
listen("remote", () => refresh().catch(() => {}));

// Timers: the countdown of a server check, the state poll.
setInterval(() => {
  const el = $("tick");
  if (!el || document.hidden) return;
  const s = Math.max(0, Math.ceil((nextCheck - Date.now()) / 1000));
  el.textContent = s + PmTexts.NB + tx("sec");
  if (s === 0) act.check();
}, TICK_MS);
setInterval(() => {
  if (task !== null || S === null) return;
  const doneBefore = tasksDone;
  getState().then(
    (reply) => {
      S = PmRules.mergeRemoteState(S, reply, true);
      adoptTask(doneBefore);
      render();
    },
    () => {},
  );
}, POLL_MS);

// The account menu and the window buttons.
function menu(open) {
  $("who-wrap").classList.toggle("open", !!open);
  $("who").setAttribute("aria-expanded", open ? "true" : "false");
}
$("who").addEventListener("click", (e) => {
  e.stopPropagation();
  menu(!$("who-wrap").classList.contains("open"));
});
$("who-profile").addEventListener("click", () => {
  menu(false);
  openSite("/account?from=launcher");
});
document.addEventListener("click", (e) => {
  if (!$("who-wrap").contains(e.target)) menu(false);
});
$("win-min").addEventListener("click", () => act.min());
$("win-close").addEventListener("click", () => {
  if (core) core.win("close");
});
