// The news and the release notes: an item's identity, read state, picture and dates, the notes'
// classification, the news page (five tiles a page) and the reading page (turned by columns).
//
// A plain script after views.js; its top-level names are shared with the page's other scripts.
"use strict";

const PER_PAGE = 5;
const NEWS_TOP = 34;
const NEWS_LEFT = 34;
const NEWS_H = 488;
const NEWS_GAP = 12;
const BIG_BASE = 566; // the big tile's width before its lean
const SMALL_BASE = 252;
const WIDE_BASE = 516;
const SMALL_H = (NEWS_H - NEWS_GAP) / 2;
const READ_PITCH = 650; // a reading column of 590 px and its gap of 60 px
const READ_GAP = 60;
const FALLBACK_PICS = ["art/news_squad.webp", "art/news_signal.webp", "art/news_royale.webp"];
const NOTE_KINDS = ["new", "balance", "fix"];
const KIND_COLOUR = { new: "#2b49f0", balance: "#b5179e", fix: "#0a7d4e" };
const LOCALES = { ru: "ru-RU", en: "en-US" };

const textOf = (v) => (typeof v === "string" ? v : typeof v === "number" ? String(v) : "");

// A field in the page language: its English twin when that is not empty, else itself.
function pick(o, key) {
  if (!o || typeof o !== "object") return "";
  if (lang === "en" && textOf(o[key + "En"]) !== "") return textOf(o[key + "En"]);
  return textOf(o[key]);
}
function newsId(item) {
  if (!item || typeof item !== "object") return "";
  if (textOf(item.id) !== "") return textOf(item.id);
  if (textOf(item.slug) !== "") return textOf(item.slug);
  return (textOf(item.dateIso) || textOf(item.date)) + ":" + textOf(item.title);
}
const readIds = () => (S && S.settings && Array.isArray(S.settings.readNewsIds) ? S.settings.readNewsIds : []);
const isRead = (item) => readIds().includes(newsId(item));
function newsImg(item, i) {
  const img = item && textOf(item.image);
  return img || FALLBACK_PICS[(((i | 0) % 3) + 3) % 3];
}

// The item's day in UTC, written in the page language; else its own date text.
function newsDate(item) {
  if (!item || typeof item !== "object") return "";
  const iso = textOf(item.dateIso);
  if (iso !== "") {
    const at = Date.parse(iso.slice(0, 10) + "T00:00:00Z");
    if (Number.isFinite(at)) {
      return new Intl.DateTimeFormat(LOCALES[lang] || LOCALES.ru, { day: "numeric", month: "long", timeZone: "UTC" }).format(at);
    }
  }
  return textOf(item.date);
}
// A tile's or card's second line: the days until its start, or its date.
function secondLine(item) {
  if (textOf(item.startsIso) !== "") return tx("startsIn", PmTexts.days(item.startsIso));
  return newsDate(item);
}

// Classifying a note line.
const KIND_WORDS = ["новое", "добавлено", "баланс", "изменения", "исправлено", "исправления", "фикс",
  "new", "added", "balance", "changed", "fixed", "fix"];
const FIX_HEADS = ["исправ", "починен", "устран", "фикс", "fix", "resolved", "patched"];
const FIX_IN = ["вылет", "краш", "ошибк"];
const FIX_WORDS = ["crash", "bug"];
const BAL_HEADS = ["баланс", "измен", "увелич", "уменьш", "снижен", "повышен", "ослаблен", "усилен",
  "balance", "changed", "buffed", "nerfed", "adjusted", "reduced", "increased"];
const BAL_IN = ["урон", "отдач", "разброс"];
const BAL_WORDS = ["damage", "recoil", "spread"];
const PREFIX = new RegExp("^\\[?(" + KIND_WORDS.join("|") + ")\\]?\\s*[:\u2014-]\\s*([\\s\\S]*)$", "i");

