// The stage against a window of its own: scene defaults, the paint, late themes and robots, the
// head's cells, the motion gate, the breath and the snow.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { makeStage } = require("./stage_window.cjs");

const quad = (l, r) => `polygon(${l}px 608px, ${r}px 608px, ${Math.round((r + 121.6) * 100) / 100}px 0px, ${Math.round((l + 121.6) * 100) / 100}px 0px)`;
const src = (call) => call[1]._src;
// The head cell of a drawImage call from a look sheet of the robot's table entry.
const cellOf = (call, e) => (call[3] / e.head[3]) * e.cols + call[2] / e.head[2];

test("an empty record: blue, the null robot at 680, the whole gate painted, no panel, no snow", async () => {
  const env = makeStage();
  env.stage.set({});
  await env.settle();
  const { app, gate, paint, panel, air } = env.els;
  assert.equal(app.getAttribute("data-theme"), "blue");
  assert.equal(gate.style.get("clip-path"), quad(420, 948));
  assert.equal(paint.style.get("clip-path"), quad(-140, 952)); // 4 px past the right edge
  assert.ok(!env.els["edge-p"].classes.has("run"));
  assert.equal(env.els["edge-p"].style.get("transform"), "translateX(949px) skewX(-11.31deg)");
  assert.equal(env.els["edge-l"].style.get("transform"), "translateX(420px) skewX(-11.31deg)");
  assert.equal(env.els["edge-r"].style.get("transform"), "translateX(945px) skewX(-11.31deg)");
  assert.equal(env.els["spill-l"].style.get("transform"), "translateX(300px) skewX(-11.31deg)");
  assert.equal(panel.style.get("clip-path"), quad(1300, 1300));
  assert.deepEqual([air.width, air.height], [2, 2]);
  assert.equal(air.hidden, true, "no snow: the canvas is out of the page");
  const bot = env.els.bot;
  assert.deepEqual([bot.width, bot.height], [610, 885]);
  assert.equal(bot.style.get("width"), "406.67px");
  assert.equal(bot.style.get("transform"), "translate(534px, 54px)"); // 680 − 146, 110 − 56
  assert.equal(bot.style.get("opacity"), "1");
  assert.equal(src(env.bodies()[0]), "art/bot_null.webp");
  const heads = env.heads();
  assert.equal(heads.length, 1);
  assert.equal(src(heads[0]), "art/bot_null_look.webp");
  assert.equal(cellOf(heads[0], env.win.QX_BOTS.null), 8); // straight ahead
  assert.deepEqual(heads[0].slice(6), [129, 14, 169, 214]);
});

test("the robot's centre follows its name", async () => {
  const cases = [
    [{ bot: "signal" }, 680], [{ bot: "prism" }, 748], [{ bot: "apex", cx: 900 }, 900], [{}, 680],
  ];
  for (const [rec, cx] of cases) {
    const env = makeStage();
    env.stage.set(rec);
    await env.settle();
    const e = env.win.QX_BOTS[rec.bot || "null"];
    const x = Math.round((cx + e.x) * 100) / 100;
    assert.equal(env.els.bot.style.get("transform"), `translate(${x}px, ${Math.round((e.y - 56) * 100) / 100}px)`, JSON.stringify(rec));
  }
});

test("no robot: the canvas is hidden and the pointer is measured from 748", async () => {
  const env = makeStage();
  env.stage.set({});
  await env.settle();
  env.stage.set({ bot: "" });
  await env.settle();
  assert.equal(env.els.bot.style.get("opacity"), "0");
  env.pointer(748 + 280);
  env.runFrames();
  env.stage.set({ bot: "null", cx: 748 });
  await env.settle();
  env.advance(200);
  // the head was asked to look half right: the new robot's first head shows that turn
  const heads = env.heads();
  assert.equal(cellOf(heads[heads.length - 1], env.win.QX_BOTS.null), 12);
});

