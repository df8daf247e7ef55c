// The settings page's events (relay suggestion, crash report, system data) and the page's start:
// wait for both faces of the page font, then the first refresh and render, then the demo's hooks.
"use strict";

const CRASH_NOTE_MS = 8000;
// Letters of both scripts: a sample without Cyrillic letters loads only the latin files, and
// Russian titles would then be measured in the fallback font.
const FONT_SAMPLE = "QUARVEL Ааяё";
const FONT_FACES = ["italic 800 20px QX", "600 16px QX"];

// The route, then a server check over it; the relay suggestion goes away first.
async function setRoute(route) {
  noteOff();
  await call("set_settings", { patch: { route } }).catch(() => {});
  await refresh().catch(() => {});
  await call("check_server").catch(() => {});
  await refresh().catch(() => {});
}

listen("suggest_relay", () => note(tx("suggestRelay"), [tx("enable"), () => setRoute("relay")], 0));
listen("report_sent", (r) => {
  if (r && r.kind === "crash") note(tx("crashSent"), null, CRASH_NOTE_MS);
});
listen("system", () => refresh().catch(() => {}));

// What the demo core may drive on the page.
const hooks = {
  tab: (page) => go(page),
  read: (id) => {
    const item = (S && Array.isArray(S.news) ? S.news : []).find((n) => n && n.id === id);
    if (item) read(item);
  },
  notes: () => readNotes(),
  report: () => go("report"),
  menu: () => menu(true),
  go: () => act.play(),
  auth: (mode) => {
    authMode(mode);
    render();
  },
  fill: (name, password) => {
    $("name").value = String(name);
    $("pass").value = String(password);
    check();
    return submit();
  },
};

async function startPage() {
  if (core === null) {
    // Under the launcher's own scheme with no bridge: nothing can be called; say so and stay.
    note(tx("noBridge"), null, 0);
    return;
  }
  await Promise.all(FONT_FACES.map((f) => document.fonts.load(f, FONT_SAMPLE).catch(() => null)));
  await refresh().catch(() => {});
  if (typeof core.after === "function") core.after(hooks);
}
startPage();
