// Runs the date tables of time_cases.cjs in one node process per time zone: UTC, far east, far west
// and one half an hour off the full hours.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const { spawnSync } = require("node:child_process");

for (const tz of ["UTC", "Asia/Vladivostok", "America/Los_Angeles", "Asia/Kolkata"]) {
  test(`date tables with TZ=${tz}`, () => {
    const env = { ...process.env, TZ: tz };
    delete env.NODE_TEST_CONTEXT; // the child reports for itself, not to this runner
    const r = spawnSync(process.execPath, [path.join(__dirname, "time_cases.cjs")], {
      env, encoding: "utf8", timeout: 120000,
    });
    const out = `${r.stdout}\n${r.stderr}`;
    assert.equal(r.status, 0, out);
    assert.match(out, /^# fail 0$/m, out);
    const passed = Number((out.match(/^# pass (\d+)$/m) || [])[1]);
    assert.ok(passed >= 8, `the cases ran:\n${out}`);
  });
}
