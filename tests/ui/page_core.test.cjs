// The page core in a real browser on the mocked bridge: the news revision, failures, the install
// action, the stale-task race, the clean-up notice, the demo outside the launcher, payloads as text.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const B = require("./browser.cjs");

const why = B.missing();
let server;
let browser;
test.before(async () => {
  if (why) return;
  server = await B.serve();
  browser = await B.launch();
});
test.after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
});

// Runs body on a started page, then checks that the page met no policy violation and no error.
async function onPage(t, opts, body) {
  if (why) return t.skip(why);
  const o = await B.started(browser, server, opts);
  try {
    await body(o.page);
    assert.deepEqual(await o.problems(), []);
  } finally {
    await o.context.close();
  }
}
const state = (page) => page.evaluate(() => document.getElementById("app").getAttribute("data-state"));
const calls = (page, cmd) => page.evaluate((c) => window.__mock.calls(c), cmd);
const noteText = (page) =>
  page.evaluate(() => (document.getElementById("note").classList.contains("on") ? document.getElementById("note-text").textContent : null));

test("the first get_state sends newsRev null, later ones the held revision, and a reply without news keeps the list", async (t) => {
  const news = [{ id: "n1", title: "a" }];
  const first = B.snapshot({ news, newsRev: 7 });
  const second = B.snapshot({ newsRev: 7 });
  delete second.news;
  await onPage(t, { replies: { get_state: [{ value: first }, { value: second }] } }, async (page) => {
    await page.evaluate(() => window.__mock.emit("remote"));
    await B.until(page, () => window.__mock.calls("get_state").length >= 2, null, "second get_state");
    await page.clock.runFor(10);
    const sent = (await calls(page, "get_state")).map((c) => c[1].newsRev);
    assert.deepEqual(sent, [null, 7]);
    assert.deepEqual(await page.evaluate(() => S.news.map((n) => n.id)), ["n1"]);
  });
});

test("a rejected play: a notice for some codes, the problem panel for the rest", async (t) => {
  const cases = [
    { code: "session-expired", notice: true, relogin: true },
    { code: "busy", notice: true },
    { code: "running", notice: true },
    { code: "launch-code-invalid", notice: true },
    { code: "not-installed", notice: false },
    { code: "http-503", notice: false },
    { code: "constructor", notice: false },
  ];
  for (const c of cases) {
    await t.test(c.code, async (t) => {
      await onPage(t, { replies: { get_state: [{ value: B.snapshot() }], play: [{ code: c.code }] } }, async (page) => {
        await page.evaluate(() => { tab = "news"; });
        await page.evaluate(() => act.play());
        const got = await page.evaluate(() => ({ problem, tab, launching: S.launching, expected: PmTexts.errText(problem) }));
        assert.equal(got.launching, false, "the launching flag drops");
        const expected = await page.evaluate((code) => PmTexts.errText(code), c.code);
        if (c.notice) {
          assert.equal(got.problem, null);
          assert.equal(got.tab, "news");
          assert.equal(await noteText(page), expected);
          const before = (await calls(page, "get_state")).length;
          await page.clock.runFor(299);
          assert.equal((await calls(page, "get_state")).length, before, "nothing before 300 ms");
          await page.clock.runFor(2);
          assert.equal((await calls(page, "get_state")).length, before + (c.relogin ? 1 : 0));
          await page.clock.runFor(6000 - 301 - 1);
          assert.equal(await noteText(page), expected, "the notice lasts 6 s");
          await page.clock.runFor(2);
          assert.equal(await noteText(page), null);
        } else {
          assert.equal(got.problem, c.code);
          assert.equal(got.tab, "game");
          assert.equal(await state(page), "problem");
          assert.equal(await noteText(page), null);
        }
      });
    });
  }
});

