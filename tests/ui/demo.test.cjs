// The demo core under node's mocked clock: fragments, sample states, commands, events, the simulated task.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const demoCore = require("../../ui/demo.js");
const { snapshotProblems } = require("./snapshot_shape.cjs");
const { mockClock, flush, pass, settle } = require("./support.cjs");

const GB = 1073741824;
const MB = 1048576;
const BUILD = Math.round(6.4 * GB);
const NOW = Date.UTC(2026, 11, 9, 12, 0);
const NEW_VERSION = "2026.1209.1";
// What the demo's sample leaves out, and what it adds, beside the native snapshot.
const DEMO_SHAPE = { optional: ["newsRev", "task", "manifestError", "launcherUpdatedTo"],
  extra: ["platformMissing", "server.tries"] };

const STATES = ["login", "register", "autherror", "install", "preparing", "download", "paused", "apply", "update",
  "updating", "verify", "checked", "ready", "event", "launching", "running", "closed", "offline", "disk", "locked",
  "broken", "neterror", "startfail", "crash", "manifest", "nobuild", "news", "read", "notes", "settings", "report",
  "account", "newlauncher", "newsload", "cleanup", "cleanupblocked"];

// A demo core for the address fragment, with every event it sends recorded in order.
function open(t, hash) {
  if (!mockClock(t, NOW)) return null;
  t.mock.method(Math, "random", () => 0.5); // every simulated speed is its base speed
  delete globalThis.DEMO_SPEED;
  t.after(() => { delete globalThis.DEMO_SPEED; });
  globalThis.location = { hash };
  const core = demoCore();
  const sent = [];
  for (const name of ["progress", "task_done", "game", "launcher_updated", "remote", "system", "suggest_relay",
    "report_sent", "legacy_cleanup", "launcher_updating"]) {
    core.on(name, (payload) => sent.push([name, payload]));
  }
  const call = async (cmd, args) => {
    const r = await settle(t, core.call(cmd, args));
    if (Object.hasOwn(r, "error")) throw r.error;
    return r.value;
  };
  return { core, sent, call };
}

// A recording stand-in for the page's hooks.
function recordingUi() {
  const calls = [];
  const ui = {};
  for (const hook of ["tab", "read", "notes", "report", "menu", "go", "auth", "fill"]) {
    ui[hook] = (...args) => calls.push([hook, ...args]);
  }
  return { ui, calls };
}

test("the address fragment picks the state and its switches", async (t) => {
  const rows = [
    // fragment, signed in, plan kind, still, language
    ["", false, "none", false, "ru"], ["#", false, "none", false, "ru"], ["#ready", true, "none", false, "ru"],
    ["#download~still", true, "install", true, "ru"], ["#settings~en", true, "none", false, "en"],
    ["#ready~en~still", true, "none", true, "en"], ["#ready~still~en", true, "none", true, "en"],
    ["#update~fast~en", true, "update", false, "en"], ["#nosuch", false, "none", false, "ru"],
    ["#nosuch~en", false, "none", false, "en"], ["#constructor", false, "none", false, "ru"],
    ["#__proto__", false, "none", false, "ru"], ["#READY", false, "none", false, "ru"],
    ["#still", false, "none", false, "ru"], ["#en~ready", false, "none", false, "ru"],
  ];
  for (const [hash, signedIn, plan, still, lang] of rows) {
    t.mock.timers.reset();
    const d = open(t, hash);
    if (d === null) return;
    const s = await d.call("get_state");
    const got = [s.account !== null, s.plan.kind, d.core.still, s.settings.language];
    assert.deepEqual(got, [signedIn, plan, still, lang], hash);
  }
  t.mock.timers.reset();
  delete globalThis.location;
  const bare = demoCore();
  assert.equal(bare.still, false, "no location at all: the sign-in state");
});

