// The page's pictures: each file at its size and alpha, the look sheets against the bodies, the
// robot table against the rules' robots, and every picture path the scripts name on disk.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { execFileSync } = require("node:child_process");

const UI = path.join(__dirname, "..", "..", "ui");
const ART = path.join(UI, "art");
const THEMES = ["blue", "green", "pink", "signal", "violet", "winter", "yellow"];
const ROBOTS = ["null", "prism", "relay", "ninja", "apex", "winter", "signal"];
const SHEETS = {
  null: [1014, 642], signal: [1014, 642], prism: [1638, 783], relay: [1734, 882],
  ninja: [2070, 597], apex: [1080, 567], winter: [1080, 567],
};

function bots() {
  const box = {};
  new Function("window", fs.readFileSync(path.join(ART, "bots.js"), "utf8") +
    "\nwindow.QX_BOTS = QX_BOTS; window.QX_BOT_K = QX_BOT_K;")(box);
  return box;
}

// Size, alpha and kind of a WebP file, read from its container.
function webp(file) {
  const b = fs.readFileSync(file);
  assert.equal(b.toString("ascii", 0, 4), "RIFF", file);
  assert.equal(b.toString("ascii", 8, 12), "WEBP", file);
  const kind = b.toString("ascii", 12, 16);
  if (kind === "VP8X") {
    const chunks = [];
    for (let at = 12; at + 8 <= b.length; at += 8 + b.readUInt32LE(at + 4) + (b.readUInt32LE(at + 4) & 1)) {
      chunks.push(b.toString("ascii", at, at + 4));
    }
    return {
      w: 1 + b.readUIntLE(24, 3), h: 1 + b.readUIntLE(27, 3),
      alpha: (b[20] & 0x10) !== 0 && chunks.includes("ALPH"), lossy: chunks.includes("VP8 "),
    };
  }
  if (kind === "VP8 ") {
    return { w: b.readUInt16LE(26) & 0x3fff, h: b.readUInt16LE(28) & 0x3fff, alpha: false, lossy: true };
  }
  return { kind, lossy: false };
}

function expected() {
  const t = bots().QX_BOTS;
  const out = [];
  const opaque = (name, w, h) => out.push({ name, w, h, alpha: false });
  for (const theme of THEMES) {
    opaque(`city_${theme}.webp`, 1920, 912);
    opaque(`gate_${theme}.webp`, 1920, 912);
  }
  opaque("gate_bare.webp", 1920, 912);
  for (const r of ROBOTS) {
    out.push({ name: `bot_${r}.webp`, w: t[r].w, h: t[r].h, alpha: true });
    out.push({ name: `bot_${r}_look.webp`, w: SHEETS[r][0], h: SHEETS[r][1], alpha: true });
  }
  for (const r of ["null", "prism", "relay", "ninja", "apex"]) {
    out.push({ name: `face_${r}.webp`, w: 128, h: 128, alpha: true });
  }
  for (const n of ["squad", "signal", "royale", "medic", "winter"]) opaque(`news_${n}.webp`, 960, 600);
  return out;
}

test("every picture has its size and alpha, and is lossy", () => {
  for (const want of expected()) {
    const got = webp(path.join(ART, want.name));
    assert.deepEqual(got, { w: want.w, h: want.h, alpha: want.alpha, lossy: true }, want.name);
  }
});

test("the robot table has the page's values", () => {
  const { QX_BOTS, QX_BOT_K } = bots();
  assert.equal(QX_BOT_K, 1.5);
  assert.deepEqual(Object.keys(QX_BOTS), ROBOTS);
  assert.deepEqual(QX_BOTS.null, { x: -146, y: 110, w: 610, h: 885, head: [129, 14, 169, 214], cols: 6, looks: 17 });
  assert.deepEqual(QX_BOTS.prism.head, [534, 14, 273, 261]);
  for (const [name, e] of Object.entries(QX_BOTS)) {
    assert.deepEqual(Object.keys(e), ["x", "y", "w", "h", "head", "cols", "looks"], name);
    // every robot stands on one ground line, 36 CSS px below the stage
    assert.ok(Math.abs(e.y + e.h / QX_BOT_K - 700) < 0.01, name);
    // the sheet holds its cells in rows of cols
    const rows = Math.ceil(e.looks / e.cols);
    assert.deepEqual(SHEETS[name], [e.cols * e.head[2], rows * e.head[3]], name);
  }
});

const rulesFile = path.join(UI, "rules.js");
test("the robot table's keys are the rules' robots", { skip: !fs.existsSync(rulesFile) && "no rules.js yet" }, () => {
  const rules = require(rulesFile);
  assert.deepEqual(Object.keys(bots().QX_BOTS), [...rules.BOTS]);
  assert.deepEqual(THEMES, [...rules.THEMES]);
});

// Decodes a WebP file to RGBA rows with dwebp (same package as the encoder).
function pixels(file) {
  const out = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "art-")), "p.pam");
  execFileSync("dwebp", ["-quiet", "-pam", file, "-o", out]);
  const b = fs.readFileSync(out);
  fs.rmSync(path.dirname(out), { recursive: true });
  const end = b.indexOf("ENDHDR\n") + 7;
  const head = b.toString("ascii", 0, end);
  const w = Number(/WIDTH (\d+)/.exec(head)[1]);
  const h = Number(/HEIGHT (\d+)/.exec(head)[1]);
  return { w, h, at: (x, y, c) => b[end + (y * w + x) * 4 + c] };
}