test("install: the frame-0 record shows before the reply; busy keeps it, disk-full shows the panel", async (t) => {
  const plan = { kind: "install", bytes: 5000, files: 12, totalFiles: 12 };
  const snap = B.snapshot({ installed: null, plan });
  for (const [reply, after] of [
    [{ value: null }, { task: "prepare", problem: null }],
    [{ code: "busy" }, { task: "prepare", problem: null, refreshed: true }],
    [{ code: "disk-full" }, { task: null, problem: "disk-full" }],
  ]) {
    await t.test(JSON.stringify(reply), async (t) => {
      await onPage(t, { replies: { get_state: [{ value: snap }], start_update: [{ hold: true }] } }, async (page) => {
        const before = (await calls(page, "get_state")).length;
        await page.evaluate(() => { act.load(); });
        assert.deepEqual(await page.evaluate(() => task), {
          kind: "prepare", doneBytes: 0, totalBytes: 5000, speedBps: 0, files: 0, totalFiles: 12, paused: false,
        });
        assert.equal(await state(page), "downloading");
        await page.evaluate((r) => window.__mock.release("start_update", r), reply);
        await page.clock.runFor(10);
        const got = await page.evaluate(() => ({ task: task && task.kind, problem }));
        assert.deepEqual(got, { task: after.task, problem: after.problem });
        assert.equal((await calls(page, "get_state")).length, before + (after.refreshed ? 1 : 0));
      });
    });
  }
});

test("a refresh begun before a task_done does not adopt the finished task it still reads", async (t) => {
  const running = { kind: "download", doneBytes: 10, totalBytes: 100, speedBps: 5, files: 1, totalFiles: 3, paused: false };
  const replies = { get_state: [{ value: B.snapshot() }, { hold: true }, { value: B.snapshot() }] };
  await onPage(t, { replies }, async (page) => {
    await page.evaluate(() => window.__mock.emit("remote")); // the held refresh
    await page.evaluate(() => window.__mock.emit("task_done", { kind: "download" }));
    await page.evaluate((v) => window.__mock.release("get_state", { value: v }), B.snapshot({ task: running }));
    await page.clock.runFor(10);
    assert.equal(await page.evaluate(() => task), null);
    assert.notEqual(await state(page), "downloading");
  });
});

test("a refresh that starts after the last task_done adopts a running task", async (t) => {
  const running = { kind: "download", doneBytes: 10, totalBytes: 100, speedBps: 5, files: 1, totalFiles: 3, paused: false };
  await onPage(t, { replies: { get_state: [{ value: B.snapshot() }, { value: B.snapshot({ task: running }) }] } }, async (page) => {
    await page.evaluate(() => window.__mock.emit("remote"));
    await B.until(page, () => task !== null, null, "adopted task");
    assert.equal(await state(page), "downloading");
  });
});

test("leaving blocked hides the blocked notice, never one that replaced it", async (t) => {
  const blocked = { state: "blocked", freedBytes: 0, noticePending: false };
  const running = { state: "running", freedBytes: 0, noticePending: false };
  await onPage(t, { replies: { get_state: [{ value: B.snapshot({ legacyCleanup: blocked }) }] } }, async (page) => {
    const blockedText = await page.evaluate(() => PmTexts.t("legacyCleanupBlocked"));
    assert.equal(await noteText(page), blockedText);
    await page.clock.runFor(60000);
    assert.equal(await noteText(page), blockedText, "the blocked notice lasts");
    // Left while it shows: it goes.
    await page.evaluate((lc) => window.__mock.emit("legacy_cleanup", lc), running);
    assert.equal(await noteText(page), null);
    // Blocked again, then another notice replaces it before the block ends: that one stays.
    await page.evaluate((lc) => window.__mock.emit("legacy_cleanup", lc), blocked);
    assert.equal(await noteText(page), blockedText);
    await page.evaluate(() => window.__mock.emit("launcher_updating", { version: "1.4.0" }));
    const other = await noteText(page);
    assert.match(other, /1\.4\.0/);
    await page.evaluate((lc) => window.__mock.emit("legacy_cleanup", lc), running);
    assert.equal(await noteText(page), other);
  });
});

test("a payload with markup stays text", async (t) => {
  const name = "<img src=x onerror=window.__hit=1>";
  await onPage(t, { replies: { get_state: [{ value: B.snapshot({ account: { name } }) }] } }, async (page) => {
    await page.evaluate((n) => window.__mock.emit("launcher_updating", { version: n }), name);
    const got = await page.evaluate(() => ({
      who: document.getElementById("who-name").textContent,
      imgs: document.querySelectorAll("#who-name img, #note-text img").length,
      note: document.getElementById("note-text").textContent,
      hit: window.__hit === 1,
    }));
    assert.equal(got.who, name);
    assert.ok(got.note.includes(name));
    assert.equal(got.imgs, 0);
    assert.equal(got.hit, false);
  });
});