test("every state's snapshot has the snapshot's shape, and its second step runs once", async (t) => {
  const second = {
    register: [["auth", "register"]], autherror: [["fill", "Рысь", "tulipmoon"]], launching: [["go"]],
    news: [["tab", "news"]], read: [["read", "winter"]], notes: [["notes"]], settings: [["tab", "settings"]],
    report: [["report"]], account: [["menu"]],
  };
  const events = {
    preparing: [["progress", { kind: "prepare", doneBytes: 0, totalBytes: BUILD, speedBps: 0, files: 0,
      totalFiles: 3117, paused: false }]],
    download: [["progress", { kind: "download", doneBytes: Math.round(BUILD * 0.47), totalBytes: BUILD,
      speedBps: Math.round(24.6 * MB), files: 1465, totalFiles: 3117, paused: false }]],
    paused: [["progress", { kind: "download", doneBytes: Math.round(BUILD * 0.47), totalBytes: BUILD, speedBps: 0,
      files: 1465, totalFiles: 3117, paused: true }]],
    apply: [["progress", { kind: "apply", doneBytes: Math.round(BUILD * 0.88), totalBytes: BUILD, speedBps: 0,
      files: 2743, totalFiles: 3117, paused: false }]],
    updating: [["progress", { kind: "download", doneBytes: Math.round(194 * MB * 0.71), totalBytes: 194 * MB,
      speedBps: Math.round(22.1 * MB), files: 29, totalFiles: 41, paused: false }]],
    verify: [["progress", { kind: "verify", doneBytes: Math.round(BUILD * 0.64), totalBytes: BUILD, speedBps: 0,
      files: 1995, totalFiles: 3117, paused: false }]],
    checked: [["task_done", { kind: "verify", repaired: 3 }]],
    disk: [["task_done", { kind: "download", error: "disk-full" }]],
    locked: [["task_done", { kind: "download", error: "file-locked" }]],
    broken: [["task_done", { kind: "download", error: "hash-mismatch" }]],
    neterror: [["progress", { kind: "download", doneBytes: Math.round(BUILD * 0.47), totalBytes: BUILD, speedBps: 0,
      files: 1465, totalFiles: 3117, paused: false }], ["task_done", { kind: "download", error: "network" }]],
    startfail: [["game", { running: false, startFailed: true }]],
    crash: [["game", { running: false, crashed: true, fallback: true }]],
    newlauncher: [["launcher_updated", { version: "1.4.0" }]],
    newsload: [["progress", { kind: "download", doneBytes: Math.round(BUILD * 0.47), totalBytes: BUILD,
      speedBps: Math.round(24.6 * MB), files: 1465, totalFiles: 3117, paused: false }]],
  };
  for (const name of STATES) {
    t.mock.timers.reset();
    const d = open(t, "#" + name);
    if (d === null) return;
    const s = await d.call("get_state");
    assert.deepEqual(snapshotProblems(s, DEMO_SHAPE), [], name);
    assert.equal(s.news.length, 5, `${name}: the news always comes`);
    assert.equal(Object.hasOwn(s.server, "tries"), name === "closed" || name === "offline", `${name}: tries`);
    const { ui, calls } = recordingUi();
    d.core.after(ui);
    d.core.after(ui);
    const hooks = (second[name] || []).concat(name === "newsload" ? [["tab", "news"]] : []);
    assert.deepEqual(calls, hooks, `${name}: hooks`);
    assert.deepEqual(d.sent, events[name] || [], `${name}: events`);
    await pass(t, 1000);
    assert.equal(d.sent.length, (events[name] || []).length, `${name}: a frozen event stays frozen`);
  }
});