// An English word where a word starts: no ASCII letter, digit or "_" just before it.
function wordAt(line, word) {
  for (let i = line.indexOf(word); i >= 0; i = line.indexOf(word, i + 1)) {
    if (i === 0 || !/[A-Za-z0-9_]/.test(line[i - 1])) return true;
  }
  return false;
}
function noteKind(item) {
  if (item && typeof item === "object") {
    const k = textOf(item.kind).toLowerCase();
    const kind = k.includes("fix") ? "fix" : k.includes("balance") || k.includes("tuning") || k.includes("change") ? "balance" : "new";
    return { kind, text: textOf(item.text).trim() };
  }
  const line = textOf(item).trim();
  const m = PREFIX.exec(line);
  const head = (m ? m[1] : line).toLowerCase();
  const body = m ? m[2].trim() : line;
  const low = line.toLowerCase();
  const starts = (list) => list.some((w) => head.startsWith(w));
  const inside = (parts, words) => !m && (parts.some((w) => low.includes(w)) || words.some((w) => wordAt(low, w)));
  if (starts(FIX_HEADS) || inside(FIX_IN, FIX_WORDS)) return { kind: "fix", text: body };
  if (starts(BAL_HEADS) || inside(BAL_IN, BAL_WORDS)) return { kind: "balance", text: body };
  return { kind: "new", text: body };
}
// The classified notes: no empty lines, a capital first letter, and a number never parted from
// its "%" or unit at a line's end.
function notes() {
  const items = S && S.notes && Array.isArray(S.notes.items) ? S.notes.items : [];
  const out = [];
  for (const it of items) {
    const n = noteKind(it);
    if (n.text === "") continue;
    const t = n.text.charAt(0).toUpperCase() + n.text.slice(1);
    out.push({ kind: n.kind, text: t.replace(/(\d) (?=[%A-Za-z\u0400-\u04ff])/g, "$1" + NB) });
  }
  return out;
}
function notesVersion() {
  const v = S && S.notes ? textOf(S.notes.version) : "";
  if (v !== "") return v;
  const r = remote();
  if (r && textOf(r.version) !== "") return textOf(r.version);
  return S && S.installed ? textOf(S.installed.version) : "";
}

function read(item) {
  reading = { item };
  readPage = 0;
  tab = "read";
  if (!isRead(item)) {
    if (!S.settings) S.settings = {};
    if (!Array.isArray(S.settings.readNewsIds)) S.settings.readNewsIds = [];
    S.settings.readNewsIds.push(newsId(item));
    call("mark_news_read", { id: newsId(item) }).catch(() => {});
  }
  render();
}
function readNotes() {
  reading = { notes: true };
  readPage = 0;
  tab = "read";
  render();
}

// The place of small tile i (1 to 4) among n small tiles.
function tilePlace(i, n) {
  const row = n > 2 ? Math.floor((i - 1) / 2) : i - 1;
  const col = n > 2 ? (i - 1) % 2 : 0;
  const wide = n <= 2 || (n === 3 && i === 3);
  const base = wide ? WIDE_BASE : SMALL_BASE;
  const height = n === 1 ? NEWS_H : SMALL_H;
  const top = NEWS_TOP + row * (SMALL_H + NEWS_GAP);
  const left = NEWS_LEFT + BIG_BASE + NEWS_GAP + col * (base + NEWS_GAP) + (NEWS_TOP + NEWS_H - top - height) * LEAN;
  return { left, top, width: base + height * LEAN, height };
}

