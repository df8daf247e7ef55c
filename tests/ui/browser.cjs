// The page in a real browser: ui/ served on 127.0.0.1 with the launcher's content types and policy,
// Debian's chromium driven by playwright-core, the page clock installed before load, and a mock
// of the shell's bridge object (call log, scripted replies, held replies, emitted events).
"use strict";

const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");

const UI = path.join(__dirname, "..", "..", "ui");
const CHROMIUM = "/usr/bin/chromium";
const POLICY =
  "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self'; " +
  "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'; script-src 'self'";
const TYPES = {
  ".html": "text/html", ".css": "text/css", ".js": "text/javascript", ".cjs": "text/javascript",
  ".svg": "image/svg+xml", ".webp": "image/webp", ".png": "image/png", ".ttf": "font/ttf",
  ".woff2": "font/woff2", ".json": "application/json", ".txt": "text/plain", ".md": "text/markdown",
};
const START = Date.UTC(2026, 11, 16, 12, 0, 0);
const WAIT_MS = 20000;
const PAUSE_AHEAD_MS = 600000;

let playwright = null;
try {
  playwright = require("playwright-core");
} catch {
  playwright = null;
}
// Why the browser tests cannot run here, or null when they can.
function missing() {
  if (!playwright) return "playwright-core is not installed (npm ci in tests/ui)";
  if (!fs.existsSync(CHROMIUM)) return "Debian's chromium is not installed";
  if (!fs.existsSync(path.join(UI, "fonts"))) return "ui/fonts is missing (scripts/fonts.sh)";
  return null;
}

// Serves ui/ read-only; anything outside it, or missing, is 404.
function serve() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    const rel = decodeURIComponent(url.pathname).replace(/^\/+/, "") || "index.html";
    const file = path.resolve(UI, rel);
    if (!file.startsWith(UI + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      "content-type": TYPES[path.extname(file)] || "application/octet-stream",
      "content-security-policy": POLICY,
      "cache-control": "no-store",
    });
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

async function launch() {
  return playwright.chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    timeout: 60000,
    args: ["--no-sandbox", "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--no-first-run", "--disable-gpu"],
  });
}

// Runs in the page before its scripts: policy violations and errors are recorded; with `mock`, the
// shell's bridge object answers from a script of replies.
function initScript({ mock }) {
  window.__problems = [];
  document.addEventListener("securitypolicyviolation", (e) => {
    window.__problems.push("policy: " + e.violatedDirective + " " + e.blockedURI);
  });
  window.addEventListener("error", (e) => window.__problems.push("error: " + e.message));
  window.addEventListener("unhandledrejection", (e) => window.__problems.push("rejection: " + String(e.reason)));
  if (!mock) return;
  const m = {
    log: [],
    // command → list of replies, used in order; the last one stays for later calls.
    replies: {},
    held: [],
    listeners: {},
    emit(name, payload) {
      for (const cb of m.listeners[name] || []) cb(JSON.parse(JSON.stringify(payload === undefined ? null : payload)));
    },
    // Settles the oldest held call of a command with its reply.
    release(cmd, reply) {
      const i = m.held.findIndex((h) => h.cmd === cmd);
      if (i < 0) throw new Error("no held call of " + cmd);
      const h = m.held.splice(i, 1)[0];
      if (reply && "code" in reply) h.reject(reply.code);
      else h.resolve(reply ? reply.value : null);
    },
    calls: (cmd) => m.log.filter((c) => c[0] === cmd),
  };
  window.__mock = m;
  window.quarvelShell = {
    call(cmd, args) {
      m.log.push([cmd, JSON.parse(JSON.stringify(args))]);
      const q = m.replies[cmd];
      const r = q && q.length ? (q.length > 1 ? q.shift() : q[0]) : { value: null };
      if (r.hold) return new Promise((resolve, reject) => m.held.push({ cmd, resolve, reject }));
      if ("code" in r) return Promise.reject(r.code);
      return Promise.resolve(JSON.parse(JSON.stringify(r.value === undefined ? null : r.value)));
    },
    on(name, cb) {
      (m.listeners[name] = m.listeners[name] || []).push(cb);
      return () => {};
    },
    win(op) {
      m.log.push(["win", op]);
      return Promise.resolve(null);
    },
  };
}

// A signed-in, installed snapshot; fields override.
function snapshot(fields) {
  return Object.assign(
    {
      account: { name: "Рысь", playerId: "p1" },
      settings: { language: "ru", motion: true, readNewsIds: [], route: "direct" },
      installed: { channel: "stable", version: "2026.1203.2" },
      running: false,
      task: null,
      channel: "stable",
      channels: { stable: { version: "2026.1203.2" } },
      plan: { kind: "none", bytes: 0, files: 0, totalFiles: 10 },
      server: { online: true },
      disk: { freeBytes: 1e12 },
      newsRev: 7,
      news: [],
      live: {},
      legacyCleanup: { state: "done", freedBytes: 0, noticePending: false },
      launcherUpdatedTo: null,
    },
    fields,
  );
}

// Polls a page expression from outside, with a real and bounded wait: the page's own timers are
// the mocked clock's.
async function until(page, fn, arg, what, ms = WAIT_MS) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await page.evaluate(fn, arg);
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// Opens the page; `replies` scripts the mock before any script of the page runs; `init` is
// [function, argument] run in the page before its scripts.
async function open(browser, server, { mock = true, replies = {}, hash = "", media = {}, route, init } = {}) {
  const context = await browser.newContext({
    viewport: { width: 1280, height: 760 },
    deviceScaleFactor: 1,
    timezoneId: "Europe/Moscow",
    locale: "ru-RU",
    reducedMotion: media.reducedMotion || "no-preference",
  });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push("pageerror: " + e.message));
  if (route) await route(page);
  // Time stands still unless a test moves it; the pause lies far enough ahead that the real time
  // spent between the two calls on a loaded machine never passes it.
  await page.clock.install({ time: START });
  await page.clock.pauseAt(START + PAUSE_AHEAD_MS);
  await page.addInitScript(initScript, { mock });
  if (mock) {
    await page.addInitScript((r) => {
      window.__mock.replies = r;
    }, replies);
  }
  // A page-side setting that must stand before the page's scripts run (e.g. DEMO_SPEED).
  if (init) await page.addInitScript(init[0], init[1]);
  await page.goto(`http://127.0.0.1:${server.address().port}/index.html${hash}`, { timeout: WAIT_MS, waitUntil: "domcontentloaded" });
  const problems = async () => errors.concat(await page.evaluate(() => window.__problems));
  return { page, context, problems };
}

// Opens the page and waits for its first render.
async function started(browser, server, opts) {
  const o = await open(browser, server, opts);
  await until(o.page, () => document.getElementById("app").getAttribute("data-state") !== "start", null, "first render");
  return o;
}

module.exports = { missing, serve, launch, open, started, until, snapshot, START, UI };
