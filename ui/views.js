// What the player sees: the node helpers, the choice of the view state, the view of each state,
// and the render that redraws the page from it (root switches, tabs, backdrop, the game page's
// column and cards, the other pages, the lower bar), with `go` and the Escape key.
//
// A plain script after launcher.js; its top-level names are shared with the page's other scripts.
"use strict";

const WIDE = Object.freeze({ gl: 420, gr: 1300 }); // the wide gate of the task and install states
const KEY_SIZE = 40; // the main button's word, px
const KEY_CALM = 34; // ... on a white button
const KEY_MAX = 222; // ... at most this wide
const TITLE_SIZE = 104; // the column's title before fitting
const TITLE_MAX = 350;
const CARD_PIC = 152; // card heights with and without a picture
const CARD_INK = 78;
const CARD_W = 300;
const CARD_GAP = 12;
const CARD_END = 542; // the stack ends this far below the stage's top
const CARD_LEFT = 892; // a card's left edge at the stage's bottom line, before the lean
const STAGE_H = 608;
const PATH_BOX = 24; // the install-folder box shortens its path to this many characters
const NB = PmTexts.NB;

const own = (o, k) => typeof o === "object" && o !== null && Object.prototype.hasOwnProperty.call(o, k);

// One new element: "name.class#id" (no name: div); null or false attributes are skipped, "on…"
// adds a listener, "style" is an object of properties set through the CSSOM, an element property
// (except "list") is set as such, anything else as an attribute. Children are flattened; a text
// becomes a text node, so outside data never adds markup. A button never submits.
function h(tag, attrs, ...kids) {
  const m = /^([a-z0-9]*)((?:[.#][\w-]+)*)$/i.exec(tag);
  const el = document.createElement((m && m[1]) || "div");
  for (const part of (m ? m[2] : "").match(/[.#][\w-]+/g) || []) {
    if (part[0] === ".") el.classList.add(part.slice(1));
    else el.id = part.slice(1);
  }
  if (el.tagName === "BUTTON") el.type = "button";
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === null || v === undefined || v === false) continue;
    if (k.startsWith("on") && typeof v === "function") el.addEventListener(k.slice(2), v);
    else if (k === "style") {
      for (const [p, pv] of Object.entries(v)) if (pv !== null && pv !== undefined) el.style.setProperty(p, String(pv));
    } else if (k in el && k !== "list") el[k] = v;
    else el.setAttribute(k, v === true ? "" : String(v));
  }
  const add = (c) => {
    if (c === null || c === undefined || c === false) return;
    if (Array.isArray(c)) c.forEach(add);
    else if (c instanceof Node) el.appendChild(c);
    else el.appendChild(document.createTextNode(String(c)));
  };
  add(kids);
  return el;
}

// Sets an element's text only when it differs.
function put(el, text) {
  const v = String(text === null || text === undefined ? "" : text);
  if (el && el.textContent !== v) el.textContent = v;
}

// The markup of a node as a comparable text (tag, attributes in order, texts), read from the tree.
function sig(n) {
  if (n.nodeType === Node.TEXT_NODE) return JSON.stringify(n.data);
  if (n.nodeType !== Node.ELEMENT_NODE) return "";
  let s = "<" + n.tagName;
  for (const a of n.attributes) s += " " + a.name + "=" + JSON.stringify(a.value);
  s += ">";
  for (const c of n.childNodes) s += sig(c);
  return s + "</>";
}

// What each container last received; a box whose content is the same stays untouched.
const stored = new WeakMap();
function swap(box, nodes, markup) {
  const text = markup === undefined ? nodes.map(sig).join("") : markup;
  if (stored.get(box) === text) return false;
  stored.set(box, text);
  box.replaceChildren(...nodes);
  return true;
}

// A path cut to max characters: its first part, "…" and as many last parts as fit. Where even
// the first and the last part do not fit (a single long name above all, whose head and tail
// would be the same part), the path keeps its start and ends in "…".
function shortPath(p, max) {
  const s = String(p === null || p === undefined ? "" : p);
  if (s.length <= max) return s;
  const cut = () => s.slice(0, Math.max(0, max - 1)) + "…";
  const sep = s.includes("\\") ? "\\" : "/";
  const parts = s.split(sep);
  let head = parts.shift();
  if (head === "" && parts.length > 0) head = sep + parts.shift();
  if (parts.length === 0) return cut();
  let tail = parts.pop();
  while (parts.length > 0 && head.length + tail.length + parts[parts.length - 1].length + 4 <= max) {
    tail = parts.pop() + sep + tail;
  }
  const out = head + sep + "…" + sep + tail;
  return out.length > max ? cut() : out;
}

// The view state, in the order of priority.
function stateId() {
  if (!S.account) return "login";
  const ts = PmRules.taskUiState(task);
  if (ts) return ts;
  if (S.running === true) return "running";
  if (S.launching === true) return "launching";
  if (problem) return "problem";
  const srv = S.server || {};
  if (srv.online !== true) return srv.maintenance ? "closed" : "offline";
  if (S.manifestError) return "manifest";
  if (remote() === null) return "none";
  const kind = S.plan && S.plan.kind;
  if (kind === "install" || kind === "update") return kind;
  if (checked !== null) return "checked";
  return "ready";
}

const look = () => S.event || S.season || null;
function baseLook() {
  const l = look();
  return { theme: (l && l.theme) || "blue", bot: (l && l.bot) || "null", snow: !!(l && l.snow) };
}
const title = (lines) => h("h1.title", null, (Array.isArray(lines) ? lines : [lines]).map((l) => h("div", null, l)));
const text = (s) => h("p.text", null, s);
const lead = (s) => h("p.lead", null, s);
const logoTitle = () => h("h1.title", null, h("img", { src: "art/logo.svg", alt: "QUARVEL" }));
const fact = (value, label) => h("div", null, h("b.num", null, value), h("span", null, label));
const facts = (list) => (list.length ? h("div.facts", null, list) : null);
const planBytes = () => (S.plan && Number(S.plan.bytes)) || 0;

function taskView(id) {
  const r = task;
  const paused = id === "paused";
  const verify = r.kind === "verify";
  const prep = r.kind === "prepare";
  const upd = !!S.installed && !verify;
  const done = Number(r.doneBytes) || 0;
  const total = r.totalBytes > 0 ? Number(r.totalBytes) : prep && planBytes() > 0 ? planBytes() : 0;
  const p = total > 0 ? Math.min(1, done / total) : 0;
  const indet = PmRules.isProgressIndeterminate(Object.assign({}, r, { totalBytes: total }));
  const speed = Number(r.speedBps) || 0;
  const stage = Object.assign(
    verify ? { theme: "green", bot: "relay" } : upd ? { theme: "pink", bot: "prism" } : { theme: "blue", bot: "null" },
    WIDE, { paint: p, run: !paused },
  );
  const leadKey = paused ? "pauseLead" : prep ? "prepLead" : verify ? "verifyLead" : r.kind === "apply" ? "applyLead" : upd ? "updLead" : "loadLead";
  const secs = !prep && speed > 0 && total > done ? (total - done) / speed : 0;
  const pct = Math.floor(p * 100);
  const bar = h("div.prog-bar", {
    role: "progressbar", "aria-valuemin": "0", "aria-valuemax": "100", "aria-valuenow": indet ? null : String(pct),
  }, h("i", { style: indet ? null : { width: PmTexts.roundHalfUp(p * 100, 2) + "%" } }));
  if (indet) bar.classList.add("indet");
  if (paused) bar.classList.add("paused");
  const list = [];
  // Writing counts the files' own bytes, not the downloaded ones: labelled as what they are, so
  // the total of the download before it does not seem to change.
  const bytesFact = () => {
    const label = r.kind === "apply" ? "written" : "loaded";
    if (total > 0) list.push(fact(PmTexts.fmtBytes(done), tx(label, PmTexts.fmtBytes(total))));
  };
  if (verify || r.kind === "apply") {
    if (r.totalFiles > 0) list.push(fact(PmTexts.fmtCount(r.files), tx("filesOf", PmTexts.fmtCount(r.totalFiles))));
    bytesFact();
  } else {
    if (!paused && secs > 0) list.push(fact(PmTexts.fmtLeft(secs), tx("left")));
    if (!paused) list.push(fact(PmTexts.fmtSpeed(speed), tx("speed")));
    bytesFact();
  }
  const noteKey = prep ? "prepSub" : r.kind === "apply" ? null : verify ? "verifyText" : "saved";
  const main = prep
    ? { label: tx("stop"), act: act.side, calm: true, busy: true }
    : verify ? { label: tx("stop"), act: act.side, calm: true }
    : paused ? { label: tx("resume"), act: act.side }
    : { label: tx("pause"), act: act.side, calm: true };
  return {
    id, stage, main, run: p, indet, lead: tx(leadKey), secs,
    left: [lead(tx(leadKey)), h("h1.title.pct.num", null, String(pct), h("small", null, "%")), bar, facts(list),
      noteKey ? text(tx(noteKey)) : null],
  };
}

// The problem panels: the code's own entry, else the default one (looked up as an own property,
// so a code such as "constructor" gets the default panel).
function problemView() {
  const table = tx("problems");
  const has = own(table, problem) && Array.isArray(table[problem]);
  const entry = has ? table[problem] : table.default;
  const body = !has ? errText(problem) : problem === "crashed" && problem_compat ? table.crashCompat : entry[1];
  let main;
  if (problem === "disk-full") main = () => act.folder();
  else if (problem === "file-locked" || problem === "network") main = () => act.load();
  else if (problem === "hash-mismatch") main = () => (S.installed ? act.repair() : act.load());
  else if (problem === "start-failed") main = () => act.repair();
  else if (problem === "crashed") main = () => act.play();
  else {
    main = () => {
      problem = null;
      return act.check();
    };
  }
  const sec = problem === "disk-full" ? () => act.load() : () => act.report();
  const left = [title(entry[0]), text(body)];
  if (problem === "disk-full") left.push(diskBox());
  return {
    id: "problem", stage: { theme: "yellow", bot: "apex" }, left,
    main: { label: entry[2], act: main },
    second: entry[3] ? { label: entry[3], act: sec } : null,
  };
}

// The free share of the needed space; nothing needed counts as a full bar.
function diskShare(free, need) {
  const f = Math.max(0, Number(free) || 0);
  const n = Math.max(0, Number(need) || 0);
  return n > 0 ? Math.min(100, (f / n) * 100) : 100;
}
function diskBox() {
  const free = S.disk ? S.disk.freeBytes : 0;
  return h("div.box.disk", null,
    h("div.r", null, h("span", null, PmTexts.fmtBytes(free) + " " + tx("have")), h("span", null, PmTexts.fmtBytes(planBytes()) + " " + tx("need"))),
    h("div.bar", null, h("i", { style: { width: PmTexts.roundHalfUp(diskShare(free, planBytes()), 2) + "%" } })));
}

function folderBox() {
  const dir = String((S.settings && S.settings.installDir) || "");
  return h("div.box", null,
    h("div", null, h("small", null, tx("folder")), h("b", { title: dir }, shortPath(dir, PATH_BOX))),
    h("button.plate", { onclick: () => act.folder() }, tx("change")));
}

function noteLines() {
  const all = notes();
  const lines = [];
  for (const kind of NOTE_KINDS) {
    const n = all.find((x) => x.kind === kind);
    if (n) lines.push(h("div.line", null, h("b", null, tx("kinds")[kind]), h("span", null, n.text)));
  }
  return lines.length ? h("div.lines", null, lines) : null;
}

function view() {
  const id = stateId();
  if (id === "downloading" || id === "paused" || id === "verifying") return taskView(id);
  if (id === "problem") return problemView();
  const check = { label: tx("again"), act: () => act.check() };
  const dark = { theme: "violet", bot: "ninja" };
  switch (id) {
    case "install":
      return {
        id, stage: Object.assign({ theme: "blue", bot: "null" }, WIDE, { paint: 0 }),
        left: [logoTitle(), lead(tx("tagline")),
          facts([fact(PmTexts.fmtBytes(planBytes()), tx("toLoad")), fact(PmTexts.fmtBytes(S.disk && S.disk.freeBytes), tx("freeDisk"))]),
          folderBox()],
        main: { label: tx("install"), act: () => act.load() },
      };
    case "update": {
      const r = remote();
      return {
        id, stage: { theme: "pink", bot: "prism" },
        left: [title(tx("updTitle")), lead(tx("version", r ? r.version : "") + ", " + PmTexts.fmtBytes(planBytes())), noteLines()],
        main: { label: tx("update"), act: () => act.load() },
      };
    }
    case "closed":
    case "offline": {
      const m = S.server && S.server.maintenance;
      const rest = Math.max(0, Math.ceil((nextCheck - Date.now()) / 1000));
      return {
        id, stage: dark,
        left: [title(tx(id === "closed" ? "closedTitle" : "offTitle")),
          text(m ? tx("closedText", m.untilText) : tx("offText")),
          facts([h("div", null, h("b.num#tick", null, rest + NB + tx("sec")), h("span", null, tx("nextCheck")))])],
        main: check,
      };
    }
    case "manifest":
      return { id, stage: dark, left: [title(tx("manTitle")), text(tx("manText"))], main: check };
    case "none": {
      const os = String(S.platform || "").startsWith("windows") ? "Windows" : "Linux";
      return { id, stage: dark, left: [title(tx("noneTitle")), text(tx("noneText", os))], main: Object.assign({ calm: true }, check) };
    }
    case "checked":
      return {
        id, stage: { theme: "green", bot: "relay" },
        left: [title(checked > 0 ? tx("okFixed", checked) : tx("okTitle")), text(tx("okText"))],
        main: { label: tx("play"), act: () => act.play() },
      };
    case "running":
      return { id, stage: baseLook(), left: [title(tx("runTitle")), text(tx("runText"))], main: { label: tx("hideWin"), act: () => act.min(), calm: true } };
    default: {
      const l = look();
      let left;
      if (l && (l.name || l.nameEn)) {
        const name = pick(l, "name");
        left = [lead(S.event ? tx("event") : tx("season", l.number)), title(name.split(" ").filter(Boolean)), text(pick(l, "text"))];
        if (l.endsIso) left.push(facts([fact(tx("daysLeft", PmTexts.days(l.endsIso)), tx("toEnd"))]));
      } else left = [logoTitle(), lead(tx("tagline"))];
      const main = id === "launching"
        ? { label: tx("launching"), busy: true, off: true }
        : { label: tx("play"), act: () => act.play() };
      return { id, stage: baseLook(), left, main };
    }
  }
}

// The game page's cards: two news items (never the running event's, no season items while the
// signal season shows) and the patch notes.
function cards(v) {
  const ev = S.event;
  const list = (Array.isArray(S.news) ? S.news : []).filter((n) =>
    n && typeof n === "object" && !(ev && ev.newsId && n.id === ev.newsId) && !(v.stage.theme === "signal" && n.kind === "season"));
  const out = list.slice(0, 2).map((n, i) => ({
    img: newsImg(n, i), name: pick(n, "title"), sub: secondLine(n), tag: isRead(n) ? null : tx("fresh"), act: () => read(n),
  }));
  const c = notes().length;
  if (c > 0) out.push({ img: null, name: tx(v.id === "update" ? "allChanges" : "whatsNew"), sub: tx("changes", c), tag: null, act: () => readNotes() });
  return out;
}
// Each card's place in the stack, from the stage's top left corner: the stack ends CARD_END below
// the top and each card's left edge follows the lean.
function cardPlaces(heights) {
  const sum = heights.reduce((a, b) => a + b, 0);
  let y = CARD_END - sum - CARD_GAP * (heights.length - 1);
  return heights.map((hh) => {
    const at = { top: y, left: CARD_LEFT + (STAGE_H - y - hh) * LEAN };
    y += hh + CARD_GAP;
    return at;
  });
}
function drawCards(v) {
  const list = cards(v);
  const places = cardPlaces(list.map((c) => (c.img ? CARD_PIC : CARD_INK)));
  const nodes = list.map((c, i) => {
    const hh = c.img ? CARD_PIC : CARD_INK;
    return h("div.cw.in", { style: { right: "auto", left: places[i].left + "px", top: places[i].top + "px", "--i": i + 2 } },
      h(c.img ? "button.card" : "button.card.ink", { onclick: c.act, style: { "--h": hh + "px", width: CARD_W + "px", position: "relative" } },
        c.img ? h("img", { src: c.img, alt: "" }) : null,
        c.tag ? h("span.tag", null, c.tag) : null,
        h("span.in-t", null, h("span.name", null, c.name), h("small", null, c.sub))));
  });
  $("cards").replaceChildren(...nodes);
}

let lastKey = "";
let drawn = "";
function drawLeft(v, fresh) {
  const box = $("left");
  const nodes = v.left.filter(Boolean);
  // Compared without the entrance marks, so the next redraw of the same content keeps the nodes.
  const markup = nodes.map(sig).join("");
  if (fresh) {
    nodes.forEach((n, i) => {
      n.classList.add("in");
      n.style.setProperty("--i", String(i));
    });
    stored.delete(box);
  }
  if (!swap(box, nodes, markup)) return;
  const t = box.querySelector(".title:not(.pct)");
  if (t) fit(t, TITLE_SIZE, TITLE_MAX);
  leanUp(box);
}

// The upper bar's tabs; a tab that held the focus keeps it over a redraw.
function drawTabs(page) {
  let list;
  if (page === "auth") {
    const mode = $("auth").getAttribute("data-mode");
    list = [["login", "tabLogin", mode === "login", 0], ["register", "tabRegister", mode === "register", 0]];
  } else if (S.account) {
    const item = tab === "read" && reading && reading.item;
    const unread = (Array.isArray(S.news) ? S.news : []).filter((n) => n && typeof n === "object" && !isRead(n)).length;
    list = [
      ["game", "tabGame", page === "game" || (page === "read" && !item), 0],
      ["news", "tabNews", page === "news" || (page === "read" && !!item), unread],
      ["settings", "tabSettings", page === "settings" || page === "report", 0],
    ];
  } else list = [];
  const box = $("tabs");
  const key = JSON.stringify([list.map((e) => [e[0], tx(e[1]), e[2], e[3]])]);
  if (stored.get(box) === key) return;
  stored.set(box, key);
  const had = document.activeElement && box.contains(document.activeElement) ? document.activeElement.getAttribute("data-tab") : null;
  const nodes = list.map(([id, label, on, count]) => {
    const click = page === "auth"
      ? () => {
        authMode(id);
        drawTabs("auth");
        check();
      }
      : () => go(id);
    return h(on ? "button.on" : "button", { "data-tab": id, "aria-current": on ? "page" : null, onclick: click },
      h("span", null, tx(label)), count > 0 ? h("span.tag", null, String(count)) : null);
  });
  box.replaceChildren(...nodes);
  if (had) {
    const back = box.querySelector(`[data-tab="${had}"]`);
    if (back) back.focus();
  }
}

// The lower bar: the entries, the progress line, the main and the second button.
function barEntries(v, page) {
  if (page === "settings") {
    const row = ROWS()[focusRow] || ROWS()[0];
    return [{ b: row.name, s: row.hint, long: true }];
  }
  const out = [];
  if (v.run !== undefined && page !== "game") {
    const b = v.indet && v.run === 0 ? v.lead : v.lead + " " + Math.floor(v.run * 100) + NB + "%";
    out.push({ b, s: v.secs ? tx("left") + " " + PmTexts.fmtLeft(v.secs) : "" });
  }
  const srv = S.server || {};
  if (srv.online === true) {
    const s = [];
    if (typeof srv.pingMs === "number") s.push(PmTexts.fmtPing(srv.pingMs));
    if (S.settings && S.settings.route === "relay") s.push(tx("viaRelay"));
    out.push({ b: tx("srvOn"), s: s.join(", "), lamp: "" });
  } else out.push({ b: tx(srv.maintenance ? "srvClosed" : "srvOff"), s: "", lamp: "no" });
  if (page !== "auth") {
    const ch = (c) => tx(c === "playtest" ? "chPlaytest" : "chStable");
    if (S.installed) out.push({ b: tx("version", S.installed.version), s: ch(S.installed.channel) });
    else out.push({ b: tx("notInstalled"), s: ch(S.channel) });
  }
  return out;
}
function drawBar(v, page) {
  const entries = barEntries(v, page).map((e) =>
    h(e.long ? "div.long" : "div", null,
      h("b", null, e.lamp === undefined ? null : h(e.lamp === "no" ? "i.no" : "i"), e.b),
      h("span", null, e.s || NB)));
  swap($("info"), entries);
  const line = $("bar-run");
  if (v.run !== undefined) {
    line.classList.toggle("indet", !!v.indet);
    if (v.indet) line.style.removeProperty("transform");
    else line.style.setProperty("transform", `scaleX(${Math.max(0.01, v.run)})`);
  } else {
    line.classList.remove("indet");
    line.style.setProperty("transform", "scaleX(0)");
  }
  const main = page === "auth" ? authMain() : page === "report" ? reportMain() : v.main;
  const second = page === "report" ? { label: tx("back"), act: () => go("settings") } : page === "auth" ? null : v.second;
  const btn = $("go");
  const cls = "call" + (main.calm ? " calm" : "") + (main.busy ? " busy" : "");
  if (btn.className !== cls) btn.className = cls;
  if (btn.disabled !== !!main.off) btn.disabled = !!main.off;
  put(btn.firstElementChild, main.label);
  const key = cls + "|" + main.label;
  if (stored.get(btn) !== key) {
    stored.set(btn, key);
    fit(btn.firstElementChild, main.calm ? KEY_CALM : KEY_SIZE, KEY_MAX);
  }
  btn.onclick = main.act ? () => main.act() : null;
  const sec = $("second");
  sec.hidden = !second;
  if (second) {
    put(sec.firstElementChild, second.label);
    sec.onclick = () => second.act();
  } else sec.onclick = null;
}

// The backdrop of each page.
function pageLook(v, page) {
  const wide = { gl: -140, gr: 1300 };
  if (page === "auth") return { theme: "blue", bot: "null", gl: 500, gr: 1060, cx: 850 };
  if (page === "news") {
    const th = v.stage.theme === "winter" ? "blue" : v.stage.theme === "signal" ? "violet" : v.stage.theme;
    return Object.assign({ theme: th, bot: "", paint: 1 }, wide);
  }
  if (page === "read") {
    if (reading && reading.notes) return Object.assign({ theme: "pink", bot: "prism", cx: 320, panel: [500, 1300] }, wide);
    return Object.assign({ theme: v.stage.theme, bot: "", panel: [470, 1300] }, wide);
  }
  if (page === "settings") return { theme: "blue", bot: "null", cx: 1048, over: true, gl: 700, gr: 1300, panel: [-140, 880] };
  if (page === "report") return { theme: "blue", bot: "relay", cx: 1150, over: true, gl: 700, gr: 1300, panel: [-140, 880] };
  return v.stage;
}

function putTexts() {
  for (const el of document.querySelectorAll("[data-t]")) {
    if (el.id !== "eye") put(el, tx(el.getAttribute("data-t")));
  }
  for (const el of document.querySelectorAll("[data-t-title]")) {
    const v = tx(el.getAttribute("data-t-title"));
    if (el.title !== v) el.title = v;
    if (el.getAttribute("aria-label") !== v) el.setAttribute("aria-label", v);
  }
}

function render() {
  if (S === null) return;
  const want = PmTexts.setLang(S.settings && S.settings.language);
  if (want !== lang) {
    lang = want;
    drawn = "";
  }
  document.documentElement.lang = lang;
  app.setAttribute("data-motion", motionOn() ? "on" : "off");
  putTexts();
  const v = view();
  const page = v.id === "login" ? "auth" : tab;
  app.setAttribute("data-state", v.id);
  app.setAttribute("data-tab", page);
  for (const id of PAGES) $("p-" + id).classList.toggle("on", id === page);
  $("who-wrap").hidden = !S.account;
  put($("who-name"), S.account ? String(S.account.name || "") : "");
  if (!S.account) menu(false);
  drawTabs(page);
  if (typeof Stage === "object" && Stage) Stage.set(pageLook(v, page));
  if (page === "game") {
    const key = v.id + "|" + lang + "|" + problem;
    drawLeft(v, key !== lastKey);
    lastKey = key;
    // The look's theme and event count too: an event that starts or ends changes which items are cards.
    const ck = JSON.stringify([key, (S.news || []).map(newsId), (S.settings && S.settings.readNewsIds) || [], notes().length,
      v.stage.theme, S.event ? S.event.newsId || "" : null]);
    if (ck !== drawn) {
      drawn = ck;
      drawCards(v);
    }
  } else lastKey = "";
  if (page === "news") drawNews();
  else if (page === "read") drawRead();
  else if (page === "settings") drawSettings();
  else if (page === "report") drawReport();
  else if (page === "auth") authMode($("auth").getAttribute("data-mode"));
  drawBar(v, page);
  syncLegacyCleanup();
  if (cleanupNoticeActive()) toldUpdate = true;
  if (S.launcherUpdatedTo && !toldUpdate) {
    toldUpdate = true;
    note(tx("launcherUpdatedTo", S.launcherUpdatedTo), null, UPDATED_NOTE_MS);
  }
}

function go(page) {
  menu(false);
  if (page === "news") newsPage = 0;
  if (PAGES.includes(page) && page !== "auth") tab = page;
  if (page === "report") openReport();
  render();
}

// Escape: an open account menu only closes; else one page back while signed in.
document.addEventListener("keydown", (e) => {
  if (e.key !== "Escape") return;
  if ($("who-wrap").classList.contains("open")) {
    menu(false);
    return;
  }
  if (!S || !S.account || tab === "game") return;
  if (tab === "report") go("settings");
  else if (tab === "read" && reading && reading.item) go("news");
  else go("game");
});
