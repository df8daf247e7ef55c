// The shell's bridge script, exactly as the launcher injects it (app/context/bridge_script.cpp),
// in a real browser on the real page, over a stand-in for the shell's message handler: a primary
// press on a drag region starts a window drag, a double press toggles the maximized state, and
// other presses send nothing.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const B = require("./browser.cjs");

const SOURCE = fs.readFileSync(path.join(__dirname, "..", "..", "app", "context", "bridge_script.cpp"), "utf8");
const BRIDGE = (SOURCE.match(/R"js\(([\s\S]*?)\)js"/) || [])[1];

// Runs in the page before its scripts: the shell's message handler, answering every message the
// way the shell does (a JSON text), get_state with the snapshot, anything else with null.
function handler(snapshot) {
  window.__sent = [];
  const quarvel = {
    postMessage(text) {
      const m = JSON.parse(text);
      window.__sent.push(m);
      return Promise.resolve(m.kind === "call" && m.cmd === "get_state" ? JSON.stringify(snapshot) : "null");
    },
  };
  window.webkit = { messageHandlers: { quarvel } };
}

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

test("drag regions: a press drags the window, a double press toggles its maximized state", async (t) => {
  if (why) return t.skip(why);
  assert.ok(BRIDGE, "the bridge script is found in its source");
  const init = `(${handler})(${JSON.stringify(B.snapshot())});\n${BRIDGE}`;
  const o = await B.open(browser, server, { mock: false, init: [init] });
  try {
    await B.until(o.page, () => document.getElementById("app").getAttribute("data-state") !== "start", null, "first render");
    assert.ok(await o.page.evaluate(() => window.__sent.some((m) => m.kind === "call" && m.cmd === "get_state")),
      "the page runs on the bridge");
    const centre = (sel) =>
      o.page.evaluate((s) => {
        const r = document.querySelector(s).getBoundingClientRect();
        return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
      }, sel);
    const windowOps = () => o.page.evaluate(() => window.__sent.filter((m) => m.kind === "op" && m.module === "window").map((m) => m.op));
    const cases = [
      ["a press on the bar", "#top .fill", (p) => o.page.mouse.click(p.x, p.y), ["start_dragging"]],
      ["a press on the wordmark", "#logo", (p) => o.page.mouse.click(p.x, p.y), ["start_dragging"]],
      ["a double press on the bar", "#top .fill", (p) => o.page.mouse.dblclick(p.x, p.y), ["start_dragging", "toggle_maximize"]],
      ["a right press on the bar", "#top .fill", (p) => o.page.mouse.click(p.x, p.y, { button: "right" }), []],
      ["a press on a tab of the bar", "#tabs button", (p) => o.page.mouse.click(p.x, p.y), []],
      ["a press on the stage", "#stage", (p) => o.page.mouse.click(p.x, p.y), []],
    ];
    for (const [name, sel, press, ops] of cases) {
      await o.page.evaluate(() => { window.__sent.length = 0; });
      await press(await centre(sel));
      assert.deepEqual(await windowOps(), ops, name);
    }
    // The page's own window buttons go the same way, as operations of their own.
    await o.page.evaluate(() => { window.__sent.length = 0; });
    await o.page.click("#win-min");
    assert.deepEqual(await windowOps(), ["minimize"]);
    assert.deepEqual(await o.problems(), []);
  } finally {
    await o.context.close();
  }
});
