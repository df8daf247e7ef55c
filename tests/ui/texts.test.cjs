// The page's text table and number forms: both languages alike, every key the page names, exact forms.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const X = require("../../ui/texts.js");

const NB = "\u00a0";
const GIB = 1073741824;
const MIB = 1048576;
const UI = path.join(__dirname, "..", "..", "ui");

// Runs fn with the current language set, and puts Russian back whatever happens.
function inLang(lang, fn) {
  X.setLang(lang);
  try {
    return fn();
  } finally {
    X.setLang("ru");
  }
}

const kind = (v) => (Array.isArray(v) ? "list" : v === null ? "null" : typeof v);

// The kind of every entry, recursively; a routine is called with sample values so that what it
// returns is compared too.
function shape(v, where, out) {
  out.set(where, kind(v));
  if (typeof v === "function") shape(v(2, "x"), where + "()", out);
  else if (typeof v === "object" && v !== null) for (const k of Object.keys(v)) shape(v[k], where + "." + k, out);
  return out;
}

test("the global and the module's export are one object", () => {
  assert.equal(globalThis.PmTexts, X);
  assert.equal(X.NB, NB);
  assert.equal(X.lang, "ru", "Russian at load");
});

test("both languages have the same keys and kinds, recursively", () => {
  const ru = shape(X.T.ru, "", new Map());
  const en = shape(X.T.en, "", new Map());
  assert.deepEqual([...en.keys()].sort(), [...ru.keys()].sort());
  for (const [k, v] of ru) assert.equal(en.get(k), v, k);
  for (const n of [0, 1, 2, 5, 21, undefined]) {
    for (const key of Object.keys(X.T.ru)) {
      const r = X.T.ru[key];
      if (typeof r === "function") assert.equal(kind(r(n, "x")), kind(X.T.en[key](n, "x")), `${key}(${n})`);
    }
  }
});

// The literal keys of a page file: t("…") and t('…') in scripts, data-t and data-t-title in documents.
function keysIn(src) {
  const keys = [];
  for (const re of [/\bt\(\s*"([^"\\]*)"\s*\)/g, /\bt\(\s*'([^'\\]*)'\s*\)/g,
    /\bdata-t(?:-title)?\s*=\s*"([^"]*)"/g, /\bdata-t(?:-title)?\s*=\s*'([^']*)'/g]) {
    for (const m of src.matchAll(re)) keys.push(m[1]);
  }
  return keys;
}

test("the key scan finds every form of a literal key", () => {
  const sample = `h("b", t("play")); x.title = t( 'close' ); at(3);` +
    `<p data-t="tabNews"></p><i data-t-title='minimize'>`;
  assert.deepEqual(keysIn(sample).sort(), ["close", "minimize", "play", "tabNews"]);
});

test("every key the page names is in the table", () => {
  let files = 0;
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (/\.(js|html)$/.test(e.name)) {
        files++;
        for (const key of keysIn(fs.readFileSync(p, "utf8"))) {
          assert.ok(Object.hasOwn(X.T.ru, key) && Object.hasOwn(X.T.en, key), `${path.relative(UI, p)} names "${key}"`);
        }
      }
    }
  };
  walk(UI);
  assert.ok(files >= 3, "the page's scripts were read");
});

test("texts that must stand character for character", () => {
  const ru = X.T.ru;
  const en = X.T.en;
  assert.equal(ru.errors["name-symbols"], "В позывном только буквы, цифры, _\u00a0и\u00a0-.");
  assert.equal(ru.prepLead, "Подготовка загрузки...");
  assert.equal(ru.prepSub, "Проверяем файлы и подключаемся к серверу\u2026");
  assert.equal(en.prepLead, "Preparing download...");
  assert.equal(en.prepSub, "Checking files and connecting to the server\u2026");
  assert.equal(ru.reportPrivacy,
    "Имя пользователя в путях заменено на \u00ab~\u00bb. Серийных номеров, MAC и IP в отчёте нет.");
  assert.equal(en.reportPrivacy,
    "The user name in paths changes to \u201c~\u201d. There are no serial numbers, MAC or IP addresses.");
  assert.equal(ru.tagline, "Командный бой роботов 5\u00d75");
  assert.equal(en.tagline, "Robot team battle 5\u00d75");
  assert.equal(ru.errors["too-large"], "Отчёт слишком большой.");
  assert.equal(en.errors["too-large"], "The report is too large.");
  assert.equal(ru.legalBefore.at(-1), " ");
  assert.equal(ru.errors.offline, ru.errors.network);
  assert.equal(en.errors.offline, en.errors.network);
  assert.equal(ru.problems.default[1], "", "the default panel shows the code's error text");
  assert.equal(ru.problems["file-locked"].length, 3, "no second button");
  assert.equal(ru.problems["disk-full"][3], "Проверить снова");
});

