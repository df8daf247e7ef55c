// The page's pure rules: account checks, task-view rules, the live look and the state merge.
//
// Loaded as a plain script by the page and as a module by node, so the tests run this very file.
// Nothing here touches the document, starts a timer, calls the launcher or keeps state between
// calls; the current moment is always an argument. No member throws, whatever it is given: odd
// values lead to null, false, an empty list or a skipped item.
(function (root, make) {
  "use strict";
  const rules = make();
  root.PmRules = rules;
  if (typeof module === "object" && module && module.exports) module.exports = rules;
})(typeof window !== "undefined" ? window : globalThis, function () {
  "use strict";

  const MIN_NAME = 3;
  const MAX_NAME = 16;
  const MIN_PASSWORD = 8;
  const MAX_PASSWORD = 64;
  // Exactly the data-theme values of the style sheet and the robots of the stage's table.
  const THEMES = Object.freeze(["blue", "green", "pink", "signal", "violet", "winter", "yellow"]);
  const BOTS = Object.freeze(["null", "prism", "relay", "ninja", "apex", "winter", "signal"]);
  // How long after its announced end a maintenance still counts as running late.
  const LATE_MS = 3 * 60 * 60 * 1000;
  const MONTHS = {
    ru: ["января", "февраля", "марта", "апреля", "мая", "июня", "июля", "августа", "сентября",
      "октября", "ноября", "декабря"],
    en: ["January", "February", "March", "April", "May", "June", "July", "August", "September",
      "October", "November", "December"],
  };

  const isObject = (v) => typeof v === "object" && v !== null;
  const text = (v) => (typeof v === "string" ? v : "");
  const count = (v) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

  // Letters by code point: the 26 Latin letters of each case; the 32 basic Cyrillic letters of
  // each case and Ё/ё. Nothing outside the Basic Multilingual Plane is a letter.
  const isLatin = (c) => (c >= 0x41 && c <= 0x5a) || (c >= 0x61 && c <= 0x7a);
  const isCyrillic = (c) => (c >= 0x410 && c <= 0x44f) || c === 0x401 || c === 0x451;
  const isDigit = (c) => c >= 0x30 && c <= 0x39;
  const isSign = (c) => c === 0x5f || c === 0x2d;

  function nameError(name) {
    const s = text(name);
    if (s.length < MIN_NAME) return "name-short";
    if (s.length > MAX_NAME) return "name-long";
    const first = s.charCodeAt(0);
    if (!isLatin(first) && !isCyrillic(first)) return "name-start";
    let latin = false;
    let cyrillic = false;
    for (const ch of s) {
      const c = ch.codePointAt(0);
      if (isLatin(c)) latin = true;
      else if (isCyrillic(c)) cyrillic = true;
      else if (!isDigit(c) && !isSign(c)) return "name-symbols";
    }
    return latin && cyrillic ? "name-mixed" : null;
  }

  function passwordError(password) {
    const s = text(password);
    if (s.length < MIN_PASSWORD) return "password-short";
    if (s.length > MAX_PASSWORD) return "password-long";
    return null;
  }

  function registerLegalError(accepted) {
    return accepted ? null : "legal-required";
  }

  // A finished record counts as no task at all.
  const isTask = (task) => isObject(task) && task.done !== true;

  function taskUiState(task) {
    if (!isTask(task)) return null;
    if (task.paused === true) return "paused";
    return task.kind === "verify" ? "verifying" : "downloading";
  }

  function taskSideCommand(task) {
    if (!isTask(task)) return null;
    if (task.kind === "verify" || task.kind === "prepare") return "cancel";
    return task.paused === true ? "resume" : "pause";
  }

  function isProgressIndeterminate(task) {
    if (!isTask(task) || task.paused === true) return false;
    if (task.kind === "prepare") return true;
    const total = count(task.totalBytes);
    const done = count(task.doneBytes);
    if (total <= 0) return true;
    if (task.kind === "download") return done <= 0;
    return done <= 0 && count(task.files) <= 0;
  }

  function isRepairDisabled(state, task) {
    if (!isObject(state) || !state.installed) return true;
    return isTask(task) || state.running === true || state.launching === true;
  }

  // A date text as a moment: undefined when there is no date (missing or empty), NaN when the text
  // cannot be read. ISO dates go through the engine's own parsing: a date alone is UTC midnight, a
  // date and time without a zone is local time.
  function moment(v) {
    if (v === undefined || v === null || v === "") return undefined;
    if (typeof v !== "string") return NaN;
    return Date.parse(v);
  }

  function look(item) {
    const out = {};
    for (const key of Object.keys(item)) {
      const v = item[key];
      if (v === "" || v === null || v === undefined || v === 0) continue;
      // Defined, not assigned: a "__proto__" key read from JSON must stay a plain key.
      Object.defineProperty(out, key, { value: v, enumerable: true, writable: true, configurable: true });
    }
    if (!THEMES.includes(out.theme)) delete out.theme;
    if (!BOTS.includes(out.bot)) delete out.bot;
    out.snow = item.snow === true;
    return out;
  }

  // The running item with the latest start; among equal starts the last one in the list.
  function currentLook(list, now) {
    if (!Array.isArray(list) || !Number.isFinite(now)) return null;
    let best = null;
    let bestStart = -Infinity;
    for (const item of list) {
      if (!isObject(item) || Array.isArray(item)) continue;
      const start = moment(item.startsIso);
      const end = moment(item.endsIso);
      if (Number.isNaN(start) || Number.isNaN(end)) continue;
      const from = start === undefined ? -Infinity : start;
      if (from > now) continue;
      if (end !== undefined && now >= end) continue;
      if (from < bestStart) continue;
      best = item;
      bestStart = from;
    }
    return best === null ? null : look(best);
  }

  const pad2 = (n) => (n < 10 ? "0" : "") + n;

  function untilText(ms, now, lang) {
    if (typeof ms !== "number" || !Number.isFinite(ms)) return "";
    const at = new Date(ms);
    const time = pad2(at.getHours()) + ":" + pad2(at.getMinutes());
    const today = new Date(typeof now === "number" ? now : NaN);
    if (at.getFullYear() === today.getFullYear() && at.getMonth() === today.getMonth() &&
        at.getDate() === today.getDate()) {
      return time;
    }
    const months = lang === "en" ? MONTHS.en : MONTHS.ru;
    return at.getDate() + " " + months[at.getMonth()] + ", " + time;
  }

  function maintenanceNow(m, now, lang) {
    if (!isObject(m) || !Number.isFinite(now)) return null;
    const start = moment(m.startsIso);
    const end = moment(m.untilIso);
    if (start === undefined && end === undefined) return null;
    if (Number.isNaN(start) || Number.isNaN(end)) return null;
    if (start !== undefined && now < start) return null;
    if (end !== undefined && now < end) {
      return { untilIso: m.untilIso, untilText: untilText(end, now, lang) };
    }
    if (end === undefined || now - end < LATE_MS) return { untilIso: null, untilText: "" };
    return null;
  }

  function liveState(live, now, lang) {
    const l = isObject(live) ? live : {};
    return {
      season: currentLook(l.seasons, now),
      event: currentLook(l.events, now),
      maintenance: maintenanceNow(l.maintenance, now, lang),
    };
  }

  // Which bridge the page talks through: the shell's object when it is there; the demo only on a
  // page opened in a plain browser (http, https or a file); any other page, the launcher's own
  // scheme above all, has lost its bridge and must say so rather than show the demo's sample
  // account as if it were signed in.
  const OUTSIDE_PROTOCOLS = Object.freeze(["http:", "https:", "file:"]);
  function bridgeKind(protocol, hasShell) {
    if (hasShell === true) return "shell";
    return OUTSIDE_PROTOCOLS.includes(protocol) ? "demo" : "missing";
  }

  // Completes a freshly read snapshot in place with what the page keeps across reads.
  function mergeRemoteState(prev, next, keepLastResult, now) {
    if (!isObject(next)) return next;
    const old = isObject(prev) ? prev : null;
    const at = now === undefined ? Date.now() : now;
    if (keepLastResult === true && old !== null && old.lastResult !== undefined) {
      next.lastResult = old.lastResult;
    }
    if (!Object.prototype.hasOwnProperty.call(next, "news")) {
      next.news = old !== null && Array.isArray(old.news) ? old.news : [];
    }
    next.launching = old !== null && old.launching === true && next.running !== true;
    const lang = isObject(next.settings) ? next.settings.language : undefined;
    const live = liveState(next.live, at, lang);
    next.season = live.season;
    next.event = live.event;
    if (isObject(next.server)) next.server.maintenance = live.maintenance;
    return next;
  }

  return Object.freeze({
    MIN_NAME, MAX_NAME, MIN_PASSWORD, MAX_PASSWORD, THEMES, BOTS, LATE_MS,
    nameError, passwordError, registerLegalError,
    taskUiState, taskSideCommand, isProgressIndeterminate, isRepairDisabled,
    liveState, untilText, mergeRemoteState, bridgeKind,
  });
});