test("the window buttons go through the bridge's win", async (t) => {
  await onPage(t, { replies: { get_state: [{ value: B.snapshot() }] } }, async (page) => {
    await page.click("#win-min");
    await page.click("#win-close");
    assert.deepEqual(await calls(page, "win"), [["win", "min"], ["win", "close"]]);
  });
});

test("without the bridge over http the demo answers", async (t) => {
  if (why) return t.skip(why);
  const o = await B.open(browser, server, { mock: false });
  try {
    // The demo's replies come after its own short delays: let the page clock run.
    for (let i = 0; i < 400 && (await state(o.page)) === "start"; i++) {
      await o.page.clock.runFor(50);
      await new Promise((r) => setTimeout(r, 10));
    }
    assert.equal(await o.page.evaluate(() => bridgeKind), "demo");
    assert.notEqual(await state(o.page), "start");
    assert.deepEqual(await o.problems(), []);
  } finally {
    await o.context.close();
  }
});

test("a 300 px word at 40 px is fitted to 29 px, one within its room is left at its size", async (t) => {
  await onPage(t, { replies: { get_state: [{ value: B.snapshot() }] } }, async (page) => {
    const sizes = await page.evaluate(() => {
      const out = [];
      for (const w of [300, 200]) {
        const el = document.createElement("div");
        const word = document.createElement("span");
        word.style.setProperty("display", "inline-block");
        word.style.setProperty("width", w + "px");
        el.append(word);
        document.getElementById("left").append(el);
        fit(el, 40, 222);
        out.push(el.style.getPropertyValue("font-size"));
        el.remove();
      }
      return out;
    });
    assert.deepEqual(sizes, ["29px", "40px"]);
  });
});

test("the page does not render while a face of the font is held", async (t) => {
  if (why) return t.skip(why);
  let release;
  const held = new Promise((r) => { release = r; });
  const o = await B.open(browser, server, {
    replies: { get_state: [{ value: B.snapshot() }] },
    route: (page) =>
      page.route(/qx-latin-italic\.woff2$/, async (route) => {
        await held;
        await route.continue();
      }),
  });
  try {
    await B.until(o.page, () => document.readyState === "complete" || document.fonts.status === "loading", null, "load");
    await o.page.clock.runFor(1000);
    assert.equal(await state(o.page), "start");
    assert.deepEqual(await calls(o.page, "get_state"), []);
    release();
    await B.until(o.page, () => document.getElementById("app").getAttribute("data-state") !== "start", null, "render");
    assert.deepEqual(await o.problems(), []);
  } finally {
    release();
    await o.context.close();
  }
});

// The busy main button and an indeterminate progress line: what animates under each motion switch.
const animations = (page) =>
  page.evaluate(() => {
    const go = document.getElementById("go");
    go.disabled = true;
    go.classList.add("busy");
    document.getElementById("bar-run").classList.add("indet");
    // Transitions have no animation name and count as "transition".
    return document.getAnimations().map((a) => a.animationName || "transition").sort();
  });

test("motion on: a busy disabled main button keeps its flash; a disabled one that is not busy has none", async (t) => {
  await onPage(t, { replies: { get_state: [{ value: B.snapshot() }] } }, async (page) => {
    assert.equal(await page.evaluate(() => app.getAttribute("data-motion")), "on");
    assert.deepEqual((await animations(page)).filter((n) => n !== "transition" && n !== "enter"), ["flash", "run-line"]);
    await page.evaluate(() => document.getElementById("go").classList.remove("busy"));
    const left = await page.evaluate(() => document.getAnimations().map((a) => a.animationName).filter((n) => n && n !== "enter"));
    assert.deepEqual(left, ["run-line"]);
  });
});

test("motion off, reduced motion and a still demo switch every animation off", async (t) => {
  const off = B.snapshot({ settings: { language: "ru", motion: false, readNewsIds: [] } });
  for (const [name, opts] of [
    ["the setting", { replies: { get_state: [{ value: off }] } }],
    ["reduced motion", { replies: { get_state: [{ value: B.snapshot() }] }, media: { reducedMotion: "reduce" } }],
  ]) {
    await t.test(name, async (t) => {
      await onPage(t, opts, async (page) => {
        assert.equal(await page.evaluate(() => app.getAttribute("data-motion")), "off");
        assert.deepEqual(await animations(page), []);
        const line = await page.evaluate(() => getComputedStyle(document.getElementById("bar-run")).transform);
        assert.equal(line, "matrix(0.32, 0, 0, 1, 0, 0)", "the line stands at a third");
      });
    });
  }
});

