// Checks the page rules of rules.js from outside the page, under node's own test runner.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const R = require("./rules.js");

const cases = (t, rows, fn) => {
  for (const row of rows) fn(row, `${t}: ${JSON.stringify(row[0])}`);
};

test("the same object is the global and the module's export", () => {
  assert.equal(globalThis.PmRules, R);
  assert.deepEqual([R.MIN_NAME, R.MAX_NAME, R.MIN_PASSWORD, R.MAX_PASSWORD, R.LATE_MS], [3, 16, 8, 64, 10800000]);
  assert.deepEqual(R.THEMES, ["blue", "green", "pink", "signal", "violet", "winter", "yellow"]);
  assert.deepEqual(R.BOTS, ["null", "prism", "relay", "ninja", "apex", "winter", "signal"]);
  assert.equal(R.MONTHS, undefined, "the month names stay inside");
});

test("callsigns", () => {
  const latin16 = "abcdefghijklmnop";
  cases("nameError", [
    ["", "name-short"], ["ab", "name-short"], [undefined, "name-short"], [null, "name-short"], [12345, "name-short"],
    ["abc", null], [latin16, null], [latin16 + "q", "name-long"], ["1" + latin16, "name-long"],
    ["1abc", "name-start"], ["_abc", "name-start"], ["-abc", "name-start"], ["@abc", "name-start"],
    ["[abc", "name-start"], ["`abc", "name-start"], ["{abc", "name-start"], ["Џabc", "name-start"],
    ["a b", "name-symbols"], ["ab.c", "name-symbols"], ["abé", "name-symbols"], ["abѐ", "name-symbols"],
    ["ab\u0451\u0450", "name-symbols"], ["ab１", "name-symbols"], ["ab\ud800", "name-symbols"],
    ["Vor0n_-", null], ["Ворон", null], ["Ёлка", null], ["ёж_1", null], ["аяАЯёЁ", null], ["azAZ09", null],
    ["VorОн", "name-mixed"], ["Ворon", "name-mixed"],
    // A bad sign anywhere wins over a mix of alphabets.
    ["abОн.", "name-symbols"],
    // Outside the Basic Multilingual Plane: two code units, never a letter.
    ["a😀", "name-symbols"], ["😀abc", "name-start"], ["abcdefghijklmn😀", "name-symbols"],
    ["abcdefghijklmno😀", "name-long"], ["𝐀bc", "name-start"],
  ], ([name, want], label) => assert.equal(R.nameError(name), want, label));
});

test("passwords and consent", () => {
  cases("passwordError", [
    ["1234567", "password-short"], ["12345678", null], ["x".repeat(64), null], ["x".repeat(65), "password-long"],
    ["", "password-short"], [undefined, "password-short"], [12345678, "password-short"],
    ["😀😀😀😀", null], ["😀😀😀", "password-short"], ["        ", null],
  ], ([p, want], label) => assert.equal(R.passwordError(p), want, label));
  cases("registerLegalError", [
    [false, "legal-required"], [undefined, "legal-required"], [null, "legal-required"], [0, "legal-required"],
    ["", "legal-required"], [true, null], [1, null],
  ], ([v, want], label) => assert.equal(R.registerLegalError(v), want, label));
});

test("task record → view state and side command", () => {
  // kind, paused, done → [taskUiState, taskSideCommand]
  const rows = [
    ["prepare", false, false, "downloading", "cancel"], ["prepare", true, false, "paused", "cancel"],
    ["download", false, false, "downloading", "pause"], ["download", true, false, "paused", "resume"],
    ["apply", false, false, "downloading", "pause"], ["apply", true, false, "paused", "resume"],
    ["verify", false, false, "verifying", "cancel"], ["verify", true, false, "paused", "cancel"],
  ];
  for (const [kind, paused, , ui, side] of rows) {
    for (const done of [false, true]) {
      const task = { kind, paused, done, doneBytes: 5, totalBytes: 10 };
      const label = JSON.stringify(task);
      assert.equal(R.taskUiState(task), done ? null : ui, label);
      assert.equal(R.taskSideCommand(task), done ? null : side, label);
    }
  }
  for (const none of [null, undefined, 7, "download", true]) {
    assert.deepEqual([R.taskUiState(none), R.taskSideCommand(none)], [null, null], String(none));
  }
});

test("indeterminate progress", () => {
  const rows = [
    [null, false],
    [{ kind: "prepare", doneBytes: 5, totalBytes: 10, files: 3 }, true],
    [{ kind: "prepare", paused: true }, false],
    [{ kind: "download", doneBytes: 0, totalBytes: 1000 }, true],
    [{ kind: "download", doneBytes: 0, totalBytes: 1000, paused: true }, false],
    [{ kind: "download", doneBytes: 1, totalBytes: 1000 }, false],
    [{ kind: "download", doneBytes: 0, totalBytes: 1000, files: 4 }, true],
    [{ kind: "download", doneBytes: 5, totalBytes: 0 }, true],
    [{ kind: "download", doneBytes: 5 }, true],
    [{ kind: "download", doneBytes: "5", totalBytes: "10" }, true],
    [{ kind: "apply", doneBytes: 0, totalBytes: 1000, files: 0 }, true],
    [{ kind: "apply", doneBytes: 0, totalBytes: 1000, files: 1 }, false],
    [{ kind: "apply", doneBytes: 1, totalBytes: 1000 }, false],
    [{ kind: "verify", doneBytes: 512, totalBytes: 1000 }, false],
    [{ kind: "verify", doneBytes: 0, totalBytes: 1000, files: 2 }, false],
    [{ kind: "verify", doneBytes: -1, totalBytes: 1000 }, true],
    [{ kind: "download", doneBytes: 0, totalBytes: 1000, done: true }, false],
  ];
  for (const [task, want] of rows) assert.equal(R.isProgressIndeterminate(task), want, JSON.stringify(task));
});