test("routines built around a value", () => {
  const rows = [
    ["changes", [1], "1 изменение", "1 change"], ["changes", [21], "21 изменение", "21 changes"],
    ["changes", [2], "2 изменения", "2 changes"], ["changes", [34], "34 изменения", "34 changes"],
    ["changes", [11], "11 изменений", "11 changes"], ["changes", [0], "0 изменений", "0 changes"],
    ["daysLeft", [1], "1 день", "1 day"], ["daysLeft", [3], "3 дня", "3 days"],
    ["season", [0], "Сезон", "Season"], ["season", [undefined], "Сезон", "Season"],
    ["season", [2], "Сезон 2", "Season 2"],
    ["startsIn", [0], "Уже идёт", "It is on"], ["startsIn", [null], "Уже идёт", "It is on"],
    ["startsIn", [5], "Через 5 дней", "In 5 days"], ["startsIn", [1], "Через 1 день", "In 1 day"],
    ["closedText", [""], "Идут работы. Игра установлена и ждёт.", "Maintenance. The game is installed and waits."],
    ["closedText", ["14:00"], "Идут работы до 14:00. Игра установлена и ждёт.",
      "Maintenance until 14:00. The game is installed and waits."],
    ["okFixed", [3], ["Починили", "3 файла"], ["Repaired", "3 files"]],
    ["okFixed", [1], ["Починили", "1 файл"], ["Repaired", "1 file"]],
    ["cores", [1], "1 ядро", "1 cores"], ["cores", [22], "22 ядра", "22 cores"], ["cores", [5], "5 ядер", "5 cores"],
    ["partVersionsText", [null, "1.3.2"], "Лаунчер 1.3.2, код выхода игры.", "Launcher 1.3.2, exit code of the game."],
    ["partVersionsText", [{ version: "2026.1" }, "1.3.2"], "Лаунчер 1.3.2, игра 2026.1, код выхода игры.",
      "Launcher 1.3.2, game 2026.1, exit code of the game."],
    ["page", [1, 2], "1 из 2", "1 of 2"],
  ];
  for (const [key, args, ru, en] of rows) {
    assert.deepEqual(X.t(key)(...args), ru, `ru ${key}(${args})`);
    assert.deepEqual(inLang("en", () => X.t(key)(...args)), en, `en ${key}(${args})`);
  }
});

test("t falls back to Russian, then to the key; an empty text counts", () => {
  assert.equal(inLang("en", () => X.t("play")), "Play");
  assert.equal(inLang("de", () => X.t("play")), "Играть", "an unknown language reads Russian");
  assert.equal(inLang("constructor", () => X.lang), "ru");
  for (const key of ["no-such-key", "constructor", "__proto__", "toString", "hasOwnProperty"]) {
    assert.equal(X.t(key), key, key);
    assert.equal(inLang("en", () => X.t(key)), key, key);
  }
  assert.equal(X.t(""), "");
});

test("the lookups on a table whose languages differ", () => {
  const table = {
    ru: { a: "ра", empty: "", onlyRu: "только", errors: { x: "ошибка", default: "по умолчанию" } },
    en: { a: "a", empty: "", errors: { default: "by default" } },
  };
  const rows = [["a", "en", "a"], ["a", "ru", "ра"], ["empty", "en", ""], ["empty", "ru", ""],
    ["onlyRu", "en", "только"], ["missing", "en", "missing"], ["constructor", "en", "constructor"],
    ["a", "xx", "ра"]];
  for (const [key, lang, want] of rows) assert.equal(X.lookupText(table, lang, key), want, `${lang} ${key}`);
  assert.equal(X.lookupError(table, "ru", "x"), "ошибка");
  assert.equal(X.lookupError(table, "en", "x"), "by default", "no fall back to Russian");
  assert.equal(X.lookupError(table, "en", "constructor"), "by default");
  assert.equal(X.lookupError(table, "en", "__proto__"), "by default");
});