const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__mock.emit(n, p), [name, payload]);
const settle = (page) => page.clock.runFor(10);
const downloading = { kind: "download", doneBytes: 10, totalBytes: 100, speedBps: 5, files: 1, totalFiles: 3, paused: false };

test("side: pause and resume change the record at once, prepare and verify are cancelled", async (t) => {
  const cases = [
    [downloading, "pause", { paused: true, speedBps: 0 }],
    [Object.assign({}, downloading, { paused: true, speedBps: 0 }), "resume", { paused: false, speedBps: 0 }],
    [Object.assign({}, downloading, { kind: "prepare" }), "cancel", { paused: false, speedBps: 5 }],
    [Object.assign({}, downloading, { kind: "verify" }), "cancel", { paused: false, speedBps: 5 }],
  ];
  await onPage(t, { replies: { get_state: [{ value: B.snapshot() }], pause: [{ hold: true }], resume: [{ hold: true }] } }, async (page) => {
    for (const [record, cmd, after] of cases) {
      await page.evaluate((r) => { task = r; act.side(); }, record);
      const got = await page.evaluate(() => ({ paused: task.paused, speedBps: task.speedBps }));
      assert.deepEqual(got, after, cmd);
      const sent = await page.evaluate(() => window.__mock.log.slice(-1)[0][0]);
      assert.equal(sent, cmd);
    }
    const sent = await page.evaluate(() => {
      const before = window.__mock.log.length;
      task = null;
      act.side();
      return window.__mock.log.length - before;
    });
    assert.equal(sent, 0, "no record, no command");
  });
});

test("check: the countdown starts again, and the state is read after the check, also after a refusal", async (t) => {
  await onPage(t, { replies: { get_state: [{ value: B.snapshot() }], check_server: [{ code: "network" }] } }, async (page) => {
    const before = (await calls(page, "get_state")).length;
    const at = await page.evaluate(() => { act.check(); return Date.now(); });
    await settle(page);
    assert.equal(await page.evaluate(() => nextCheck), at + 15000);
    assert.equal((await calls(page, "check_server")).length, 1);
    assert.equal((await calls(page, "get_state")).length, before + 1);
    assert.equal(await page.evaluate(() => problem), "network");
  });
});

test("folder: a new folder with room clears the disk-full problem, one without room keeps it", async (t) => {
  for (const [free, cleared] of [[6000, true], [5000, false]]) {
    await t.test(String(free), async (t) => {
      const small = B.snapshot({ installed: null, plan: { kind: "install", bytes: 5000, files: 1 }, disk: { freeBytes: 10 } });
      const big = B.snapshot({ installed: null, plan: { kind: "install", bytes: 5000, files: 1 }, disk: { freeBytes: free } });
      await onPage(t, { replies: { get_state: [{ value: small }, { value: big }], pick_install_dir: [{ value: null }] } }, async (page) => {
        await page.evaluate(() => { problem = "disk-full"; render(); });
        await page.evaluate(() => act.folder());
        assert.equal(await page.evaluate(() => problem), cleared ? null : "disk-full");
      });
    });
  }
});

