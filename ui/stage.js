// The stage behind the page: the city and gate of a theme, the robot whose head follows the
// pointer and who breathes, the white panel and the snow; `Stage.set` moves it to a scene record.
//
// Loaded as a plain script by the page, after art/bots.js; node loads it as a module and gets the
// maker, so the tests run this very file against a window of their own.
(function (root, make) {
  "use strict";
  if (typeof module === "object" && module && module.exports) {
    module.exports = make;
    return;
  }
  root.Stage = make(root);
})(typeof window !== "undefined" ? window : globalThis, function (win) {
  "use strict";

  const H = 608; // stage height, CSS px
  const LEAN = 0.2; // every shape leans by this factor
  const OFF = H * LEAN; // how far the upper edge of a leaned shape stands to the right
  const TOP = 56; // height of the upper bar: robots are placed from the window's top
  const SKEW = "-11.31deg"; // the lean as an angle, for the strips
  const W = 1280;
  // The robot's centre: "null" and "signal" stand further left so their rifles miss the cards.
  const CX = { null: 680, signal: 680 };
  const CX_OTHER = 748;
  const DEFAULTS = Object.freeze({
    theme: "blue", bot: "null", gl: 420, gr: 948, paint: 1, run: false, panel: [1300, 1300],
    snow: false, over: false,
  });
  const PAINT_FROM = -140; // the paint's left end, well left of any gate
  const SPILL = 120; // width of the light strips on either side of the gate
  const FADE_MS = 200; // a robot fades out this long before the next one is drawn
  const REACH = 560; // a pointer this far from the robot's centre turns the head fully
  const EASE = 0.14; // share of the remaining turn the head makes each frame
  const NEAR = 0.01; // closer than this, the head has arrived
  const GLANCE_MS = 3800;
  const GLANCE_SPREAD_MS = 5200;
  const BREATH = 4600; // period of one breath, ms
  const BREATH_TICK_MS = 100;
  const BREATH_RISE = 2; // px the robot rises at the top of a breath
  const BREATH_GROW = [0.0035, 0.005]; // ... and the share it grows in width and height
  const FLAKES = 46;
  const SNOW_FPS = 24;
  const SNOW_FLOOR = H + 6; // a flake below this starts again at the top
  const SNOW_SHIFT = 431; // ... this far to the right

  const doc = win.document;
  const $ = (id) => doc.getElementById(id);
  const app = $("app");
  const canvas = $("bot");
  const ctx = canvas.getContext("2d");
  const airEl = $("air");
  const airCtx = airEl.getContext("2d");
  const el = {
    gate: $("gate"), paint: $("paint"), panel: $("panel"), edgeL: $("edge-l"), edgeR: $("edge-r"),
    edgeP: $("edge-p"), spillL: $("spill-l"), spillR: $("spill-r"),
  };

  let now = {}; // the current scene record
  let bot = null; // { e: table entry, sheet: look sheet picture, cell: head cell drawn }
  let shown; // the robot last asked for
  let turn = 0; // robot requests so far
  let look = 0;
  let want = 0;
  let raf = 0;
  let glance = 0;
  let still = true;
  let breath = 0; // the share of the breath last written (0 at rest)
  let breathTimer = 0;
  let snowTimer = 0;
  let flakes = null;
  let snowK = 1;
  const cache = new Map();

  const moving = () =>
    app.getAttribute("data-motion") === "on" && !doc.hidden && app.getAttribute("data-state") !== "running";

  const px = (v) => `${Math.round(v * 100) / 100}px`;
  const quad = (l, r) => `polygon(${px(l)} ${H}px, ${px(r)} ${H}px, ${px(r + OFF)} 0px, ${px(l + OFF)} 0px)`;
  const clip = (node, l, r) => node.style.setProperty("clip-path", quad(l, r));
  const at = (node, x) => {
    node.style.setProperty("transform-origin", "0 100%");
    node.style.setProperty("transform", `translateX(${px(x)}) skewX(${SKEW})`);
  };

  function load(src) {
    let loading = cache.get(src);
    if (loading) return loading;
    loading = new Promise((resolve) => {
      const img = new win.Image();
      img.onload = () => {
        const decoded = typeof img.decode === "function" ? img.decode() : Promise.resolve();
        decoded.then(() => resolve(img), () => resolve(img));
      };
      img.onerror = () => {
        cache.delete(src); // a later request may try again
        resolve(null);
      };
      img.src = src;
    });
    cache.set(src, loading);
    return loading;
  }

  function paint(p, run) {
    now.paint = p;
    const gl = now.gl ?? DEFAULTS.gl;
    const gr = now.gr ?? DEFAULTS.gr;
    const x = p >= 1 ? gr + 4 : gl + (gr - gl) * p;
    el.paint.classList.toggle("run", !!run);
    el.edgeP.classList.toggle("run", !!run && p < 1);
    clip(el.paint, PAINT_FROM, x);
    at(el.edgeP, x - 3);
  }

  function place() {
    canvas.classList.toggle("over", !!now.over);
    if (!bot) return;
    canvas.style.setProperty("transform", `translate(${px(now.cx + bot.e.x)}, ${px(bot.e.y - TOP)})`);
  }

  function draw() {
    if (!bot) return;
    const e = bot.e;
    const i = Math.round(((look + 1) / 2) * (e.looks - 1));
    if (i === bot.cell) return;
    const [hx, hy, hw, hh] = e.head;
    ctx.clearRect(hx, hy, hw, hh);
    ctx.drawImage(bot.sheet, (i % e.cols) * hw, Math.floor(i / e.cols) * hh, hw, hh, hx, hy, hw, hh);
    bot.cell = i;
  }

  function step() {
    raf = 0;
    look += (want - look) * EASE;
    if (Math.abs(want - look) < NEAR) look = want;
    draw();
    if (look !== want && moving()) raf = win.requestAnimationFrame(step);
  }

  function lookAt(x) {
    want = Math.max(-1, Math.min(1, Number(x) || 0));
    if (!raf && moving()) raf = win.requestAnimationFrame(step);
  }

  function idle() {
    win.clearTimeout(glance);
    glance = win.setTimeout(() => {
      if (moving() && bot) {
        if (Math.abs(want) < 0.2) lookAt((Math.random() < 0.5 ? -1 : 1) * (0.45 + Math.random() * 0.4));
        else lookAt(0);
      }
      idle();
    }, GLANCE_MS + Math.random() * GLANCE_SPREAD_MS);
  }

  function putBot(name) {
    if (name === shown) return;
    shown = name;
    const mine = ++turn;
    if (!name) {
      canvas.style.setProperty("opacity", "0");
      bot = null;
      return;
    }
    const table = win.QX_BOTS || {};
    const e = Object.prototype.hasOwnProperty.call(table, name) ? table[name] : null;
    if (!e) return;
    Promise.all([load(`art/bot_${name}.webp`), load(`art/bot_${name}_look.webp`)]).then(([body, sheet]) => {
      if (mine !== turn || !body || !sheet) return;
      const swap = () => {
        if (mine !== turn) return;
        const k = win.QX_BOT_K || 1;
        canvas.width = e.w;
        canvas.height = e.h;
        canvas.style.setProperty("width", px(e.w / k));
        canvas.style.setProperty("height", px(e.h / k));
        ctx.drawImage(body, 0, 0);
        bot = { e, sheet, cell: -1 };
        place();
        draw();
        canvas.style.setProperty("opacity", "1");
        wake();
      };
      if (bot && moving()) {
        canvas.style.setProperty("opacity", "0");
        win.setTimeout(swap, FADE_MS);
      } else {
        swap();
      }
    });
  }

  // The device pixels the robot's top travels from rest to the top of a breath (at least one): it
  // rises and grows from its feet, so its top moves furthest.
  function breathSteps() {
    const k = Number(win.devicePixelRatio) || 1;
    const tall = bot.e.h / (win.QX_BOT_K || 1);
    return Math.max(1, Math.round((BREATH_RISE + BREATH_GROW[1] * tall) * k));
  }

  // The breath's share on its eased path at moment t, rounded to the device pixels of its top.
  function breathAt(t, steps) {
    const p = (t % BREATH) / BREATH;
    const x = p < 0.5 ? 2 * p : 2 - 2 * p;
    return Math.round(x * x * (3 - 2 * x) * steps) / steps;
  }

  // The breath's share on its eased path, taken on ticks of BREATH_TICK_MS but written only once
  // the robot's top has moved a whole device pixel: a smaller step shows nothing new, and every
  // write repaints the robot's whole box. The next run is set for the first tick that moves it,
  // so the page wakes only to write; without motion the breath rests until wake() is called.
  function breathe() {
    breathTimer = 0;
    if (!bot || !moving()) {
      if (!still) {
        canvas.style.removeProperty("translate");
        canvas.style.removeProperty("scale");
        still = true;
        breath = 0;
      }
      return;
    }
    const t = win.performance.now();
    const steps = breathSteps();
    const e = breathAt(t, steps);
    if (still || e !== breath) {
      breath = e;
      canvas.style.setProperty("translate", `0px ${(-BREATH_RISE * e).toFixed(3)}px`);
      canvas.style.setProperty("scale",
        `${(1 + BREATH_GROW[0] * e).toFixed(5)} ${(1 + BREATH_GROW[1] * e).toFixed(5)}`);
      still = false;
    }
    let ticks = 1;
    while (ticks * BREATH_TICK_MS < BREATH && breathAt(t + ticks * BREATH_TICK_MS, steps) === e) ticks++;
    breathTimer = win.setTimeout(breathe, ticks * BREATH_TICK_MS);
  }

  // Starts the breath, or lets it rest, when the robot or the motion gate may have changed.
  function wake() {
    if (breathTimer && bot && moving()) return;
    win.clearTimeout(breathTimer);
    breathe();
  }

  function snowFrame(dt) {
    const k = snowK;
    airCtx.clearRect(0, 0, airEl.width, airEl.height);
    airCtx.fillStyle = "#ffffff";
    for (const f of flakes) {
      f.y += f.v * dt;
      f.a += dt;
      if (f.y > SNOW_FLOOR) {
        f.y = -6;
        f.x = (f.x + SNOW_SHIFT) % W;
      }
      airCtx.globalAlpha = 0.45 + (f.r % 1) * 0.4;
      airCtx.beginPath();
      airCtx.arc((f.x + Math.sin(0.7 * f.a) * 10) * k, f.y * k, f.r * k, 0, 2 * Math.PI);
      airCtx.fill();
    }
    airCtx.globalAlpha = 1;
  }

  // Without snow the canvas is also taken out of the page: stretched over the whole stage above
  // everything else, even an empty one is drawn again with every repaint under it.
  function air(on) {
    if (!on) {
      if (!flakes) return; // no snow: the canvas is 2 x 2 and hidden already
      win.clearInterval(snowTimer);
      snowTimer = 0;
      flakes = null;
      airEl.width = 2;
      airEl.height = 2;
      airEl.hidden = true;
      return;
    }
    if (flakes) return;
    airEl.hidden = false;
    snowK = Math.min(Number(win.devicePixelRatio) || 1, 2);
    airEl.width = Math.round(W * snowK);
    airEl.height = Math.round(H * snowK);
    flakes = [];
    for (let i = 0; i < FLAKES; i++) {
      flakes.push({
        x: (i * 347) % W, y: (i * 211) % H, r: 1.4 + ((i * 7) % 10) / 3, v: 14 + ((i * 13) % 10) * 4, a: i,
      });
    }
    snowFrame(0);
    snowTimer = win.setInterval(() => {
      if (moving()) snowFrame(1 / SNOW_FPS);
    }, 1000 / SNOW_FPS);
  }

  function set(rec) {
    const given = rec && typeof rec === "object" ? rec : {};
    const next = { ...DEFAULTS };
    next.cx = CX[given.bot === undefined ? "null" : given.bot] ?? CX_OTHER;
    for (const [k, v] of Object.entries(given)) if (v !== undefined) next[k] = v;
    now = next;
    const go = () => {
      app.setAttribute("data-theme", next.theme);
      clip(el.gate, next.gl, next.gr);
      at(el.edgeL, next.gl);
      at(el.edgeR, next.gr - 3);
      at(el.spillL, next.gl - SPILL);
      at(el.spillR, next.gr);
      paint(next.paint, next.run);
      clip(el.panel, next.panel[0], next.panel[1]);
      place();
    };
    const had = app.getAttribute("data-theme");
    if (had && had !== next.theme) {
      // The new colours come with their pictures: the stage is never empty meanwhile.
      Promise.all([load(`art/city_${next.theme}.webp`), load(`art/gate_${next.theme}.webp`)]).then(() => {
        if (now === next) go();
      });
    } else {
      go();
    }
    putBot(next.bot);
    air(!!next.snow);
    wake();
  }

  canvas.style.setProperty("transform-origin", "50% 100%");
  airEl.hidden = true;
  doc.addEventListener("pointermove", (ev) => {
    lookAt((ev.clientX - (now.cx ?? CX_OTHER)) / REACH);
    idle();
  });
  doc.addEventListener("visibilitychange", wake);
  idle();

  return { set, paint, lookAt };
});
