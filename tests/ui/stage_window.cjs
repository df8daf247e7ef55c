// A small window for the stage's tests: the scene's elements, canvases that log their drawing,
// pictures that load when the test says so, and a clock that moves only when the test moves it.
"use strict";

const fs = require("node:fs");
const path = require("node:path");

const UI = path.join(__dirname, "..", "..", "ui");
const IDS = ["app", "city", "spill-l", "spill-r", "gate", "bare", "paint", "edge-l", "edge-r", "edge-p", "bot", "panel", "air"];

class Style {
  constructor() {
    this.props = new Map();
    this.writes = []; // every property written, in order: [name, value]
  }
  setProperty(k, v) {
    this.props.set(k, String(v));
    this.writes.push([k, String(v)]);
  }
  removeProperty(k) {
    this.props.delete(k);
  }
  get(k) {
    return this.props.get(k);
  }
}

class Element {
  constructor(id) {
    this.id = id;
    this.style = new Style();
    this.attrs = new Map();
    this.classes = new Set();
    this.classList = {
      toggle: (c, on) => (on ? this.classes.add(c) : this.classes.delete(c)),
      contains: (c) => this.classes.has(c),
    };
    this.log = [];
    this._w = 2;
    this._h = 2;
  }
  getAttribute(k) {
    return this.attrs.has(k) ? this.attrs.get(k) : null;
  }
  setAttribute(k, v) {
    this.attrs.set(k, String(v));
  }
  removeAttribute(k) {
    this.attrs.delete(k);
  }
  // A canvas: setting a size clears it, every drawing call is logged.
  get width() {
    return this._w;
  }
  set width(v) {
    this._w = v;
    this.log.push(["size"]);
  }
  get height() {
    return this._h;
  }
  set height(v) {
    this._h = v;
    this.log.push(["size"]);
  }
  getContext() {
    const log = this.log;
    const ctx = { globalAlpha: 1, fillStyle: "#000" };
    for (const m of ["clearRect", "drawImage", "beginPath", "fill"]) ctx[m] = (...a) => log.push([m, ...a]);
    ctx.arc = (...a) => log.push(["arc", ...a, ctx.globalAlpha]);
    return ctx;
  }
}

function makeWindow({ motion = "on", state = "ready", hidden = false, dpr = 1, autoLoad = true, fail = [] } = {}) {
  const failing = new Set(fail);
  let t = 0;
  let seq = 0;
  const timers = new Map(); // id -> { at, fn, every }
  let fired = 0; // timer runs so far
  const frames = new Map();
  const els = Object.fromEntries(IDS.map((id) => [id, new Element(id)]));
  if (motion !== null) els.app.setAttribute("data-motion", motion);
  els.app.setAttribute("data-state", state);
  const listeners = {};
  const doc = {
    hidden,
    getElementById: (id) => els[id] || null,
    addEventListener: (type, fn) => (listeners[type] = listeners[type] || []).push(fn),
  };
  const pending = []; // pictures waiting for the test
  class Image {
    set src(v) {
      this._src = v;
      const ok = fs.existsSync(path.join(UI, v)) && !failing.has(v);
      const settle = () => (ok ? this.onload() : this.onerror());
      if (autoLoad) queueMicrotask(settle);
      else pending.push({ src: v, settle });
    }
    get src() {
      return this._src;
    }
    decode() {
      return Promise.resolve();
    }
  }
  const win = {
    document: doc,
    Image,
    devicePixelRatio: dpr,
    performance: { now: () => t },
    setTimeout: (fn, ms) => (timers.set(++seq, { at: t + (ms || 0), fn }), seq),
    setInterval: (fn, ms) => (timers.set(++seq, { at: t + ms, fn, every: ms }), seq),
    clearTimeout: (id) => timers.delete(id),
    clearInterval: (id) => timers.delete(id),
    requestAnimationFrame: (fn) => (frames.set(++seq, fn), seq),
    cancelAnimationFrame: (id) => frames.delete(id),
  };
  // art/bots.js as the page loads it: its globals land on the window.
  new Function("window", fs.readFileSync(path.join(UI, "art", "bots.js"), "utf8") +
    "\nwindow.QX_BOTS = QX_BOTS; window.QX_BOT_K = QX_BOT_K;")(win);

  const env = {
    win, els, doc, pending, failing,
    get now() {
      return t;
    },
    get frames() {
      return frames.size;
    },
    get fired() {
      return fired;
    },
    // Tells the stage that the document was hidden or shown (set doc.hidden first).
    visibility() {
      for (const fn of listeners.visibilitychange || []) fn();
    },
    // Moves the clock by ms, running each timer when its moment comes, in order.
    advance(ms) {
      const end = t + ms;
      for (let guard = 0; guard < 1e6; guard++) {
        let next = null;
        for (const [id, tm] of timers) if (tm.at <= end && (!next || tm.at < next[1].at)) next = [id, tm];
        if (!next) break;
        const [id, tm] = next;
        t = tm.at;
        if (tm.every) tm.at += tm.every;
        else timers.delete(id);
        fired++;
        tm.fn();
      }
      t = end;
    },
    // Runs animation frames until none is pending (at most count of them), 16 ms apart.
    runFrames(count = 1000) {
      let n = 0;
      while (frames.size && n < count) {
        const [id, fn] = frames.entries().next().value;
        frames.delete(id);
        t += 16;
        fn(t);
        n++;
      }
      return n;
    },
    pointer(x) {
      for (const fn of listeners.pointermove || []) fn({ clientX: x, clientY: 300 });
    },
    // Lets the pictures' promises settle.
    settle: () => new Promise((resolve) => setImmediate(resolve)),
    // Settles the waiting picture whose path ends with tail.
    async finish(tail) {
      const i = pending.findIndex((p) => p.src.endsWith(tail));
      if (i < 0) throw new Error(`no picture waits for ${tail}`);
      pending.splice(i, 1)[0].settle();
      await env.settle();
    },
    heads: () => els.bot.log.filter((c) => c[0] === "drawImage" && c.length === 10),
    bodies: () => els.bot.log.filter((c) => c[0] === "drawImage" && c.length === 4),
  };
  return env;
}

function makeStage(opts) {
  const env = makeWindow(opts);
  env.stage = require(path.join(UI, "stage.js"))(env.win);
  return env;
}

module.exports = { makeStage, makeWindow };