test("paint: the edge runs only while a task runs and the gate is not full", () => {
  const cases = [
    // p, run, paint edge x, paint .run, edge .run
    [0.5, true, 684, true, true],
    [0, true, 420, true, true],
    [1, true, 952, true, false],
    [1.5, false, 952, false, false],
    [0.25, false, 552, false, false],
  ];
  for (const [p, run, x, paintRun, edgeRun] of cases) {
    const env = makeStage();
    env.stage.set({ paint: p, run });
    const { paint } = env.els;
    const msg = `paint ${p} run ${run}`;
    assert.equal(paint.style.get("clip-path"), quad(-140, x), msg);
    assert.equal(paint.classes.has("run"), paintRun, msg);
    assert.equal(env.els["edge-p"].classes.has("run"), edgeRun, msg);
    assert.equal(env.els["edge-p"].style.get("transform"), `translateX(${x - 3}px) skewX(-11.31deg)`, msg);
  }
});

test("a theme change waits for its pictures, and a late one is dropped", async () => {
  const env = makeStage({ autoLoad: false });
  env.stage.set({ theme: "blue", bot: "" });
  assert.equal(env.els.app.getAttribute("data-theme"), "blue"); // the first theme at once
  env.stage.set({ theme: "pink", bot: "", gl: 500 });
  assert.equal(env.els.app.getAttribute("data-theme"), "blue");
  assert.equal(env.els.gate.style.get("clip-path"), quad(420, 948));
  env.stage.set({ theme: "green", bot: "", gl: 460 });
  await env.finish("city_green.webp");
  assert.equal(env.els.app.getAttribute("data-theme"), "blue"); // both pictures first
  await env.finish("gate_green.webp");
  assert.equal(env.els.app.getAttribute("data-theme"), "green");
  assert.equal(env.els.gate.style.get("clip-path"), quad(460, 948));
  await env.finish("city_pink.webp");
  await env.finish("gate_pink.webp");
  assert.equal(env.els.app.getAttribute("data-theme"), "green");
  assert.equal(env.els.gate.style.get("clip-path"), quad(460, 948));
});

test("a theme change overtaken by a set of the theme shown is dropped", async () => {
  const env = makeStage({ autoLoad: false });
  env.stage.set({ theme: "blue", bot: "" });
  env.stage.set({ theme: "winter", bot: "" });
  env.stage.set({ theme: "blue", bot: "", gr: 900 });
  assert.equal(env.els.gate.style.get("clip-path"), quad(420, 900));
  await env.finish("city_winter.webp");
  await env.finish("gate_winter.webp");
  assert.equal(env.els.app.getAttribute("data-theme"), "blue");
});

test("a theme picture that fails still lets the theme change go ahead", async () => {
  const env = makeStage({ fail: ["art/city_pink.webp"] });
  env.stage.set({ bot: "" });
  env.stage.set({ theme: "pink", bot: "" });
  await env.settle();
  assert.equal(env.els.app.getAttribute("data-theme"), "pink");
});

test("two quick robot switches: only the second is drawn, whichever pictures come first", async () => {
  const orders = [
    ["bot_prism.webp", "bot_prism_look.webp", "bot_relay.webp", "bot_relay_look.webp"],
    ["bot_relay.webp", "bot_relay_look.webp", "bot_prism.webp", "bot_prism_look.webp"],
    ["bot_relay_look.webp", "bot_prism.webp", "bot_relay.webp", "bot_prism_look.webp"],
  ];
  for (const order of orders) {
    for (const motion of ["on", "off"]) {
      const env = makeStage({ autoLoad: false, motion });
      env.stage.set({ bot: "prism" });
      env.stage.set({ bot: "relay" });
      for (const name of order) await env.finish(name);
      env.advance(1000);
      const drawn = env.bodies().map(src);
      assert.deepEqual(drawn, ["art/bot_relay.webp"], `${order} motion ${motion}`);
      assert.deepEqual([env.els.bot.width, env.els.bot.height], [955, 904]);
    }
  }
});

test("a robot switch fades out first while motion is allowed, and swaps at once without it", async () => {
  for (const [motion, fades] of [["on", true], ["off", false]]) {
    const env = makeStage({ motion });
    env.stage.set({});
    await env.settle();
    env.stage.set({ bot: "ninja" });
    await env.settle();
    if (fades) {
      assert.equal(env.els.bot.style.get("opacity"), "0");
      assert.equal(env.bodies().length, 1);
      env.advance(199);
      assert.equal(env.bodies().length, 1);
      env.advance(1);
    }
    assert.equal(src(env.bodies()[1]), "art/bot_ninja.webp", motion);
    assert.equal(env.els.bot.style.get("opacity"), "1");
  }
});

