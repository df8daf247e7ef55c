// Reads a JSON array of [input, base-or-null] pairs from argv[2], writes a JSON array of hrefs
// (null where the input does not parse) to argv[3]: the browser-standard URL parser's view.
"use strict";
const fs = require("fs");
const cases = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const out = cases.map(([input, base]) => {
  try {
    return base === null ? new URL(input).href : new URL(input, base).href;
  } catch (e) {
    return null;
  }
});
fs.writeFileSync(process.argv[3], JSON.stringify(out));