test("the first steps of the states", async (t) => {
  const rows = [
    ["ready", (s) => [s.account.name, s.installed.version, s.plan.kind, s.server.online, s.running]],
    ["login", (s) => [s.account, s.installed.version, s.plan.kind, s.server.online, s.running]],
    ["install", (s) => [s.installed, s.plan.bytes, s.plan.files, s.plan.totalFiles]],
    ["update", (s) => [s.installed.version, s.plan.bytes, s.plan.files, s.plan.totalFiles]],
    ["running", (s) => [s.running]],
    ["offline", (s) => [s.server, s.live.maintenance]],
    ["disk", (s) => [s.disk.freeBytes, s.settings.installDir, s.plan.kind]],
    ["manifest", (s) => [s.manifestError, s.plan.kind]],
    ["nobuild", (s) => [s.channels.playtest, s.platformMissing, s.installed, s.platform]],
    ["cleanup", (s) => [s.account, s.legacyCleanup]],
    ["cleanupblocked", (s) => [s.account, s.legacyCleanup]],
    ["event", (s) => [s.live.events.length, s.live.events[0].id, s.live.events[0].snow, s.live.events[0].newsId]],
  ];
  const want = {
    ready: ["Рысь", NEW_VERSION, "none", true, false],
    login: [null, NEW_VERSION, "none", true, false],
    install: [null, BUILD, 3117, 3117],
    update: ["2026.1203.2", 194 * MB, 41, 3117],
    running: [true],
    offline: [{ online: false, pingMs: null, tries: 0 }, null],
    disk: [Math.round(2.1 * GB), "C:\\Games\\QUARVEL", "install"],
    manifest: [true, "update"],
    nobuild: [null, true, null, "linux-x86_64"],
    cleanup: [null, { state: "done", freedBytes: BUILD, noticePending: true }],
    cleanupblocked: [null, { state: "blocked", freedBytes: 0, noticePending: false }],
    event: [1, "ny", true, "winter"],
  };
  for (const [name, pick] of rows) {
    t.mock.timers.reset();
    const d = open(t, "#" + name);
    if (d === null) return;
    assert.deepEqual(pick(await d.call("get_state")), want[name], name);
  }
});

test("delays: 700 ms to sign in, 10 ms else, none when still; unknown commands are refused", async (t) => {
  const d = open(t, "#login");
  if (d === null) return;
  const rows = [["login", { name: "Волк", password: "x" }, 700], ["register", { name: "Лис", password: "x" }, 700],
    ["get_state", {}, 10], ["logout", {}, 10], ["open_site_url", { pathOrUrl: "/legal" }, 10]];
  for (const [cmd, args, ms] of rows) {
    let done = false;
    d.core.call(cmd, args).then(() => { done = true; });
    await pass(t, ms - 1, 1);
    assert.equal(done, false, `${cmd} before ${ms} ms`);
    await pass(t, 1, 1);
    assert.equal(done, true, `${cmd} at ${ms} ms`);
  }
  for (const cmd of ["nope", "constructor", "__proto__", "toString", "hasOwnProperty", "", undefined]) {
    await assert.rejects(d.core.call(cmd, {}), (e) => typeof e === "string", String(cmd));
  }

  t.mock.timers.reset();
  const still = open(t, "#login~still");
  let answered = false;
  still.core.call("login", { name: "Волк", password: "x" }).then(() => { answered = true; });
  await flush();
  assert.equal(answered, true, "still: no delay");
});

test("get_state gives a deep copy: a changed reply leaves the demo as it was", async (t) => {
  const d = open(t, "#ready");
  if (d === null) return;
  const first = await d.call("get_state", { newsRev: 7 });
  const kept = JSON.stringify(first);
  first.settings.readNewsIds.push("x");
  first.news[0].title = "changed";
  first.live.seasons.length = 0;
  first.account = null;
  assert.equal(JSON.stringify(await d.call("get_state", { newsRev: 7 })), kept);
});

test("listeners are called at once and in their order", (t) => {
  if (!mockClock(t, NOW)) return;
  globalThis.location = { hash: "#checked" };
  const core = demoCore();
  const order = [];
  core.on("task_done", (p) => order.push(["a", p.repaired]));
  core.on("task_done", () => { throw new Error("a broken listener"); });
  core.on("task_done", (p) => order.push(["b", p.repaired]));
  core.on("game", () => order.push(["never"]));
  const errors = [];
  globalThis.reportError = (e) => errors.push(e.message);
  t.after(() => { delete globalThis.reportError; });
  core.after({});
  assert.deepEqual(order, [["a", 3], ["b", 3]]);
  assert.deepEqual(errors, ["a broken listener"], "the error is reported, the others still get the payload");
});

