// The shape of the state snapshot that get_state replies and the page reads: its keys and their kinds.
//
// snapshotProblems(snapshot, options) lists what is wrong, one text per problem ([] when the shape
// holds). Kept apart from any one test so the demo core's tests, a shell mock and the native
// snapshot's tests check against the same description. options:
//   optional: top-level keys that may be missing (news is always optional: it comes only when the
//             page's news revision is old);
//   extra:    dotted paths of further keys that are allowed ("platformMissing", "server.tries").
"use strict";

const isInt = (v) => Number.isInteger(v);
const isText = (v) => typeof v === "string";
const isBool = (v) => typeof v === "boolean";
const isObj = (v) => typeof v === "object" && v !== null && !Array.isArray(v);
const count = (v) => isInt(v) && v >= 0;
const oneOf = (...values) => (v) => values.includes(v);

// A kind is a check (a function of the value), or one of these three.
const record = (keys, maybe = {}) => ({ record: { keys, maybe } });
const nullOr = (kind) => ({ nullOr: kind });
const listOf = (kind, max = Infinity) => ({ listOf: kind, max });

const PROGRESS = record({
  kind: oneOf("prepare", "download", "apply", "verify"), doneBytes: count, totalBytes: count, speedBps: count,
  files: count, totalFiles: count, paused: isBool,
});
const LOOK = record({
  id: isText, number: isInt, name: isText, nameEn: isText, text: isText, textEn: isText, startsIso: isText,
  endsIso: isText, theme: isText, bot: isText, snow: isBool, newsId: isText,
});
const NEWS = record({
  id: isText, slug: isText, kind: isText, tag: isText, tagEn: isText, date: isText, dateIso: isText,
  title: isText, titleEn: isText, text: isText, textEn: isText, body: listOf(isText), bodyEn: listOf(isText),
  relatedVersion: isText, url: isText, image: isText, startsIso: isText,
});
const GPU = record({
  name: isText, vendor: oneOf("nvidia", "intel", "amd", "apple", "other"), memoryMb: nullOr(count),
  driver: nullOr(isText), integrated: isBool,
});
const BUILD = record({ version: isText, size: count });
// A release note is a line, or a line with its kind.
const NOTE = (v) => isText(v) || (isObj(v) && isText(v.text) && (v.kind === undefined || isText(v.kind)));

const SNAPSHOT = record({
  account: nullOr(record({ name: isText })),
  server: record({ online: isBool, pingMs: nullOr((v) => isInt(v) && v >= 1) }),
  channel: oneOf("stable", "playtest"),
  platform: oneOf("windows-x86_64", "linux-x86_64", "macos-universal"),
  manifestError: isBool,
  channels: record({ stable: nullOr(BUILD), playtest: nullOr(BUILD) }),
  installed: nullOr(record({ channel: isText, version: isText })),
  plan: record({ kind: oneOf("install", "update", "none"), files: count, totalFiles: count, bytes: count },
    { rawBytes: count }),
  settings: record({
    installDir: isText, limitMBps: count, language: oneOf("ru", "en"), motion: isBool, autoCloseOnLaunch: isBool,
    crashReports: isBool, graphicsMode: oneOf("auto", "full", "compat"), route: oneOf("direct", "relay"),
    readNewsIds: listOf(isText, 100),
  }),
  disk: record({ freeBytes: count }),
  graphics: record({
    mode: oneOf("auto", "full", "compat"), compat: isBool, reason: oneOf("manual", "crash", "weak", "auto", "unknown"),
  }),
  system: nullOr(record({
    info: record({
      cpu: isText, cores: nullOr(count), threads: count, ramMb: count, gpus: listOf(GPU), os: isText,
      screens: listOf((v) => isText(v) && /^\d+x\d+ @\d+(\.\d{1,2})?$/.test(v)),
    }),
    class: isText,
    why: Array.isArray,
  })),
  launcherVersion: isText,
  launcherUpdatedTo: nullOr(isText),
  legacyCleanup: record({
    state: oneOf("idle", "running", "blocked", "done"), freedBytes: count, noticePending: isBool,
  }),
  task: nullOr(PROGRESS),
  running: isBool,
  newsRev: count,
  notes: record({ version: isText, items: listOf(NOTE) }, { url: isText }),
  live: record({
    seasons: listOf(LOOK),
    events: listOf(LOOK),
    // Present only when one of its texts is not empty.
    maintenance: nullOr((v) => isObj(v) && isText(v.startsIso) && isText(v.untilIso) &&
      (v.startsIso !== "" || v.untilIso !== "") && Object.keys(v).length === 2),
  }),
}, { news: listOf(NEWS) });

// Keys the page adds itself; the native side never sends them.
const PAGE_ONLY = ["launching", "lastResult", "season", "event"];

function validate(value, kind, where, extra, out) {
  const at = where || "snapshot";
  if (typeof kind === "function") {
    if (!kind(value)) out.push(`${at}: unexpected value ${JSON.stringify(value)}`);
  } else if (kind.nullOr) {
    if (value !== null) validate(value, kind.nullOr, where, extra, out);
  } else if (kind.listOf) {
    if (!Array.isArray(value)) out.push(`${at}: not a list`);
    else if (value.length > kind.max) out.push(`${at}: more than ${kind.max} entries`);
    else value.forEach((v, i) => validate(v, kind.listOf, `${where}[${i}]`, extra, out));
  } else if (!isObj(value)) {
    out.push(`${at}: not an object`);
  } else {
    const { keys, maybe } = kind.record;
    const prefix = where ? where + "." : "";
    for (const [key, k] of Object.entries(keys)) {
      if (!Object.hasOwn(value, key)) out.push(`${prefix}${key}: missing`);
      else validate(value[key], k, prefix + key, extra, out);
    }
    for (const [key, k] of Object.entries(maybe)) {
      if (Object.hasOwn(value, key)) validate(value[key], k, prefix + key, extra, out);
    }
    for (const key of Object.keys(value)) {
      const known = Object.hasOwn(keys, key) || Object.hasOwn(maybe, key);
      if (!known && !extra.has(prefix + key)) out.push(`${prefix}${key}: not a key of the snapshot`);
    }
  }
}

function snapshotProblems(snapshot, options = {}) {
  const extra = new Set(options.extra || []);
  const optional = new Set(options.optional || []);
  const out = [];
  if (isObj(snapshot)) {
    for (const key of PAGE_ONLY) if (Object.hasOwn(snapshot, key)) out.push(`${key}: the page's own key`);
  }
  const keys = {};
  const maybe = { ...SNAPSHOT.record.maybe };
  for (const [k, v] of Object.entries(SNAPSHOT.record.keys)) (optional.has(k) ? maybe : keys)[k] = v;
  validate(snapshot, record(keys, maybe), "", new Set([...extra, ...PAGE_ONLY]), out);
  return out;
}

module.exports = { snapshotProblems };
