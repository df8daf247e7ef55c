// A screenshot of the started page in each theme, into build/page-shots/, with motion off so the
// picture is the finished scene; each theme's colours reach the bars, and the page's ground is ink.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const B = require("./browser.cjs");
const rules = require("../../ui/rules.js");

const OUT = path.join(__dirname, "..", "..", "build", "page-shots");
const BAR0 = { blue: "#1f1158", winter: "#1f1158", pink: "#301257", green: "#0c284e", violet: "#141150", signal: "#141150", yellow: "#471741" };
const rgb = (hex) => `rgb(${parseInt(hex.slice(1, 3), 16)}, ${parseInt(hex.slice(3, 5), 16)}, ${parseInt(hex.slice(5, 7), 16)})`;

test("a screenshot per theme", async (t) => {
  const why = B.missing();
  if (why) return t.skip(why);
  fs.mkdirSync(OUT, { recursive: true });
  const server = await B.serve();
  const browser = await B.launch();
  try {
    const snap = B.snapshot({ settings: { language: "ru", motion: false, readNewsIds: [] } });
    const o = await B.started(browser, server, { replies: { get_state: [{ value: snap }] } });
    try {
      for (const theme of rules.THEMES) {
        await o.page.evaluate((th) => Stage.set({ theme: th, snow: th === "winter", bot: th === "winter" || th === "signal" ? th : "null" }), theme);
        await B.until(o.page, (th) => document.getElementById("app").getAttribute("data-theme") === th, theme, "theme " + theme);
        await B.until(o.page, () => document.getElementById("bot").style.getPropertyValue("opacity") === "1", null, "robot");
        const bar0 = await o.page.evaluate(() => getComputedStyle(document.getElementById("app")).getPropertyValue("--bar0").trim());
        assert.equal(bar0, BAR0[theme], theme);
        await o.page.screenshot({ path: path.join(OUT, theme + ".png"), timeout: 30000 });
      }
      assert.deepEqual(await o.problems(), []);
      // The ink ground under everything, which shows wherever a picture is missing.
      const ground = await o.page.evaluate(() => [document.documentElement, document.body].map((e) => getComputedStyle(e).backgroundColor));
      assert.deepEqual(ground, [rgb("#0d1120"), rgb("#0d1120")]);
    } finally {
      await o.context.close();
    }
  } finally {
    await browser.close();
    server.close();
  }
});