test("sign-in refusals and sign-ins", async (t) => {
  const d = open(t, "#login");
  if (d === null) return;
  await assert.rejects(d.call("login", { name: "Рысь", password: "tulipmoon", remember: true }),
    (e) => e === "bad-credentials");
  await assert.rejects(d.call("register", { name: "Рысь", password: "whatever1" }), (e) => e === "name-taken");
  let s = await d.call("get_state");
  assert.deepEqual([s.account, s.plan.kind], [null, "none"], "nothing changed by a refusal");
  await d.call("login", { name: "Волк", password: "anything", remember: false });
  s = await d.call("get_state");
  assert.deepEqual([s.account, s.plan.kind, s.installed], [{ name: "Волк" }, "install", null]);

  t.mock.timers.reset();
  const ready = open(t, "#cleanup");
  await ready.call("login", { name: "Волк", password: "anything" });
  s = await ready.call("get_state");
  assert.deepEqual([s.account, s.plan.kind], [{ name: "Волк" }, "none"], "only the sign-in state starts an install");
  await ready.call("register", { name: "Лис", password: "anything" });
  assert.equal((await ready.call("get_state")).plan.kind, "install", "a new account always does");
});

test("three checks bring the closed server back, two do not; elsewhere a check changes nothing", async (t) => {
  for (const name of ["closed", "offline"]) {
    t.mock.timers.reset();
    const d = open(t, "#" + name);
    if (d === null) return;
    await d.call("check_server");
    await d.call("check_server");
    assert.deepEqual((await d.call("get_state")).server, { online: false, pingMs: null, tries: 2 }, name);
    await d.call("check_server");
    assert.deepEqual((await d.call("get_state")).server, { online: true, pingMs: 36, tries: 3 }, name);
    await d.call("check_server");
    assert.equal((await d.call("get_state")).server.online, true, `${name}: stays online`);
  }
  t.mock.timers.reset();
  const d = open(t, "#ready");
  for (let i = 0; i < 4; i++) await d.call("check_server");
  assert.deepEqual((await d.call("get_state")).server, { online: true, pingMs: 34 });
});

test("the simulated download: steps, pause, resume, cancel and a second start", async (t) => {
  const d = open(t, "#install");
  if (d === null) return;
  const step = Math.round(60 * MB * 0.15);
  assert.equal(await d.call("start_update"), null);
  assert.deepEqual(d.sent, [["progress", { kind: "download", doneBytes: 0, totalBytes: BUILD, speedBps: 0, files: 0,
    totalFiles: 3117, paused: false }]]);
  d.sent.length = 0;
  await pass(t, 300);
  assert.deepEqual(d.sent.map(([, p]) => [p.doneBytes, p.speedBps, p.paused]),
    [[step, 60 * MB, false], [2 * step, 60 * MB, false]]);
  assert.equal(d.sent[1][1].files, Math.round((3117 * 2 * step) / BUILD));

  await d.call("pause");
  d.sent.length = 0;
  await pass(t, 450);
  assert.ok(d.sent.length >= 2, "a paused task keeps sending");
  for (const [name, p] of d.sent) {
    assert.deepEqual([name, p.doneBytes, p.speedBps, p.paused], ["progress", 2 * step, 0, true]);
  }

  await d.call("resume");
  d.sent.length = 0;
  await pass(t, 150);
  assert.deepEqual(d.sent.map(([, p]) => [p.doneBytes, p.paused]).at(-1), [3 * step, false], "on from the same bytes");

  await d.call("start_repair");
  d.sent.length = 0;
  await pass(t, 150);
  assert.deepEqual(d.sent.map(([, p]) => p.kind), ["verify"], "the second start stopped the download");
  assert.equal(d.sent[0][1].doneBytes, Math.round(900 * MB * 0.15));

  d.sent.length = 0;
  await d.call("cancel");
  assert.deepEqual(d.sent, [["task_done", { kind: "verify", cancelled: true }]]);
  await pass(t, 1000);
  assert.equal(d.sent.length, 1, "nothing after the cancel");
  assert.equal((await d.call("get_state")).installed, null);
});

test("the simulated repair ends with no repaired file; pause without a task changes nothing", async (t) => {
  const d = open(t, "#ready");
  if (d === null) return;
  await d.call("pause");
  await d.call("resume");
  assert.deepEqual(d.sent, []);
  await d.call("start_repair");
  await pass(t, 150 * 60);
  const done = d.sent.filter(([name]) => name === "task_done");
  assert.deepEqual(done, [["task_done", { kind: "verify", repaired: 0 }]]);
  const last = d.sent.filter(([name]) => name === "progress").at(-1)[1];
  assert.deepEqual([last.doneBytes, last.files], [BUILD, 3117]);
});

