// The page's document and style sheet read as files: no inline script or style, the regions in
// document order, every picture the style sheet names present, the themes equal to the rules'
// list; and the choice of bridge.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const rules = require("../../ui/rules.js");

const UI = path.join(__dirname, "..", "..", "ui");
const html = fs.readFileSync(path.join(UI, "index.html"), "utf8");
const css = fs.readFileSync(path.join(UI, "launcher.css"), "utf8");

test("the document holds no inline script, style element or style attribute", () => {
  assert.doesNotMatch(html, /<style/i);
  assert.doesNotMatch(html, /\sstyle\s*=/i);
  assert.doesNotMatch(html, /\son[a-z]+\s*=/i, "no inline handler");
  const scripts = [...html.matchAll(/<script([^>]*)>([\s\S]*?)<\/script>/gi)];
  assert.deepEqual(scripts.map((m) => m[2].trim()), scripts.map(() => ""));
  assert.deepEqual(scripts.map((m) => (m[1].match(/src="([^"]+)"/) || [])[1]),
    ["art/bots.js", "rules.js", "texts.js", "demo.js", "stage.js", "launcher.js", "views.js", "news.js", "form.js",
      "settings.js", "report.js", "system.js"]);
});

// Outside data (news, notes, live looks, the account name, service codes) reaches the page only as
// text nodes: no script of the page writes markup or an inline style attribute.
test("no page script writes markup or a style attribute", () => {
  const files = fs.readdirSync(UI).filter((f) => f.endsWith(".js") || f.endsWith(".html"));
  assert.ok(files.length >= 12);
  for (const f of files) {
    const src = fs.readFileSync(path.join(UI, f), "utf8");
    assert.doesNotMatch(src, /innerHTML|outerHTML|insertAdjacentHTML|document\.write|createContextualFragment|DOMParser/, f);
    assert.doesNotMatch(src, /setAttribute\(\s*["']style/, f);
    assert.doesNotMatch(src, /\.style\.cssText|\.style\s*=[^=]/, f);
  }
});

test("the regions stand in document order", () => {
  const order = ["app", "top", "logo", "tabs", "who-wrap", "who", "who-name", "who-menu", "who-profile", "who-logout",
    "win-min", "win-close", "stage", "scene", "city", "spill-l", "spill-r", "gate", "bare", "paint", "edge-l", "edge-r",
    "edge-p", "bot", "panel", "air", "p-game", "left", "cards", "p-auth", "auth", "auth-title", "auth-lead", "f-name",
    "name", "f-pass", "pass", "eye", "f-pass2", "pass2", "remember", "f-legal", "accept-legal", "legal-label",
    "legal-link", "auth-msg", "p-news", "news-grid", "news-pager", "p-read", "read-img", "read", "read-date",
    "read-title", "read-body", "read-btns", "p-settings", "rows", "p-report", "report-cols", "report-parts",
    "report-sys", "bar", "bar-run", "info", "second", "go", "note", "note-text", "note-go"];
  const ids = [...html.matchAll(/\sid="([^"]+)"/g)].map((m) => m[1]);
  assert.deepEqual(ids, order);
  // Drag regions: the bar, the logo and the spacer, nothing that must stay clickable.
  const drag = [...html.matchAll(/<(\w+)([^>]*)\sdata-drag=""/g)].map((m) => (m[2].match(/id="([^"]+)"|class="([^"]+)"/) || [])[0]);
  assert.deepEqual(drag, ['id="top"', 'id="logo"', 'class="fill"']);
});

test("every picture and font the style sheet and document name exists", () => {
  const refs = [...css.matchAll(/url\("([^"]+)"\)/g), ...html.matchAll(/\s(?:src|href)="([^":]+)"/g)].map((m) => m[1]);
  assert.ok(refs.length > 20);
  for (const r of refs) {
    if (r.startsWith("fonts/") && !fs.existsSync(path.join(UI, "fonts"))) continue; // set-up not run
    assert.ok(fs.existsSync(path.join(UI, r)), r);
  }
});

test("the style sheet knows exactly the rules' themes", () => {
  const named = new Set([...css.matchAll(/data-theme="([a-z]+)"/g)].map((m) => m[1]));
  assert.deepEqual([...named].sort(), [...rules.THEMES].sort());
  // "winter" and "signal" borrow the blue and violet colours.
  assert.doesNotMatch(css, /data-theme="winter"\]\s*\{\s*--c0/);
  assert.match(css, /#app\[data-theme="violet"\],\s*#app\[data-theme="signal"\]\s*\{\s*--c0: #ff8df2/);
});

test("the font wait's sample carries Cyrillic letters", () => {
  const src = fs.readFileSync(path.join(UI, "system.js"), "utf8");
  const sample = src.match(/FONT_SAMPLE = "([^"]+)"/)[1];
  assert.match(sample, /[\u0400-\u04ff]/);
  assert.match(sample, /[A-Za-z]/);
});

test("the bridge: the shell's when present, the demo only in a plain browser, else none", () => {
  const cases = [
    ["quarvel:", true, "shell"], ["http:", true, "shell"],
    ["http:", false, "demo"], ["https:", false, "demo"], ["file:", false, "demo"],
    ["quarvel:", false, "missing"], ["about:", false, "missing"], ["data:", false, "missing"],
  ];
  for (const [protocol, has, want] of cases) assert.equal(rules.bridgeKind(protocol, has), want, `${protocol} ${has}`);
});