test("errText: the current language's text or its default, never an inherited member", () => {
  const rows = [
    ["network", "Нет связи с сервером.", "No connection to the server."],
    ["offline", "Нет связи с сервером.", "No connection to the server."],
    ["disk-full", "Мало места на диске.", "Not enough disk space."],
    ["this build is not QUARVEL", "Эта сборка не относится к QUARVEL.", "This build is not QUARVEL."],
  ];
  const dflt = ["Сервер не принял запрос. Попробуй ещё раз.", "The server did not accept the request. Try again."];
  for (const code of ["http-503", "http-500", "cancelled", "bad channel", "bad-url", "constructor", "__proto__",
    "toString", "valueOf", "", undefined, null, 42, {}]) {
    rows.push([code, ...dflt]);
  }
  for (const [code, ru, en] of rows) {
    assert.equal(X.errText(code), ru, `ru ${String(code)}`);
    assert.equal(inLang("en", () => X.errText(code)), en, `en ${String(code)}`);
  }
});

test("plural forms", () => {
  const rows = [
    [1, "one"], [21, "one"], [101, "one"], [2, "few"], [3, "few"], [4, "few"], [22, "few"], [34, "few"], [104, "few"],
    [0, "many"], [5, "many"], [11, "many"], [12, "many"], [14, "many"], [20, "many"], [25, "many"], [111, "many"],
    [112, "many"], [114, "many"], [undefined, "many"],
  ];
  for (const [n, want] of rows) assert.equal(X.plural(n, "one", "few", "many"), want, String(n));
});

test("number forms", () => {
  const rows = [
    ["comma", ["1.5.2"], "1,5.2", "1.5.2"],
    ["fmtBytes", [undefined], `0${NB}МБ`, `0${NB}MB`], ["fmtBytes", [0], `0${NB}МБ`, `0${NB}MB`],
    ["fmtBytes", [-7], `0${NB}МБ`, `0${NB}MB`], ["fmtBytes", [1], `1${NB}МБ`, `1${NB}MB`],
    ["fmtBytes", [500], `1${NB}МБ`, `1${NB}MB`], ["fmtBytes", [700 * MIB], `700${NB}МБ`, `700${NB}MB`],
    ["fmtBytes", [1.5 * MIB], `2${NB}МБ`, `2${NB}MB`], ["fmtBytes", [2.5 * MIB], `3${NB}МБ`, `3${NB}MB`],
    ["fmtBytes", [GIB - 1], `1024${NB}МБ`, `1024${NB}MB`], ["fmtBytes", [GIB], `1,0${NB}ГБ`, `1.0${NB}GB`],
    ["fmtBytes", [6.4 * GIB], `6,4${NB}ГБ`, `6.4${NB}GB`], ["fmtBytes", [1.45 * GIB], `1,5${NB}ГБ`, `1.5${NB}GB`],
    ["fmtBytes", [1.25 * GIB], `1,3${NB}ГБ`, `1.3${NB}GB`],
    ["fmtBytes", [99.97 * GIB], `100,0${NB}ГБ`, `100.0${NB}GB`], ["fmtBytes", [150 * GIB], `150${NB}ГБ`, `150${NB}GB`],
    ["fmtBytes", [100 * GIB], `100${NB}ГБ`, `100${NB}GB`],
    ["fmtLeft", [-5], `0${NB}с`, `0${NB}s`], ["fmtLeft", [59], `59${NB}с`, `59${NB}s`],
    ["fmtLeft", [59.6], `1${NB}мин`, `1${NB}min`], ["fmtLeft", [90], `2${NB}мин`, `2${NB}min`],
    ["fmtLeft", [3599], `60${NB}мин`, `60${NB}min`],
    ["fmtLeft", [3600], `1${NB}ч 0${NB}мин`, `1${NB}h 0${NB}min`],
    ["fmtLeft", [3659], `1${NB}ч 0${NB}мин`, `1${NB}h 0${NB}min`],
    ["fmtLeft", [7199.6], `2${NB}ч 0${NB}мин`, `2${NB}h 0${NB}min`],
    ["fmtLeft", [3725], `1${NB}ч 2${NB}мин`, `1${NB}h 2${NB}min`],
    ["fmtLeft", [undefined], `0${NB}с`, `0${NB}s`],
    ["fmtSize", [182344], `178${NB}КБ`, `178${NB}KB`], ["fmtSize", [1228800], `1,2${NB}МБ`, `1.2${NB}MB`],
    ["fmtSize", [2412000], `2,3${NB}МБ`, `2.3${NB}MB`], ["fmtSize", [1], `1${NB}КБ`, `1${NB}KB`],
    ["fmtSize", [1048575], `1024${NB}КБ`, `1024${NB}KB`], ["fmtSize", [1048576], `1,0${NB}МБ`, `1.0${NB}MB`],
    ["fmtSpeed", [24.6 * MIB], `24,6${NB}МБ/с`, `24.6${NB}MB/s`], ["fmtSpeed", [0], `0,0${NB}МБ/с`, `0.0${NB}MB/s`],
    ["fmtCount", [3117], `3${NB}117`, `3${NB}117`], ["fmtCount", [1234567], `1${NB}234${NB}567`, `1${NB}234${NB}567`],
    ["fmtCount", [41], "41", "41"], ["fmtCount", [100000], `100${NB}000`, `100${NB}000`],
    ["fmtShare", [29, 100], `29${NB}%`, `29${NB}%`], ["fmtShare", [0.999, 1], `99${NB}%`, `99${NB}%`],
    ["fmtShare", [5, 0], `0${NB}%`, `0${NB}%`], ["fmtShare", [7, 5], `100${NB}%`, `100${NB}%`],
    ["fmtPing", [34], `34${NB}мс`, `34${NB}ms`], ["fmtSec", [15], `15${NB}с`, `15${NB}s`],
  ];
  for (const [fn, args, ru, en] of rows) {
    assert.equal(X[fn](...args), ru, `ru ${fn}(${args})`);
    assert.equal(inLang("en", () => X[fn](...args)), en, `en ${fn}(${args})`);
  }
});