test("the events: progress, task_done, game, the launcher's update, remote, system, relay and crash report", async (t) => {
  await onPage(t, { replies: { get_state: [{ value: B.snapshot() }] } }, async (page) => {
    const gets = async () => (await calls(page, "get_state")).length;
    // A new phase clears the problem and the check result; the same phase keeps them.
    await page.evaluate(() => { problem = "x"; checked = 3; });
    await emit(page, "progress", downloading);
    assert.deepEqual(await page.evaluate(() => [problem, checked, task.kind]), [null, null, "download"]);
    await page.evaluate(() => { problem = "x"; });
    await emit(page, "progress", Object.assign({}, downloading, { doneBytes: 20 }));
    assert.equal(await page.evaluate(() => problem), "x");
    // task_done: an error becomes the problem on the game page; a check leaves its count.
    let n = await gets();
    await page.evaluate(() => { tab = "news"; });
    await emit(page, "task_done", { kind: "download", error: "hash-mismatch" });
    await settle(page);
    assert.deepEqual(await page.evaluate(() => [task, problem, tab]), [null, "hash-mismatch", "game"]);
    assert.equal(await gets(), n + 1);
    for (const [r, want] of [[{ kind: "verify", repaired: 4 }, 4], [{ kind: "verify" }, 0], [{ kind: "verify", cancelled: true }, null]]) {
      await page.evaluate(() => { checked = null; });
      await emit(page, "task_done", r);
      assert.equal(await page.evaluate(() => checked), want, JSON.stringify(r));
    }
    // game: a failed start, a crash with the simple-graphics fall-back.
    await page.evaluate(() => { problem = null; S.launching = true; tab = "news"; });
    await emit(page, "game", { running: false, startFailed: true });
    assert.deepEqual(await page.evaluate(() => [problem, S.launching, tab]), ["start-failed", false, "game"]);
    await page.evaluate(() => { problem = null; });
    await emit(page, "game", { running: false, crashed: true, fallback: true });
    assert.deepEqual(await page.evaluate(() => [problem, problem_compat]), ["crashed", true]);
    // The launcher's own update: lasting notices, the second with a restart button.
    await emit(page, "launcher_updating", { version: "1.4.0" });
    await page.clock.runFor(60000);
    assert.equal(await noteText(page), await page.evaluate(() => PmTexts.t("launcherUpdating")("1.4.0")));
    await emit(page, "launcher_updated", { version: "1.4.0" });
    await page.click("#note-go");
    assert.equal((await calls(page, "restart_launcher")).length, 1);
    // remote and system read the state again.
    n = await gets();
    await emit(page, "remote");
    await emit(page, "system");
    await settle(page);
    assert.equal(await gets(), n + 2);
    // The relay: a lasting notice whose button sets the route and checks the server over it.
    await emit(page, "suggest_relay");
    await page.clock.runFor(60000);
    assert.equal(await noteText(page), await page.evaluate(() => PmTexts.t("suggestRelay")));
    const mark = await page.evaluate(() => window.__mock.log.length);
    await page.click("#note-go");
    await B.until(page, (m) => window.__mock.log.length >= m + 4, mark, "route calls");
    await settle(page);
    const seq = await page.evaluate((m) => window.__mock.log.slice(m).map((c) => c[0]), mark);
    assert.deepEqual(seq, ["set_settings", "get_state", "check_server", "get_state"]);
    assert.deepEqual((await calls(page, "set_settings")).slice(-1)[0][1], { patch: { route: "relay" } });
    assert.equal(await noteText(page), null);
    // A crash report: 8 s; another kind: nothing.
    await emit(page, "report_sent", { kind: "manual" });
    assert.equal(await noteText(page), null);
    await emit(page, "report_sent", { kind: "crash" });
    await page.clock.runFor(7999);
    assert.equal(await noteText(page), await page.evaluate(() => PmTexts.t("crashSent")));
    await page.clock.runFor(2);
    assert.equal(await noteText(page), null);
  });
});

test("the clean-up's done notice: acknowledged at once when installed, else the install follows sign-in", async (t) => {
  const pending = { state: "done", freedBytes: 3 * 1073741824, noticePending: true };
  await t.test("installed", async (t) => {
    await onPage(t, { replies: { get_state: [{ value: B.snapshot() }] } }, async (page) => {
      await emit(page, "legacy_cleanup", pending);
      const text = await page.evaluate(() => PmTexts.t("legacyCleanupDone")(PmTexts.fmtBytes(3 * 1073741824)));
      assert.equal(await noteText(page), text);
      assert.equal((await calls(page, "ack_legacy_cleanup_notice")).length, 1);
      assert.equal((await calls(page, "start_update")).length, 0);
      await page.clock.runFor(11999);
      assert.equal(await noteText(page), text);
      await page.clock.runFor(2);
      assert.equal(await noteText(page), null);
    });
  });
  await t.test("signed out, not installed", async (t) => {
    const plan = { kind: "install", bytes: 100, files: 1 };
    const out = B.snapshot({ account: null, installed: null, plan, legacyCleanup: pending });
    const signed = B.snapshot({ installed: null, plan, legacyCleanup: pending });
    await onPage(t, { replies: { get_state: [{ value: out }, { value: signed }] } }, async (page) => {
      assert.equal((await calls(page, "ack_legacy_cleanup_notice")).length, 0);
      assert.equal((await calls(page, "start_update")).length, 0);
      await emit(page, "remote"); // the snapshot after sign-in
      await B.until(page, () => window.__mock.calls("start_update").length === 1, null, "the install");
      assert.equal((await calls(page, "ack_legacy_cleanup_notice")).length, 1);
      await emit(page, "remote");
      await settle(page);
      assert.equal((await calls(page, "start_update")).length, 1, "only once");
    });
  });
});

