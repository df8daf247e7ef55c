// The report page: the preview of what a report holds, the computer's data beside it, and the
// one press that sends it (states "wait", "list", "sending", "sent").
//
// A plain script after settings.js; its top-level names are shared with the page's other scripts.
"use strict";

const THANKS_MS = 5000;
const MIB_BYTES = 1048576;
const SHARED_BELOW_MB = 1024; // an integrated GPU with less than this shares the system's memory

let report = { state: "wait", p: null };

async function openReport() {
  const mine = { state: "wait", p: null };
  report = mine;
  try {
    const p = await call("report_preview");
    if (report !== mine) return;
    mine.p = p && typeof p === "object" ? p : null;
    if (mine.p && mine.p.signedIn === true) mine.state = "list";
  } catch (e) {
    if (report === mine) note(errText(codeOf(e)), null, FAIL_NOTE_MS);
  }
  if (report === mine && tab === "report") render();
}

function reportMain() {
  const s = report.state;
  return {
    label: tx(s === "sending" ? "sending" : s === "sent" ? "sent" : "send"),
    act: () => sendReport(),
    busy: s === "sending",
    off: s !== "list",
  };
}

async function sendReport() {
  if (report.state !== "list") return;
  const mine = report;
  mine.state = "sending";
  render();
  try {
    await call("send_report");
    mine.state = "sent";
    note(tx("thanks"), null, THANKS_MS);
  } catch (e) {
    mine.state = "list";
    note(errText(codeOf(e)), null, FAIL_NOTE_MS);
  }
  if (tab === "report") render();
}

function fileText(files, name) {
  const f = Array.isArray(files) ? files.find((x) => x && x.name === name) : undefined;
  if (!f || !(f.fileBytes > 0)) return tx("noFile");
  if (f.cut) return tx("lastPart", PmTexts.fmtSize(f.sentBytes), PmTexts.fmtSize(f.fileBytes));
  return tx("wholeFile", PmTexts.fmtSize(f.fileBytes));
}

// The discrete GPUs first, then the larger memory; among equals the earlier one.
function bestGpu(list) {
  const gpus = (Array.isArray(list) ? list : []).filter((g) => g && typeof g === "object");
  const mem = (g) => (typeof g.memoryMb === "number" ? g.memoryMb : 0);
  return gpus.map((g, i) => [g, i]).sort((a, b) =>
    (a[0].integrated === true) - (b[0].integrated === true) || mem(b[0]) - mem(a[0]) || a[1] - b[1])[0]?.[0] || null;
}

// "2560x1440 @1.25" → "2560×1440, 125 %".
function screenText(s) {
  const v = String(s).replace("x", "×");
  const at = v.indexOf(" @");
  if (at < 0) return v;
  const scale = Number(v.slice(at + 2));
  return v.slice(0, at) + ", " + PmTexts.roundHalfUp(scale * 100, 0) + NB + "%";
}

function sysEntries(info) {
  if (!info || typeof info !== "object") return [[tx("sysWait"), ""]];
  const out = [];
  const cpu = [String(info.cpu || "")];
  if (typeof info.cores === "number") cpu.push(tx("cores", info.cores));
  out.push([tx("sysCpu"), cpu.filter((x) => x !== "").join(", ")]);
  out.push([tx("sysRam"), PmTexts.fmtBytes((Number(info.ramMb) || 0) * MIB_BYTES)]);
  const g = bestGpu(info.gpus);
  if (g) {
    out.push([tx("sysGpu"), String(g.name || "")]);
    const shared = typeof g.memoryMb !== "number" || (g.integrated === true && g.memoryMb < SHARED_BELOW_MB);
    out.push([tx("sysVram"), shared ? tx("sysShared") : PmTexts.fmtBytes(g.memoryMb * MIB_BYTES)]);
    if (g.driver) out.push([tx("sysDriver"), String(g.driver)]);
  }
  out.push([tx("sysOs"), String(info.os || "") || "—"]);
  if (Array.isArray(info.screens) && info.screens.length) out.push([tx("sysScreen"), info.screens.map(screenText).join("; ")]);
  return out;
}

const dl = (entries) => entries.map(([term, desc]) => h("div", null, h("dt", null, term), h("dd", null, desc)));

function drawReport() {
  const p = report.p;
  const parts = p
    ? [[tx("partSystem"), tx("partSystemText")], [tx("partVersions"), tx("partVersionsText", p.game || null, S.launcherVersion)],
      [tx("partLauncherLog"), fileText(p.files, "launcher.log")], [tx("partGameLog"), fileText(p.files, "godot.log")]]
    : [];
  swap($("report-parts"), dl(parts));
  swap($("report-sys"), dl(sysEntries(S.system && S.system.info)));
}
