// The settings page: its eleven rows built from the snapshot, their drawing (redrawn only when
// something shown changed, the focus kept by `data-k`), the focused row and its hint.
//
// A plain script after form.js; its top-level names are shared with the page's other scripts.
"use strict";

const LIMITS = [0, 50, 20, 10, 5, 2, 1]; // MB/s; 0 is no limit
const ROW_H = 53;
const ROWS_TOP = 14;
const PANEL_END = 880; // the white panel's right edge at the stage's bottom on this page
const VALUE_MAX = 38; // characters of a row's value

function gfxHint() {
  const g = S.graphics && typeof S.graphics === "object" ? S.graphics : { mode: "auto", reason: "unknown" };
  const table = tx("gfxHint");
  if (g.mode === "auto") return own(table, g.reason) ? table[g.reason] : table.auto;
  return own(table, g.mode) ? table[g.mode] : table.auto;
}

function ROWS() {
  const st = S.settings || {};
  const o = tx("opt");
  const set = tx("set");
  const off = busy();
  const opt = (label, on, action, disabled) => ({ label, on, action, disabled: !!disabled });
  const choose = (patch) => () => setting(patch);
  const row = (id, rest) => {
    const s = set[id];
    const hint = id === "dir" ? s[1](PmTexts.fmtBytes(S.disk && S.disk.freeBytes)) : id === "gfx" ? gfxHint() : s[1];
    return Object.assign({ id, name: s[0], hint }, rest);
  };
  const channels = S.channels || {};
  const limit = typeof st.limitMBps === "number" ? st.limitMBps : 0;
  const gfx = st.graphicsMode || "auto";
  const route = st.route === "relay" ? "relay" : "direct";
  return [
    row("dir", { value: String(st.installDir || ""), do: { label: tx("change"), action: () => act.folder(), disabled: off } }),
    row("channel", {
      opts: ["stable", "playtest"].map((c) => opt(o[c], S.channel === c, () => pickChannel(c), off || !channels[c])),
    }),
    row("limit", { num: true, opts: LIMITS.map((n) => opt(n === 0 ? o.none : String(n), limit === n, choose({ limitMBps: n }))) }),
    row("gfx", { opts: ["auto", "compat", "full"].map((m) => opt(o[m], gfx === m, choose({ graphicsMode: m }))) }),
    row("route", { opts: ["direct", "relay"].map((r) => opt(o[r], route === r, () => setRoute(r))) }),
    row("after", {
      opts: [[true, "closeIt"], [false, "keep"]].map(([v, k]) => opt(o[k], (st.autoCloseOnLaunch !== false) === v, choose({ autoCloseOnLaunch: v }))),
    }),
    row("crash", {
      opts: [[true, "send"], [false, "dont"]].map(([v, k]) => opt(o[k], (st.crashReports === true) === v, choose({ crashReports: v }))),
    }),
    row("motion", {
      opts: [[true, "on"], [false, "off"]].map(([v, k]) => opt(o[k], (st.motion !== false) === v, choose({ motion: v }))),
    }),
    row("lang", { opts: [["ru", "Русский"], ["en", "English"]].map(([l, label]) => opt(label, st.language === l, choose({ language: l }))) }),
    row("files", { do: { label: o.check, action: () => act.repair(), disabled: PmRules.isRepairDisabled(S, task) } }),
    row("help", { do: { label: o.tell, action: () => go("report"), disabled: false } }),
  ];
}

// A new channel forgets the file check's result.
async function pickChannel(channel) {
  if (await run("set_channel", { channel })) {
    checked = null;
    await refresh().catch(() => {});
  }
}

// The highlight band of row i ends on the panel's leaned edge.
const bandWidth = (i) => Math.round(PANEL_END + (STAGE_H - ROWS_TOP - ROW_H * i) * LEAN);

function focusOn(i) {
  if (i === focusRow) return;
  focusRow = i;
  const rows = $("rows").children;
  for (let k = 0; k < rows.length; k++) rows[k].classList.toggle("at", k === i);
  if (S !== null) drawBar(view(), "settings");
}

function drawSettings() {
  const rows = ROWS();
  const box = $("rows");
  const key = JSON.stringify([lang, rows.map((r) => [r.value, r.hint, (r.opts || []).map((o) => [o.on, o.disabled]), r.do ? r.do.disabled : null])]);
  if (stored.get(box) === key) return;
  stored.set(box, key);
  const had = document.activeElement && box.contains(document.activeElement) ? document.activeElement.getAttribute("data-k") : null;
  box.replaceChildren(...rows.map((r, i) => {
    const parts = [h("span.lab", null, r.name)];
    if (r.value !== undefined) parts.push(h("span.val", { title: r.value }, shortPath(r.value, VALUE_MAX)));
    (r.opts || []).forEach((o, k) => {
      parts.push(h("button.opt", {
        className: "opt" + (r.num && k > 0 ? " num" : "") + (o.on ? " on" : ""),
        disabled: o.disabled, "data-k": r.id + k, "aria-pressed": o.on ? "true" : "false", onclick: () => o.action(),
      }, o.label));
    });
    if (r.do) parts.push(h("button.opt.do", { disabled: r.do.disabled, "data-k": r.id + "do", onclick: () => r.do.action() }, r.do.label));
    return h(i === focusRow ? "div.row.at" : "div.row", {
      style: { "--rw": bandWidth(i) + "px" }, onpointerenter: () => focusOn(i), onfocusin: () => focusOn(i),
    }, parts);
  }));
  if (had) {
    const back = box.querySelector(`[data-k="${had}"]`);
    if (back) back.focus();
  }
}