test("a switch during the fade: the robot asked for first is never drawn", async () => {
  const env = makeStage();
  env.stage.set({});
  await env.settle();
  env.stage.set({ bot: "prism" });
  await env.settle();
  env.advance(100);
  env.stage.set({ bot: "relay" });
  await env.settle();
  env.advance(1000);
  assert.deepEqual(env.bodies().map(src), ["art/bot_null.webp", "art/bot_relay.webp"]);
});

test("a robot that failed is tried again once another was asked for", async () => {
  const env = makeStage({ fail: ["art/bot_prism.webp"] });
  env.stage.set({ bot: "prism" });
  await env.settle();
  assert.equal(env.bodies().length, 0);
  env.failing.clear();
  env.stage.set({ bot: "prism" }); // the same name again: nothing happens
  await env.settle();
  assert.equal(env.bodies().length, 0);
  env.stage.set({ bot: "null" });
  env.stage.set({ bot: "prism" });
  await env.settle();
  env.advance(1000);
  assert.deepEqual(env.bodies().map(src), ["art/bot_prism.webp"]);
});

test("a robot picture that fails leaves the canvas as it was; an unknown robot changes nothing", async () => {
  const env = makeStage({ fail: ["art/bot_prism_look.webp"] });
  env.stage.set({});
  await env.settle();
  env.stage.set({ bot: "prism" });
  await env.settle();
  env.stage.set({ bot: "titan" });
  await env.settle();
  env.advance(1000);
  assert.deepEqual(env.bodies().map(src), ["art/bot_null.webp"]);
  assert.equal(env.els.bot.style.get("opacity"), "1");
  assert.equal(env.els.bot.width, 610);
});

test("head cells: lookAt(5) turns fully right, 280 px left of the centre half left", async () => {
  const env = makeStage();
  env.stage.set({});
  await env.settle();
  const e = env.win.QX_BOTS.null;
  const last = () => cellOf(env.heads()[env.heads().length - 1], e);
  env.stage.lookAt(5);
  assert.ok(env.runFrames() < 200, "the head arrives");
  assert.equal(last(), 16);
  assert.equal(env.frames, 0, "no frame once the head has arrived");
  env.pointer(680 - 280);
  env.runFrames();
  assert.equal(last(), 4);
  env.pointer(680 + 560);
  env.runFrames();
  assert.equal(last(), 16);
  env.pointer(680);
  env.runFrames();
  assert.equal(last(), 8);
  const drawn = env.heads().length;
  env.pointer(681); // the same cell: nothing is drawn again
  env.runFrames();
  assert.equal(env.heads().length, drawn);
  // only the head rectangle is cleared
  const clears = env.els.bot.log.filter((c) => c[0] === "clearRect");
  for (const c of clears) assert.deepEqual(c.slice(1), e.head);
});

test("the motion gate: off, hidden or running keeps the head, the breath and the snow still", async () => {
  const cases = [
    { motion: "off" }, { motion: null }, { hidden: true }, { state: "running" },
  ];
  for (const opts of cases) {
    const env = makeStage(opts);
    const msg = JSON.stringify(opts);
    env.stage.set({ snow: true });
    await env.settle();
    assert.equal(env.frames, 0);
    env.stage.lookAt(1);
    assert.equal(env.frames, 0, msg);
    assert.equal(cellOf(env.heads()[0], env.win.QX_BOTS.null), 8, msg);
    const arcs = env.els.air.log.filter((c) => c[0] === "arc").length;
    assert.equal(arcs, 46, `${msg}: the first frame of snow stands`);
    env.advance(10000);
    assert.equal(env.els.air.log.filter((c) => c[0] === "arc").length, arcs, msg);
    assert.equal(env.els.bot.style.get("translate"), undefined, msg);
    assert.equal(env.heads().length, 1, `${msg}: no glance turns the head`);
  }
});

test("motion stopping half-way leaves the head where it is", async () => {
  const env = makeStage();
  env.stage.set({});
  await env.settle();
  env.stage.lookAt(1);
  env.runFrames(3);
  env.els.app.setAttribute("data-motion", "off");
  env.runFrames();
  const e = env.win.QX_BOTS.null;
  const cell = cellOf(env.heads()[env.heads().length - 1], e);
  assert.ok(cell > 8 && cell < 16, `cell ${cell}`);
  assert.equal(env.frames, 0);
});