test("the launcher-updated notice shows once, and never after a clean-up notice", async (t) => {
  await t.test("once", async (t) => {
    await onPage(t, { replies: { get_state: [{ value: B.snapshot({ launcherUpdatedTo: "1.3.2" }) }] } }, async (page) => {
      const text = await page.evaluate(() => PmTexts.t("launcherUpdatedTo")("1.3.2"));
      assert.equal(await noteText(page), text);
      await page.clock.runFor(6001);
      assert.equal(await noteText(page), null);
      await emit(page, "remote");
      await settle(page);
      assert.equal(await noteText(page), null);
    });
  });
  await t.test("after the clean-up", async (t) => {
    const blocked = { state: "blocked", freedBytes: 0, noticePending: false };
    await onPage(t, { replies: { get_state: [{ value: B.snapshot({ launcherUpdatedTo: "1.3.2", legacyCleanup: blocked }) }] } }, async (page) => {
      assert.equal(await noteText(page), await page.evaluate(() => PmTexts.t("legacyCleanupBlocked")));
      await emit(page, "legacy_cleanup", { state: "done", freedBytes: 0, noticePending: false });
      assert.equal(await noteText(page), null);
    });
  });
});

test("the hidden attribute wins over display rules", async (t) => {
  await onPage(t, { replies: { get_state: [{ value: B.snapshot() }] } }, async (page) => {
    const shown = await page.evaluate(() => {
      const out = {};
      for (const id of ["second", "note-go"]) {
        const el = document.getElementById(id);
        el.hidden = true;
        out[id] = getComputedStyle(el).display;
      }
      return out;
    });
    assert.deepEqual(shown, { second: "none", "note-go": "none" });
  });
});

test("a launcher page without its bridge says so and calls nothing", async (t) => {
  if (why) return t.skip(why);
  // The page believes it is under the launcher's scheme: the rules' choice is made "missing".
  const context = await browser.newContext({ viewport: { width: 1280, height: 760 } });
  const page = await context.newPage();
  try {
    await page.clock.install({ time: B.START });
    await page.addInitScript(() => {
      let rules;
      Object.defineProperty(window, "PmRules", {
        configurable: true,
        get: () => rules,
        set: (v) => { rules = Object.freeze(Object.assign({}, v, { bridgeKind: () => "missing" })); },
      });
      window.__calls = [];
      window.quarvelShell = { call: (c) => { window.__calls.push(c); return Promise.resolve(null); }, on: () => {}, win: () => {} };
    });
    await page.goto(`http://127.0.0.1:${server.address().port}/index.html`, { waitUntil: "domcontentloaded", timeout: 20000 });
    await B.until(page, () => document.getElementById("note").classList.contains("on"), null, "the notice");
    await page.clock.runFor(60000);
    const got = await page.evaluate(() => ({
      text: document.getElementById("note-text").textContent,
      want: PmTexts.t("noBridge"),
      calls: window.__calls,
      state: document.getElementById("app").getAttribute("data-state"),
      demo: typeof S === "object" && S !== null,
    }));
    assert.equal(got.text, got.want);
    assert.deepEqual(got.calls, []);
    assert.equal(got.state, "start");
    assert.equal(got.demo, false, "no sample state");
  } finally {
    await context.close();
  }
});

test("lean alignment: each line of the column starts 0.2 × its height above the column's foot further right", async (t) => {
  await onPage(t, { replies: { get_state: [{ value: B.snapshot() }] } }, async (page) => {
    const margins = await page.evaluate(() => {
      const box = document.getElementById("left");
      box.replaceChildren();
      for (const h of [20, 30, 40]) {
        const d = document.createElement("div");
        d.style.setProperty("height", h + "px");
        d.style.setProperty("width", "10px");
        box.append(d);
      }
      leanUp(box);
      return Array.from(box.children, (c) => c.style.getPropertyValue("margin-left"));
    });
    // Column 118 px high (three lines, two gaps of 14): (118 − 0 − 20) × 0.2, (118 − 34 − 30) × 0.2, 0.
    assert.deepEqual(margins, ["20px", "11px", "0px"]);
  });
});