function drawNews() {
  const list = (Array.isArray(S.news) ? S.news : []).filter((n) => n && typeof n === "object");
  const pages = Math.max(1, Math.ceil(list.length / PER_PAGE));
  newsPage = Math.min(Math.max(0, newsPage), pages - 1);
  const shown = list.slice(newsPage * PER_PAGE, newsPage * PER_PAGE + PER_PAGE);
  const grid = $("news-grid");
  const key = JSON.stringify([newsPage, lang, list.map((n) => [newsId(n), isRead(n)])]);
  if (stored.get(grid) === key) return;
  stored.set(grid, key);
  const n = shown.length - 1;
  grid.replaceChildren(...shown.map((item, i) => {
    const big = i === 0;
    const at = big ? { left: NEWS_LEFT, top: NEWS_TOP, width: BIG_BASE + NEWS_H * LEAN, height: NEWS_H } : tilePlace(i, n);
    return h("div.cw.in", { style: { left: at.left + "px", top: at.top + "px", "--i": i } },
      h(big ? "button.tile.big" : "button.tile", {
        onclick: () => read(item), style: { "--h": at.height + "px", width: at.width + "px", position: "relative" },
      },
      h("img", { src: newsImg(item, newsPage * PER_PAGE + i), alt: "" }),
      isRead(item) ? null : h("span.tag", null, tx("fresh")),
      h("span.in-t", null, h("small", null, secondLine(item)), h("span.name", null, pick(item, "title")),
        big ? h("p", null, pick(item, "text")) : null)));
  }));
  const pager = [];
  if (pages > 1) {
    pager.push(
      h("button.plate.ink", { disabled: newsPage === 0, onclick: () => { newsPage--; render(); } }, tx("newer")),
      h("span", null, tx("page", newsPage + 1, pages)),
      h("button.plate.ink", { disabled: newsPage >= pages - 1, onclick: () => { newsPage++; render(); } }, tx("older")));
  }
  pager.push(h("span.fill"), h("button.plate.ink", { onclick: () => openSite("/news?from=launcher") }, tx("allNews")));
  $("news-pager").replaceChildren(...pager);
}

function drawRead() {
  const r = reading || { notes: true };
  const item = r.item;
  const box = $("read");
  const key = JSON.stringify([item ? newsId(item) : notesVersion(), readPage, lang]);
  if (stored.get(box) === key) return;
  const img = $("read-img");
  img.hidden = !item;
  if (item) {
    const src = newsImg(item, 0);
    if (img.getAttribute("src") !== src) img.src = src;
  }
  put($("read-date"), item ? newsDate(item) : tx("version", notesVersion()));
  put($("read-title"), item ? pick(item, "title") : tx("whatsNew"));
  const body = $("read-body");
  let parts;
  if (item) {
    const paras = lang === "en" && Array.isArray(item.bodyEn) && item.bodyEn.length ? item.bodyEn
      : Array.isArray(item.body) && item.body.length ? item.body : [pick(item, "text")];
    parts = paras.map((p) => h("p", null, textOf(p)));
  } else {
    const all = notes();
    parts = NOTE_KINDS.filter((k) => all.some((n) => n.kind === k)).map((k) =>
      h("section", { style: { "--kc": KIND_COLOUR[k] } }, h("h2", null, tx("kinds")[k]),
        h("ul", null, all.filter((n) => n.kind === k).map((n) => h("li", null, n.text)))));
  }
  swap(body, parts);
  const pages = Math.max(1, Math.round((body.scrollWidth + READ_GAP) / READ_PITCH));
  readPage = Math.min(readPage, pages - 1);
  stored.set(box, JSON.stringify([item ? newsId(item) : notesVersion(), readPage, lang]));
  body.style.setProperty("transform", `translateX(${-readPage * READ_PITCH}px)`);
  let link;
  if (item) link = textOf(item.url) || (textOf(item.slug) ? "/news/" + item.slug + "?from=launcher" : "/news?from=launcher");
  else link = (S.notes && textOf(S.notes.url)) || "/patches/" + notesVersion() + "?from=launcher";
  const btns = [h("button.plate.white", { onclick: () => go(item ? "news" : "game") }, tx("back"))];
  if (pages > 1) {
    btns.push(h("span", null, tx("page", readPage + 1, pages)),
      h("button.plate.white", { onclick: () => { readPage = (readPage + 1) % pages; render(); } }, tx("next")));
  }
  btns.push(h("span.fill"), h("button.plate.white", { onclick: () => openSite(link) }, tx("onSite")));
  $("read-btns").replaceChildren(...btns);
}