test("the breath rises 2 px and grows from its feet, and rests when motion stops", async () => {
  const env = makeStage();
  env.stage.set({});
  await env.settle();
  env.advance(2300 - env.now); // the top of a breath
  const style = env.els.bot.style;
  assert.equal(style.get("translate"), "0px -2.000px");
  assert.equal(style.get("scale"), "1.00350 1.00500");
  assert.equal(style.get("transform-origin"), "50% 100%");
  env.advance(4600 - 2300);
  assert.equal(style.get("translate"), "0px 0.000px");
  // The page moves the stage after every change of its state, as here.
  env.els.app.setAttribute("data-state", "running");
  env.stage.set({});
  env.advance(100);
  assert.equal(style.get("translate"), undefined);
  assert.equal(style.get("scale"), undefined);
  // It breathes again when the state lets it, and also when the window shows again after hiding.
  env.els.app.setAttribute("data-state", "ready");
  env.stage.set({});
  env.advance(2300 - (env.now % 4600) + 4600);
  assert.equal(style.get("translate"), "0px -2.000px");
  env.doc.hidden = true;
  env.visibility();
  assert.equal(style.get("translate"), undefined);
  env.doc.hidden = false;
  env.visibility();
  assert.notEqual(style.get("translate"), undefined);
});

test("between two writes of the breath the page is not woken for it", async () => {
  const env = makeStage();
  env.stage.set({});
  await env.settle();
  env.advance(4600 - (env.now % 4600));
  const writes = env.els.bot.style.writes;
  const from = writes.length;
  const fired = env.fired;
  env.advance(4 * 4600);
  const written = writes.slice(from).filter((w) => w[0] === "translate").length;
  assert.equal(written, 4 * 10);
  // One run per write, and at most three glances of the head in those 18.4 s.
  assert.ok(env.fired - fired <= written + 3, `${env.fired - fired} runs for ${written} writes`);
});

test("the breath is written only when the robot's top has moved a whole device pixel", async () => {
  // The "null" robot is 590 px tall: its top travels 2 + 0.005 × 590 = 4.95 px, so 5 device
  // pixels at a ratio of 1 and 10 at a ratio of 2; the levels are the eased path's at those steps.
  for (const [dpr, steps] of [[1, 5], [2, 10]]) {
    const env = makeStage({ dpr });
    env.stage.set({});
    await env.settle();
    env.advance(4600 - (env.now % 4600)); // from the rest at the start of a breath
    const writes = env.els.bot.style.writes;
    const from = writes.length;
    env.advance(4600);
    const lifts = writes.slice(from).filter((w) => w[0] === "translate").map((w) => -parseFloat(w[1].split(" ")[1]) / 2);
    const want = [];
    for (let i = 1; i <= steps; i++) want.push(i / steps);
    for (let i = steps - 1; i >= 0; i--) want.push(i / steps);
    assert.deepEqual(lifts.map((v) => Math.abs(Math.round(v * steps))), want.map((v) => Math.round(v * steps)), `dpr ${dpr}`);
    assert.equal(writes.slice(from).filter((w) => w[0] === "scale").length, 2 * steps, `dpr ${dpr}`);
  }
});

test("snow: the canvas at most twice the stage, 46 flakes, freed when it stops", async () => {
  for (const [dpr, k] of [[1, 1], [1.5, 1.5], [3, 2], [undefined, 1]]) {
    const env = makeStage({ dpr });
    assert.equal(env.els.air.hidden, true, `dpr ${dpr}`);
    env.stage.set({ snow: true, bot: "" });
    assert.deepEqual([env.els.air.width, env.els.air.height], [1280 * k, 608 * k], `dpr ${dpr}`);
    assert.equal(env.els.air.hidden, false, `dpr ${dpr}`);
    const first = env.els.air.log.filter((c) => c[0] === "arc");
    assert.equal(first.length, 46);
    // flake 1: x 347, y 211, radius 1.4 + 7/3, phase 1
    const [, x, y, r, , , alpha] = first[1];
    assert.ok(Math.abs(x - (347 + Math.sin(0.7) * 10) * k) < 1e-9);
    assert.equal(y, 211 * k);
    assert.ok(Math.abs(r - (1.4 + 7 / 3) * k) < 1e-9);
    assert.ok(Math.abs(alpha - (0.45 + ((1.4 + 7 / 3) % 1) * 0.4)) < 1e-9);
    env.stage.set({ snow: true, bot: "" }); // snowing already: nothing starts again
    assert.equal(env.els.air.log.filter((c) => c[0] === "size").length, 2);
    env.stage.set({ bot: "" });
    assert.deepEqual([env.els.air.width, env.els.air.height], [2, 2]);
    assert.equal(env.els.air.hidden, true, "taken out again once the snow stops");
    env.stage.set({ bot: "" }); // no snow stays no snow: the canvas is left alone
    assert.equal(env.els.air.log.filter((c) => c[0] === "size").length, 4);
    const arcs = env.els.air.log.length;
    env.advance(1000);
    assert.equal(env.els.air.log.length, arcs, "no frame after the snow stopped");
  }
});

