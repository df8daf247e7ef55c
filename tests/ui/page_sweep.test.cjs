// Every sample state of the demo in both languages, in a real browser with the clock and zone
// fixed: what each state shows (root switches, main and second button, title, lead, bar, cards),
// that nothing one-line is wider than its box and nothing overlaps, and a screenshot of each in
// build/page-shots/ for review.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const B = require("./browser.cjs");
const X = require("../../ui/texts.js");

const OUT = path.join(__dirname, "..", "..", "build", "page-shots");
const STEP_MS = 100;
const SECOND_STEP_MS = 1200; // the demo's call delays (700 ms at most), its second step and the answers to it

// Text of a key in a language, with values for a routine.
function tr(lang, key, ...values) {
  X.setLang(lang);
  const v = X.t(key);
  return typeof v === "function" ? v(...values) : v;
}
const problemEntry = (lang, code) => (X.setLang(lang), X.t("problems")[code]);

// The percentages are the views' own: floor(done ÷ total × 100) of the demo's whole-byte records,
// so 0.71, 0.88 and 0.64 of a total read 70, 87 and 63.
// state → expected: view state, page, main word (key or routine of the language), main classes,
// disabled, second word, the column's title lines.
const ALL = {
  login: { id: "login", tab: "auth", main: "doLogin", off: true },
  register: { id: "login", tab: "auth", main: "doRegister", off: true },
  autherror: { id: "login", tab: "auth", main: "doLogin", msg: (l) => (X.setLang(l), X.errText("bad-credentials")) },
  cleanup: { id: "login", tab: "auth", main: "doLogin", off: true, note: (l) => tr(l, "legacyCleanupDone", (X.setLang(l), X.fmtBytes(6.4 * 1073741824))) },
  cleanupblocked: { id: "login", tab: "auth", main: "doLogin", off: true, note: (l) => tr(l, "legacyCleanupBlocked") },
  preparing: { id: "downloading", main: "stop", cls: "call calm busy", lead: "prepLead", pct: "0" },
  download: { id: "downloading", main: "pause", cls: "call calm", lead: "loadLead", pct: "47" },
  apply: { id: "downloading", main: "pause", cls: "call calm", lead: "applyLead", pct: "87" },
  updating: { id: "downloading", main: "pause", cls: "call calm", lead: "updLead", pct: "70" },
  newsload: { id: "downloading", tab: "news", main: "pause", cls: "call calm", bar0: (l) => tr(l, "loadLead") + " 47\u00a0%" },
  paused: { id: "paused", main: "resume", cls: "call", lead: "pauseLead", pct: "47" },
  verify: { id: "verifying", main: "stop", cls: "call calm", lead: "verifyLead", pct: "63" },
  running: { id: "running", main: "hideWin", cls: "call calm", title: "runTitle" },
  "launching~still": { id: "launching", main: "launching", cls: "call busy", off: true },
  disk: { id: "problem", main: (l) => problemEntry(l, "disk-full")[2], second: (l) => problemEntry(l, "disk-full")[3], title: (l) => problemEntry(l, "disk-full")[0] },
  locked: { id: "problem", main: (l) => problemEntry(l, "file-locked")[2], title: (l) => problemEntry(l, "file-locked")[0] },
  broken: { id: "problem", main: (l) => problemEntry(l, "hash-mismatch")[2], title: (l) => problemEntry(l, "hash-mismatch")[0] },
  neterror: { id: "problem", main: (l) => problemEntry(l, "network")[2], title: (l) => problemEntry(l, "network")[0] },
  startfail: { id: "problem", main: (l) => problemEntry(l, "start-failed")[2], second: (l) => problemEntry(l, "start-failed")[3] },
  crash: { id: "problem", main: (l) => problemEntry(l, "crashed")[2], second: (l) => problemEntry(l, "crashed")[3] },
  closed: { id: "closed", main: "again", title: "closedTitle" },
  offline: { id: "offline", main: "again", title: "offTitle" },
  manifest: { id: "manifest", main: "again", title: "manTitle" },
  nobuild: { id: "none", main: "again", cls: "call calm", title: "noneTitle" },
  install: { id: "install", main: "install", lead: "tagline" },
  update: { id: "update", main: "update", title: "updTitle" },
  checked: { id: "checked", main: "play", title: (l) => tr(l, "okFixed", 3) },
  ready: { id: "ready", main: "play", cards: 3 },
  event: { id: "ready", main: "play", theme: "winter", lead: "event" },
  news: { id: "ready", tab: "news", main: "play" },
  read: { id: "ready", tab: "read", main: "play" },
  notes: { id: "update", tab: "read", main: "update" },
  settings: { id: "ready", tab: "settings", main: "play" },
  report: { id: "ready", tab: "report", main: "send", second: "back" },
  account: { id: "ready", main: "play", menu: true },
  newlauncher: { id: "ready", main: "play", note: (l) => tr(l, "launcherUpdate", "1.4.0") },
};
const ONLY = process.env.SWEEP_ONLY ? process.env.SWEEP_ONLY.split(",") : null;
const STATES = ONLY ? Object.fromEntries(Object.entries(ALL).filter(([k]) => ONLY.includes(k))) : ALL;
const word = (v, lang) => (v === undefined ? undefined : typeof v === "function" ? v(lang) : tr(lang, v));