test("whether the file check may start", () => {
  const ok = { installed: { channel: "playtest", version: "1" }, running: false, launching: false };
  const rows = [
    ["installed and idle", ok, null, false],
    ["no state", null, null, true],
    ["not installed", { ...ok, installed: null }, null, true],
    ["running", { ...ok, running: true }, null, true],
    ["launching", { ...ok, launching: true }, null, true],
    ["a running download", ok, { kind: "download", doneBytes: 1, totalBytes: 9 }, true],
    ["a paused download", ok, { kind: "download", paused: true }, true],
    ["a finished download", ok, { kind: "download", done: true }, false],
  ];
  for (const [label, state, task, want] of rows) assert.equal(R.isRepairDisabled(state, task), want, label);
});

test("merge: launching, lastResult and news", () => {
  const news = [{ id: "a" }];
  const prev = { launching: true, lastResult: { code: "x" }, news };
  assert.equal(R.mergeRemoteState(prev, { running: false }, false, 0).launching, true);
  assert.equal(R.mergeRemoteState(prev, { running: true }, false, 0).launching, false);
  assert.equal(R.mergeRemoteState({}, { running: false, launching: true }, false, 0).launching, false);
  assert.equal(R.mergeRemoteState(null, { launching: true }, false, 0).launching, false);

  const once = R.mergeRemoteState(prev, {}, true, 0);
  assert.deepEqual(once.lastResult, { code: "x" });
  assert.deepEqual(R.mergeRemoteState(once, {}, true, 0).lastResult, { code: "x" }, "kept over two merges");
  assert.equal("lastResult" in R.mergeRemoteState(prev, {}, false, 0), false, "dropped without the flag");

  assert.equal(R.mergeRemoteState(prev, {}, false, 0).news, news, "the very list object is kept");
  const fresh = [{ id: "b" }];
  assert.equal(R.mergeRemoteState(prev, { news: fresh }, false, 0).news, fresh);
  assert.deepEqual(R.mergeRemoteState(null, {}, false, 0).news, []);
  assert.deepEqual(R.mergeRemoteState({ news: "junk" }, {}, false, 0).news, []);

  const next = { server: { online: true }, other: 1 };
  assert.equal(R.mergeRemoteState(prev, next, false, 0), next, "completed in place");
  assert.deepEqual(next, { server: { online: true, maintenance: null }, other: 1, news, launching: true,
    season: null, event: null });
  const noServer = R.mergeRemoteState(null, {}, false, 0);
  assert.equal("server" in noServer, false, "no server object is made");
});

test("look records keep only what they carry", () => {
  const item = JSON.parse('{"__proto__": "x", "id": "s", "number": 0, "name": "", "nameEn": "N", "text": null,' +
    ' "textEn": "T", "startsIso": "", "endsIso": "", "theme": "gold", "bot": "titan", "snow": "yes", "newsId": ""}');
  const live = { seasons: [item] };
  const got = R.liveState(live, 1000, "ru").season;
  assert.deepEqual(Object.keys(got).sort(), ["__proto__", "id", "nameEn", "snow", "textEn"]);
  assert.equal(Object.getPrototypeOf(got), Object.prototype, "a __proto__ key stays a plain key");
  assert.equal(got.snow, false);
});

test("no member throws for odd values", () => {
  const odd = [undefined, null, 0, -1, NaN, Infinity, "", "x", "2026-13-45", true, [], [null, 3, "x", {}],
    {}, { seasons: "x", events: [null, 3] }, { kind: "verify", totalBytes: "a" }, () => 1, Symbol("s"),
    Object.create(null), { startsIso: 5, untilIso: {} }, { installed: 1, news: 3, server: 4 }];
  const members = ["nameError", "passwordError", "registerLegalError", "taskUiState", "taskSideCommand",
    "isProgressIndeterminate", "isRepairDisabled", "liveState", "untilText", "mergeRemoteState"];
  let calls = 0;
  for (const m of members) {
    for (const [i, a] of odd.entries()) {
      for (const [j, b] of [undefined, null, 0, NaN, "x", {}, 1765281600000].entries()) {
        assert.doesNotThrow(() => R[m](a, b, a), `${m}: odd value ${i}, second value ${j}`);
        calls++;
      }
    }
  }
  assert.equal(calls, members.length * odd.length * 7);
  assert.deepEqual(R.liveState(undefined, 0, "ru"), { season: null, event: null, maintenance: null });
  assert.deepEqual(R.liveState({ seasons: "x", events: [null, 3] }, 0, "ru"),
    { season: null, event: null, maintenance: null });
});