test("the state poll reads every 15 s while no task shows, and not while one does", async (t) => {
  await onPage(t, { replies: { get_state: [{ value: B.snapshot() }] } }, async (page) => {
    const gets = async () => (await calls(page, "get_state")).length;
    const n = await gets();
    await page.clock.runFor(14990);
    assert.equal(await gets(), n);
    await page.clock.runFor(20);
    assert.equal(await gets(), n + 1);
    await emit(page, "progress", downloading);
    await page.clock.runFor(30000);
    assert.equal(await gets(), n + 1, "no poll while a task shows");
  });
});

// Records when the countdown's tick runs: each tick looks its element up first.
const probeTicks = (page) =>
  page.evaluate(() => {
    window.__ticks = [];
    const get = document.getElementById.bind(document);
    document.getElementById = (id) => {
      if (id === "tick") window.__ticks.push(Date.now());
      return get(id);
    };
  });
const hide = (page, hidden) =>
  page.evaluate((h) => {
    if (h) Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
    else delete document.hidden;
  }, hidden);

test("the countdown: at 0 a server check and the count again from 15; while the page is hidden it stands still", async (t) => {
  const offline = B.snapshot({ server: { online: false } });
  await onPage(t, { replies: { get_state: [{ value: offline }], check_server: [{ value: null }] } }, async (page) => {
    assert.equal(await state(page), "offline");
    const shown = () => page.evaluate(() => document.getElementById("tick").textContent);
    const count = (n) => page.evaluate((v) => v + PmTexts.NB + tx("sec"), n);
    const checks = async () => (await calls(page, "check_server")).length;
    await probeTicks(page);
    await page.clock.runFor(1000);
    const [first] = await page.evaluate(() => window.__ticks);
    assert.ok(first, "a tick every second");
    // Due 2.5 s after that tick: the next ticks find 1.5 s and 0.5 s left (whole seconds rounded
    // up: 2 and 1), the one after is past it.
    await page.evaluate((at) => { nextCheck = at; }, first + 2500);
    await page.clock.runFor(1000);
    assert.equal(await shown(), await count(2));
    await page.clock.runFor(1000);
    assert.equal(await shown(), await count(1));
    assert.equal(await checks(), 0, "no check before the count reaches 0");
    await page.clock.runFor(1000);
    assert.equal(await checks(), 1, "the count reached 0: a check");
    assert.equal(await page.evaluate(() => nextCheck), first + 3000 + 15000, "due 15 s after the check");
    await page.clock.runFor(1000);
    assert.equal(await shown(), await count(14), "the count started again at 15");
    // On to the state poll 15 s after load (the timers started together, the first tick 1 s in):
    // its render shows the same count as the tick.
    await page.clock.runFor(first - 1000 + 15000 - (first + 4000));
    assert.equal(await shown(), await count(4));
    // Hidden (the window minimized), up to just before the next poll: no tick changes the count
    // or checks, though the check falls due meanwhile.
    await hide(page, true);
    await page.clock.runFor(9000);
    assert.equal(await shown(), await count(4), "the count stands still");
    assert.equal(await checks(), 1, "no check while hidden");
    // Visible again: the check that fell due comes at the next tick.
    await hide(page, false);
    await page.clock.runFor(1000);
    assert.equal(await checks(), 2);
  });
});

test("a progress event starts a new phase on another kind or another paused state, and only then clears the problem", async (t) => {
  const paused = Object.assign({}, downloading, { paused: true, speedBps: 0 });
  const cases = [
    ["no task before", null, downloading, true],
    ["the same phase, more bytes", downloading, Object.assign({}, downloading, { doneBytes: 20 }), false],
    ["paused", downloading, paused, true],
    ["resumed", paused, downloading, true],
    ["another kind", downloading, Object.assign({}, downloading, { kind: "apply" }), true],
  ];
  await onPage(t, { replies: { get_state: [{ value: B.snapshot() }] } }, async (page) => {
    for (const [name, before, next, cleared] of cases) {
      await page.evaluate((b) => { task = b; problem = "x"; checked = 3; }, before);
      await emit(page, "progress", next);
      assert.deepEqual(await page.evaluate(() => [problem, checked]), cleared ? [null, null] : ["x", 3], name);
      assert.deepEqual(await page.evaluate(() => task), next, name);
    }
  });
});