// What the page shows, read in the page.
function shown() {
  // The entrances run on the document's own timeline: finished, everything stands in its place.
  // The looping decorations (the busy main button's flash band, the running line) are held at
  // their start: the band sweeps out past the face's right edge at the end of each pass, which
  // the face's scroll width counts, so a measure (and a picture) never depends on the moment.
  for (const a of document.getAnimations()) {
    if (a.animationName === "enter") a.finish();
    else if (a.animationName) {
      a.pause();
      a.currentTime = 0;
    }
  }
  const $ = (id) => document.getElementById(id);
  const app = $("app");
  const vis = (el) => el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";
  const page = document.querySelector(".page.on");
  const tt = page.querySelector("#left .title:not(.pct), #auth-title, #read-title, h1");
  const pct = page.querySelector("#left .title.pct");
  const lead = page.querySelector("#left .lead");
  const problems = [];
  // One-line things never wider than their box.
  for (const el of document.querySelectorAll(".plate, .opt, #tabs button, #info b, #info span, .face-b, .tag, .facts > div, .title > div, .card .name, .line b, .check span")) {
    if (!vis(el)) continue;
    if (el.scrollWidth > el.clientWidth + 1) problems.push("too wide: " + el.textContent);
  }
  // Text inside the window.
  for (const el of page.querySelectorAll("p, h1, h2, dt, dd, li, .name, small, b, span, button")) {
    if (!vis(el) || el.closest("#read-body")) continue;
    const r = el.getBoundingClientRect();
    if (r.width > 0 && (r.left < -1 || r.right > 1281 || r.top < 55 || r.bottom > 665)) problems.push("outside: " + el.textContent.slice(0, 40));
  }
  // The column and the cards apart; the bar's entries clear of its buttons.
  const rects = (sel) => [...document.querySelectorAll(sel)].filter(vis).map((e) => e.getBoundingClientRect());
  const cross = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  if (page.id === "p-game") {
    for (const a of rects("#left > *")) for (const b of rects("#cards .cw")) if (cross(a, b)) problems.push("column over a card");
  }
  const info = rects("#info > div");
  const buttons = rects("#second, #go");
  for (const a of info) for (const b of buttons) if (cross(a, b)) problems.push("bar entry under a button");
  for (let i = 1; i < info.length; i++) if (cross(info[i - 1], info[i])) problems.push("bar entries overlap");
  const stage = $("stage").getBoundingClientRect();
  return {
    state: app.getAttribute("data-state"), tab: app.getAttribute("data-tab"), theme: app.getAttribute("data-theme"),
    main: $("go").textContent, cls: $("go").className, off: $("go").disabled,
    second: $("second").hidden ? null : $("second").textContent,
    title: tt ? [...tt.children].filter((c) => c.tagName === "DIV").map((d) => d.textContent) : [],
    titleText: tt ? tt.textContent : "", pct: pct ? pct.firstChild.textContent : null, lead: lead ? lead.textContent : null,
    bar: [...$("info").children].map((d) => d.querySelector("b").textContent),
    cards: [...$("cards").children].map((c) => {
      const r = c.getBoundingClientRect();
      return { top: Math.round((r.top - stage.top) * 10) / 10, left: Math.round((r.left - stage.left) * 10) / 10 };
    }),
    msg: $("auth-msg").textContent,
    note: $("note").classList.contains("on") ? $("note-text").textContent : null,
    menu: $("who-wrap").classList.contains("open"),
    text: document.body.innerText,
    problems,
  };
}