test("a flake that leaves at the bottom comes back at the top 431 px further right", () => {
  const env = makeStage();
  env.stage.set({ snow: true, bot: "" });
  // flake 0 falls 14 px a second from y 0 and passes 614 after about 44 s (1053 frames)
  const flake0 = () => env.els.air.log.filter((c) => c[0] === "arc").slice(-46)[0];
  let before = flake0();
  let frames = 0;
  for (; frames < 1200 && flake0()[2] >= before[2]; frames++) {
    before = flake0();
    env.advance(1000 / 24);
  }
  const [, x, y] = flake0();
  assert.equal(frames, 1053);
  let a = 0;
  for (let i = 0; i < frames; i++) a += 1 / 24;
  assert.ok(before[2] > 608, `left from ${before[2]}`);
  assert.equal(y, -6);
  assert.ok(Math.abs(x - (431 + Math.sin(0.7 * a) * 10)) < 1e-9, `x ${x}`);
});

test("glances: an idle robot looks aside and ahead again", async () => {
  const random = Math.random;
  try {
    Math.random = () => 0; // the earliest glance (3.8 s), to the left, by 0.45
    const env = makeStage();
    env.stage.set({});
    await env.settle();
    const e = env.win.QX_BOTS.null;
    const last = () => cellOf(env.heads()[env.heads().length - 1], e);
    env.advance(3799);
    assert.equal(env.frames, 0);
    env.advance(1);
    env.runFrames();
    assert.equal(last(), Math.round(((1 - 0.45) / 2) * 16));
    env.advance(3800);
    env.runFrames();
    assert.equal(last(), 8);
  } finally {
    Math.random = random;
  }
});

test("lookAt holds the head within −1 … 1: beyond either end it turns fully", async () => {
  const cases = [[-5, 0], [-1, 0], [-0.5, 4], [0, 8], [0.5, 12], [1, 16], [5, 16], ["x", 8]];
  const env = makeStage();
  env.stage.set({});
  await env.settle();
  const e = env.win.QX_BOTS.null;
  for (const [x, cell] of cases) {
    env.stage.lookAt(x);
    assert.ok(env.runFrames() < 1000, `the head arrives for ${x}`);
    assert.equal(cellOf(env.heads()[env.heads().length - 1], e), cell, `lookAt(${x})`);
  }
});

test("before the first set the pointer is measured from 748", async () => {
  const env = makeStage();
  env.pointer(748 + 280); // half right of 748; from 680 it would be more
  env.runFrames();
  env.stage.set({});
  await env.settle();
  assert.equal(cellOf(env.heads()[0], env.win.QX_BOTS.null), 12, "the first head shows the half turn");
});

test("a pointer move starts the glance wait again", async () => {
  const random = Math.random;
  try {
    Math.random = () => 0; // every glance wait is the shortest, 3.8 s
    const env = makeStage();
    env.stage.set({});
    await env.settle();
    env.advance(3000 - env.now);
    const moved = env.now;
    env.pointer(680); // on the robot's centre: the head stays ahead
    env.runFrames();
    env.advance(3900 - env.now);
    assert.equal(env.frames, 0, "no glance 3.8 s after load: the move put it off");
    env.advance(moved + 3800 - 1 - env.now);
    assert.equal(env.frames, 0);
    env.advance(1);
    assert.ok(env.frames > 0, "the glance 3.8 s after the move");
    env.runFrames();
    assert.equal(cellOf(env.heads()[env.heads().length - 1], env.win.QX_BOTS.null), 4);
  } finally {
    Math.random = random;
  }
});