// Mean difference per channel between two rectangles, over the pixels chosen by keep(x, y).
function diff(a, ax, ay, b, bx, by, w, h, keep = () => true) {
  let sum = 0;
  let n = 0;
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      if (!keep(x, y)) continue;
      for (let c = 0; c < 4; c++) sum += Math.abs(a.at(ax + x, ay + y, c) - b.at(bx + x, by + y, c));
      n += 4;
    }
  }
  return sum / n;
}

test("look cells: cell 8 is the body's head, the turns differ, nothing that turns reaches the edge", () => {
  const { QX_BOTS } = bots();
  for (const name of ROBOTS) {
    const e = QX_BOTS[name];
    const [hx, hy, hw, hh] = e.head;
    const bodyPic = pixels(path.join(ART, `bot_${name}.webp`));
    const sheet = pixels(path.join(ART, `bot_${name}_look.webp`));
    const cell = (i) => [(i % e.cols) * hw, Math.floor(i / e.cols) * hh];
    const ahead = diff(bodyPic, hx, hy, sheet, ...cell(8), hw, hh);
    assert.ok(ahead < 2, `${name}: cell 8 differs from the body's head by ${ahead}`);
    for (const i of [0, 16]) {
      const turned = diff(sheet, ...cell(8), sheet, ...cell(i), hw, hh);
      assert.ok(turned > 4, `${name}: cell ${i} hardly differs from cell 8 (${turned})`);
    }
    // The two-pixel ring inside the rectangle is the same in every cell: the head stays inside.
    const ring = (x, y) => x < 2 || y < 2 || x >= hw - 2 || y >= hh - 2;
    for (let i = 0; i < e.looks; i++) {
      const edge = diff(sheet, ...cell(8), sheet, ...cell(i), hw, hh, ring);
      assert.ok(edge < 3, `${name}: cell ${i} changes the edge of the head rectangle (${edge})`);
    }
  }
});

test("every picture path the page's scripts name exists", () => {
  const names = [];
  const scripts = fs.readdirSync(UI).filter((f) => f.endsWith(".js")).map((f) => path.join(UI, f));
  scripts.push(path.join(ART, "bots.js"));
  const { QX_BOTS } = bots();
  for (const file of scripts) {
    const text = fs.readFileSync(file, "utf8");
    for (const m of text.matchAll(/art\/([a-z0-9_]*)(\$\{[^}]+\})?([a-z0-9_]*)\.(webp|svg)/g)) {
      if (!m[2]) {
        names.push(m[1] + m[3] + "." + m[4]);
      } else if (/bot|name/.test(m[2])) {
        for (const r of Object.keys(QX_BOTS)) names.push(m[1] + r + m[3] + "." + m[4]);
      } else if (/theme/.test(m[2])) {
        for (const t of THEMES) names.push(m[1] + t + m[3] + "." + m[4]);
      } else {
        assert.fail(`${path.basename(file)}: a picture path built from ${m[2]}`);
      }
    }
  }
  assert.ok(names.length >= 3, "the stage names its pictures");
  for (const n of names) assert.ok(fs.existsSync(path.join(ART, n)), `art/${n}`);
});

// In each board's height, the middle of its seam: the darkest three rows together, over the
// columns from x0 to x1.
function seams(pic, x0, x1, board, count) {
  const light = (y) => {
    let sum = 0;
    for (let x = x0; x < x1; x += 3) sum += pic.at(x, y, 0) + pic.at(x, y, 1) + pic.at(x, y, 2);
    return sum;
  };
  const rows = [];
  for (let k = 0; k < count; k++) {
    let best = -1;
    let low = Infinity;
    for (let y = Math.round(k * board + board / 2); y < (k + 1) * board + board / 2; y++) {
      const band = light(y - 1) + light(y) + light(y + 1);
      if (band < low) [low, best] = [band, y];
    }
    rows.push(best);
  }
  return rows;
}

test("the gate's boards run the whole width, bare and painted meeting to the pixel", () => {
  const board = 38 * 1.5; // one board, in file pixels
  const count = 12; // the boards above the winter drift
  const bare = pixels(path.join(ART, "gate_bare.webp"));
  // both ends and a stretch clear of the painted gates' stencils
  for (const [x0, x1] of [[0, 240], [300, 540], [1830, 1920]]) {
    const want = seams(bare, x0, x1, board, count);
    // the seams stand one board apart, all the way across
    want.forEach((y, k) => assert.ok(Math.abs(y - (k + 1) * board) <= 6, `bare seam ${k} at ${y}`));
    for (const theme of THEMES) {
      const got = seams(pixels(path.join(ART, `gate_${theme}.webp`)), x0, x1, board, count);
      // one file pixel of give for the lossy coding; less than a CSS pixel
      got.forEach((y, k) => assert.ok(Math.abs(y - want[k]) <= 1, `${theme}, columns ${x0} to ${x1}: seam ${k} at ${y}, bare ${want[k]}`));
    }
  }
});