test("too little space: a normal reply and a disk-full end; another folder, then the install runs", async (t) => {
  const d = open(t, "#disk");
  if (d === null) return;
  assert.equal(await d.call("start_update"), null);
  assert.deepEqual(d.sent, [["task_done", { kind: "download", error: "disk-full" }]]);
  await d.call("pick_install_dir");
  let s = await d.call("get_state");
  assert.deepEqual([s.settings.installDir, s.disk.freeBytes], ["E:\\QUARVEL", 212 * GB]);
  d.sent.length = 0;
  globalThis.DEMO_SPEED = 1000;
  await d.call("start_update");
  await pass(t, 150);
  assert.deepEqual(d.sent.map(([name]) => name), ["progress", "progress", "task_done"]);
  assert.deepEqual(d.sent[2][1], { kind: "download" });
  s = await d.call("get_state");
  assert.deepEqual([s.installed, s.plan], [{ channel: "playtest", version: NEW_VERSION },
    { kind: "none", files: 0, totalFiles: 3117, bytes: 0 }]);
});

test("at the base speed an install takes many steps", async (t) => {
  const d = open(t, "#install");
  if (d === null) return;
  await d.call("start_update");
  await pass(t, 150 * 20);
  assert.equal(d.sent.some(([name]) => name === "task_done"), false);
});

test("play reports the game after 2.6 s, never when still", async (t) => {
  for (const [hash, reported] of [["#launching", true], ["#launching~still", false]]) {
    t.mock.timers.reset();
    const d = open(t, hash);
    if (d === null) return;
    assert.equal(await d.call("play"), null);
    await pass(t, 2600 - 1, 1); // 2.6 s from the reply
    assert.deepEqual(d.sent, [], `${hash}: not yet`);
    await pass(t, 1 + (reported ? 0 : 10000), 1);
    assert.deepEqual(d.sent, reported ? [["game", { running: true }]] : [], hash);
    assert.equal((await d.call("get_state")).running, reported, hash);
  }
});

test("settings, channel, news, notice and report commands", async (t) => {
  const d = open(t, "#ready");
  if (d === null) return;
  await d.call("set_settings", { patch: { limitMBps: 5, language: "en", graphicsMode: "compat" } });
  await d.call("set_settings", { patch: "junk" });
  await d.call("set_channel", { channel: "stable" });
  await d.call("set_channel", { channel: "constructor" });
  await d.call("mark_news_read", { id: "winter" });
  await d.call("mark_news_read", { id: "winter" });
  await d.call("mark_news_read", { id: 7 });
  await d.call("ack_legacy_cleanup_notice");
  const s = await d.call("get_state");
  assert.deepEqual([s.settings.limitMBps, s.settings.language, s.graphics, s.channel, s.settings.readNewsIds],
    [5, "en", { mode: "compat", compat: true, reason: "auto" }, "playtest", ["squad", "medic", "winter"]]);
  assert.deepEqual(await d.call("report_preview"), {
    game: { channel: "playtest", version: NEW_VERSION }, signedIn: true,
    files: [{ name: "launcher.log", fileBytes: 182344, sentBytes: 182344, cut: false },
      { name: "godot.log", fileBytes: 2412000, sentBytes: 1228800, cut: true }],
    launcherLog: "~\\AppData\\Roaming\\quarvel-launcher\\launcher.log",
    gameLog: "~\\AppData\\Roaming\\Godot\\app_userdata\\QUARVEL\\logs\\godot.log",
  });
  let sent = false;
  d.core.call("send_report").then(() => { sent = true; });
  await pass(t, 900, 1);
  assert.equal(sent, false, "not before 900 ms after the call's own delay");
  await pass(t, 10, 1);
  assert.equal(sent, true);
  for (const cmd of ["open_site_url", "restart_launcher", "logout"]) assert.equal(await d.call(cmd), null, cmd);
  assert.equal(d.core.win("min"), undefined);
  assert.deepEqual(d.sent, [], "none of these sends an event");
  assert.deepEqual(snapshotProblems(await d.call("get_state"), DEMO_SHAPE), [], "still the snapshot's shape");
});