test("a refresh adopts the snapshot's running task only while the page shows none", async (t) => {
  const theirs = Object.assign({}, downloading, { kind: "apply", doneBytes: 90 });
  const replies = { get_state: [{ value: B.snapshot() }, { value: B.snapshot({ task: theirs }) }] };
  await onPage(t, { replies }, async (page) => {
    await emit(page, "progress", downloading);
    await emit(page, "remote");
    await B.until(page, () => window.__mock.calls("get_state").length >= 2, null, "the refresh");
    await settle(page);
    assert.deepEqual(await page.evaluate(() => task), downloading, "the page's own task stays");
    await page.evaluate(() => { task = null; });
    await emit(page, "remote");
    await B.until(page, () => task !== null, null, "adopted task");
    assert.deepEqual(await page.evaluate(() => task), theirs);
  });
});

test("the clean-up's automatic install waits for the server to be online and a plan that installs", async (t) => {
  const pending = { state: "done", freedBytes: 1024, noticePending: true };
  const install = { kind: "install", bytes: 100, files: 1 };
  const snaps = [
    ["the server offline", B.snapshot({ installed: null, plan: install, legacyCleanup: pending, server: { online: false } })],
    ["a plan that updates", B.snapshot({ installed: null, plan: { kind: "update", bytes: 100, files: 1 }, legacyCleanup: pending })],
    ["no plan", B.snapshot({ installed: null, plan: null, legacyCleanup: pending })],
  ];
  const ready = B.snapshot({ installed: null, plan: install, legacyCleanup: pending });
  const replies = { get_state: snaps.map(([, v]) => ({ value: v })).concat([{ value: ready }]) };
  await onPage(t, { replies }, async (page) => {
    for (const [name] of snaps) {
      await settle(page);
      assert.equal((await calls(page, "start_update")).length, 0, name);
      assert.equal((await calls(page, "ack_legacy_cleanup_notice")).length, 0, name);
      await emit(page, "remote");
      await B.until(page, (n) => window.__mock.calls("get_state").length > n, snaps.findIndex(([n]) => n === name) + 1, "the next snapshot");
    }
    await B.until(page, () => window.__mock.calls("start_update").length === 1, null, "the install");
    assert.equal((await calls(page, "ack_legacy_cleanup_notice")).length, 1);
  });
});

test("a game event brings the game page forward only for a problem of a game that is not running", async (t) => {
  const cases = [
    ["a failed start", null, { running: false, startFailed: true }, "start-failed", "game"],
    ["a crash", null, { running: false, crashed: true }, "crashed", "game"],
    ["a clean end, no problem", null, { running: false }, null, "news"],
    ["an earlier problem, the game ended", "network", { running: false }, "network", "game"],
    ["an earlier problem, the game runs", "network", { running: true }, "network", "news"],
    ["a crash reported while running", null, { running: true, crashed: true }, "crashed", "news"],
  ];
  await onPage(t, { replies: { get_state: [{ value: B.snapshot() }] } }, async (page) => {
    for (const [name, before, g, problemAfter, tabAfter] of cases) {
      await page.evaluate((p) => { problem = p; tab = "news"; }, before);
      await emit(page, "game", g);
      assert.deepEqual(await page.evaluate(() => [problem, tab]), [problemAfter, tabAfter], name);
      await settle(page);
    }
  });
});

test("a legacy_cleanup event before the first snapshot is dropped: the snapshot carries the status", async (t) => {
  if (why) return t.skip(why);
  const done = { state: "done", freedBytes: 0, noticePending: false };
  const o = await B.open(browser, server, { replies: { get_state: [{ hold: true }] } });
  try {
    await B.until(o.page, () => window.__mock.held.length === 1, null, "the first get_state");
    await o.page.evaluate(() => window.__mock.emit("legacy_cleanup", { state: "blocked", freedBytes: 0, noticePending: false }));
    assert.equal(await o.page.evaluate(() => S), null);
    await o.page.evaluate((v) => window.__mock.release("get_state", { value: v }), B.snapshot({ legacyCleanup: done }));
    await B.until(o.page, () => S !== null, null, "the first snapshot");
    await o.page.clock.runFor(10);
    assert.deepEqual(await o.page.evaluate(() => S.legacyCleanup), done);
    assert.equal(await noteText(o.page), null, "no blocked notice from the dropped event");
    assert.deepEqual(await o.problems(), []);
  } finally {
    await o.context.close();
  }
});