test("halves up on the number as written, never binary noise", () => {
  const rows = [[1.45, 1, 1.5], [1.25, 1, 1.3], [0.5, 0, 1], [2.5, 0, 3], [1.005, 2, 1.01], [2.675, 2, 2.68],
    [0.49999999999999994, 0, 0], [-0.4, 0, 0], [8.345, 2, 8.35], [1e-7, 1, 0], [2 ** 53, 1, 2 ** 53]];
  for (const [x, d, want] of rows) assert.equal(X.roundHalfUp(x, d), want, `${x} to ${d}`);
  assert.ok(Object.is(X.roundHalfUp(-0.4, 0), 0), "no negative zero");
});

test("no form puts an ordinary space between a digit and a unit", () => {
  const units = ["МБ", "ГБ", "МБ/с", "мс", "ч", "мин", "с", "КБ", "%", "MB", "GB", "MB/s", "ms", "h", "min", "s", "KB"];
  const bad = new RegExp(`\\d (${units.map((u) => u.replace("/", "\\/")).join("|")})(?![\\p{L}])`, "u");
  const values = [0, 1, 59, 61, 3725, 500, 1.5 * MIB, 182344, 2412000, GIB, 6.4 * GIB, 150 * GIB, 1e12];
  let seen = 0;
  for (const lang of ["ru", "en"]) {
    inLang(lang, () => {
      for (const v of values) {
        for (const out of [X.fmtBytes(v), X.fmtLeft(v), X.fmtSize(v), X.fmtSpeed(v), X.fmtPing(v), X.fmtSec(v),
          X.fmtShare(v, 1e12), X.fmtCount(v)]) {
          assert.doesNotMatch(out, bad, `${lang} ${v}: ${JSON.stringify(out)}`);
          seen++;
        }
      }
    });
  }
  assert.equal(seen, 2 * values.length * 8);
});

test("the table is frozen: no render can change a text", () => {
  assert.ok(Object.isFrozen(X.T.ru.errors) && Object.isFrozen(X.T.en.problems.default[0]));
});