// Opens a sample state on the language's page (one page per language, navigated from state to
// state, each time from the same instant) and lets the demo's second step play out.
let loads = 0;
async function openState(o, server, hash) {
  await o.page.clock.setSystemTime(B.START);
  // A new query each time: a full load, never a mere change of the fragment.
  await o.page.goto(`http://127.0.0.1:${server.address().port}/index.html?n=${++loads}${hash}`, { waitUntil: "domcontentloaded" });
  for (let i = 0; i < 100; i++) {
    await o.page.clock.runFor(STEP_MS);
    if (await o.page.evaluate(() => document.getElementById("app").getAttribute("data-state") !== "start")) break;
  }
  await o.page.clock.runFor(SECOND_STEP_MS);
  await backdrop(o.page, hash);
}
// The backdrop switches once its pictures are in: waits (real time, bounded) until this page's own
// look shows: its theme, and its robot drawn at that robot's size and standing; the page clock
// moves a little each round, so a robot's fade can run out.
const BACKDROP_ROUNDS = 200;
async function backdrop(page, what) {
  for (let i = 0; i < BACKDROP_ROUNDS; i++) {
    const ready = await page.evaluate(() => {
      const want = pageLook(view(), app.getAttribute("data-tab"));
      const bot = document.getElementById("bot");
      const e = want.bot ? QX_BOTS[want.bot] : null;
      return app.getAttribute("data-theme") === want.theme &&
        (!e || (bot.width === e.w && bot.height === e.h && bot.style.getPropertyValue("opacity") === "1"));
    });
    if (ready) return;
    await page.clock.runFor(50);
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("the backdrop never settled: " + what);
}

function expect(got, want, name, lang) {
  assert.equal(got.state, want.id);
  assert.equal(got.tab, want.tab || "game");
  assert.equal(got.main, word(want.main, lang));
  assert.equal(got.cls, want.cls || "call");
  assert.equal(got.off, want.off === true);
  assert.equal(got.second, want.second ? word(want.second, lang) : null);
  if (want.title) assert.deepEqual(got.title, [].concat(word(want.title, lang)));
  if (want.lead) assert.equal(got.lead, tr(lang, want.lead));
  if (want.pct) assert.equal(got.pct, want.pct);
  if (want.theme) assert.equal(got.theme, want.theme);
  if (want.msg) assert.equal(got.msg, want.msg(lang));
  if (want.note) assert.equal(got.note, want.note(lang));
  if (want.menu) assert.equal(got.menu, true);
  if (want.bar0) assert.equal(got.bar[0], want.bar0(lang));
  const entries = got.tab === "auth" || got.tab === "settings" ? 1 : got.state === "downloading" && got.tab !== "game" ? 3 : 2;
  assert.equal(got.bar.length, entries);
  if (name === "ready") assert.deepEqual(got.cards, [{ top: 136, left: 956 }, { top: 300, left: 923.2 }, { top: 464, left: 905.2 }]);
  assert.deepEqual(got.problems, []);
  if (lang === "en" && !NOTES_SHOWN.includes(name)) {
    // No Cyrillic beyond the sample's own: the account name and the language option.
    const rest = got.text.replace(/Рысь|Русский/gi, "");
    assert.doesNotMatch(rest, /[\u0400-\u04ff]/, "Cyrillic in the English page");
  }
}
// States that show the sample's patch notes, which are written in Russian only.
const NOTES_SHOWN = ["update", "notes"];

test("the sweep of sample states in both languages", { concurrency: 2 }, async (t) => {
  const why = B.missing();
  if (why) return t.skip(why);
  fs.mkdirSync(OUT, { recursive: true });
  const server = await B.serve();
  const browser = await B.launch();
  try {
    await Promise.all(["ru", "en"].map((lang) => t.test(lang, async (t) => {
      const o = await B.open(browser, server, { mock: false, hash: "#ready" });
      try {
        for (const [name, want] of Object.entries(STATES)) {
          await t.test(name, async () => {
            await openState(o, server, "#" + name + (lang === "en" ? "~en" : ""));
            expect(await o.page.evaluate(shown), want, name, lang);
            await o.page.screenshot({ path: path.join(OUT, `${name.replace(/~/g, "-")}-${lang}.png`), timeout: 60000 });
            assert.deepEqual(await o.problems(), []);
          });
        }
      } finally {
        await o.context.close();
      }
    })));
  } finally {
    await browser.close();
    server.close();
  }
});

// The notices and the default panel that only the native side brings, on the mocked bridge.
test("the relay suggestion, the crash report notice and the default panel in both languages", async (t) => {
  const why = B.missing();
  if (why) return t.skip(why);
  fs.mkdirSync(OUT, { recursive: true });
  const server = await B.serve();
  const browser = await B.launch();
  try {
    for (const lang of ["ru", "en"]) {
      await t.test(lang, async () => {
        const snap = B.snapshot({ settings: { language: lang, motion: false, readNewsIds: [], route: "direct" } });
        const o = await B.started(browser, server, { replies: { get_state: [{ value: snap }], play: [{ code: "not-installed" }] } });
        try {
          const shot = async (name) => {
            await backdrop(o.page, name);
            const got = await o.page.evaluate(shown);
            assert.deepEqual(got.problems, [], name);
            await o.page.screenshot({ path: path.join(OUT, `${name}-${lang}.png`), timeout: 60000 });
            return got;
          };
          await o.page.evaluate(() => window.__mock.emit("suggest_relay"));
          const relay = await shot("relay");
          assert.equal(relay.note, tr(lang, "suggestRelay"));
          assert.equal(await o.page.evaluate(() => $("note-go").textContent), tr(lang, "enable"));
          await o.page.evaluate(() => window.__mock.emit("report_sent", { kind: "crash" }));
          assert.equal((await shot("crashreport")).note, tr(lang, "crashSent"));
          await o.page.evaluate(() => { noteOff(); return act.play(); });
          const panel = await shot("default");
          assert.deepEqual([panel.state, panel.title, panel.main, panel.second],
            ["problem", problemEntry(lang, "default")[0], problemEntry(lang, "default")[2], problemEntry(lang, "default")[3]]);
          assert.equal(await o.page.evaluate(() => $("left").querySelector(".text").textContent), (X.setLang(lang), X.errText("not-installed")));
          assert.deepEqual(await o.problems(), []);
        } finally {
          await o.context.close();
        }
      });
    }
  } finally {
    await browser.close();
    server.close();
  }
});
