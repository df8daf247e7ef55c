// Date tables of the page logic, run by time_zones.test.cjs in one node process per time zone (TZ):
// a date alone keeps its UTC day everywhere, a date and time without a zone follows the zone. The
// half-hour zone tells a local full hour from a UTC one.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const R = require("../../ui/rules.js");
const X = require("../../ui/texts.js");
const demoCore = require("../../ui/demo.js");
const { mockClock, settle } = require("./support.cjs");

const TZ = process.env.TZ || "";
const local = (...parts) => new Date(...parts).getTime();
const NOON_UTC = Date.UTC(2026, 11, 9, 12, 0);

const look = (fields) => Object.assign({
  id: "", number: 0, name: "", nameEn: "", text: "", textEn: "", startsIso: "", endsIso: "", theme: "", bot: "",
  snow: false, newsId: "",
}, fields);

test("the process runs in the zone it was given", () => {
  const offsets = { UTC: 0, "Asia/Vladivostok": -600, "America/Los_Angeles": 480, "Asia/Kolkata": -330 };
  assert.ok(Object.hasOwn(offsets, TZ), `TZ=${TZ}`);
  assert.equal(new Date(NOON_UTC).getTimezoneOffset(), offsets[TZ]);
});

test("live look at 2026-12-09 12:00 UTC", () => {
  const seasons = [
    look({ id: "autumn", number: 1, startsIso: "2026-10-01", endsIso: "2026-12-01" }),
    look({ id: "signal", number: 2, startsIso: "2026-12-01", endsIso: "2027-01-19", theme: "signal", bot: "signal" }),
    look({ id: "winter", number: 3, startsIso: "2027-01-19" }),
    look({ id: "soon", startsIso: "soon" }),
  ];
  const events = [
    look({ id: "open", startsIso: "2026-12-01" }),
    look({ id: "late", startsIso: "2026-12-08T10:00:00Z", endsIso: "2026-12-10", theme: "gold", bot: "titan",
      snow: 1 }),
  ];
  const got = R.liveState({ seasons, events, maintenance: null }, NOON_UTC, "ru");
  assert.deepEqual(got.season, { id: "signal", number: 2, startsIso: "2026-12-01", endsIso: "2027-01-19",
    theme: "signal", bot: "signal", snow: false });
  assert.deepEqual(got.event, { id: "late", startsIso: "2026-12-08T10:00:00Z", endsIso: "2026-12-10", snow: false });
  assert.equal(got.maintenance, null);

  const rows = [
    ["the first season's last moment", Date.UTC(2026, 11, 1) - 1, "autumn"],
    ["a date alone ends at UTC midnight", Date.UTC(2026, 11, 1), "signal"],
    ["the third season from its first moment", Date.UTC(2027, 0, 19), "winter"],
    ["before every start", Date.UTC(2026, 8, 30), null],
  ];
  for (const [label, now, want] of rows) {
    const s = R.liveState({ seasons }, now, "ru").season;
    assert.equal(s === null ? null : s.id, want, label);
  }
  const third = R.liveState({ seasons }, Date.UTC(2027, 0, 19), "ru").season;
  assert.equal(Object.hasOwn(third, "theme"), false);
  const numberless = R.liveState({ seasons: [look({ id: "x", number: 0 })] }, NOON_UTC, "ru").season;
  assert.equal(Object.hasOwn(numberless, "number"), false, "a season numbered 0 has no number");
  const a = look({ id: "a", startsIso: "2026-12-01" });
  const tie = R.liveState({ events: [a, look({ id: "b", startsIso: "2026-12-01" })] }, NOON_UTC, "ru").event;
  assert.equal(tie.id, "b", "among equal starts the last wins");
  const noStart = R.liveState({ events: [a, look({ id: "b" })] }, NOON_UTC, "ru").event;
  assert.equal(noStart.id, "a", "an item without a start loses to one with a start");
});

test("a date and time without a zone is local time", () => {
  const events = [look({ id: "lunch", startsIso: "2026-12-09T11:00", endsIso: "2026-12-09T13:00" })];
  const rows = [
    [local(2026, 11, 9, 10, 59, 59, 999), null], [local(2026, 11, 9, 11, 0), "lunch"],
    [local(2026, 11, 9, 12, 59, 59, 999), "lunch"], [local(2026, 11, 9, 13, 0), null],
  ];
  for (const [now, want] of rows) {
    const e = R.liveState({ events }, now, "ru").event;
    assert.equal(e === null ? null : e.id, want, new Date(now).toString());
  }
});

test("maintenance from 12:00 to 14:00 local time", () => {
  const m = { startsIso: "2026-12-09T12:00", untilIso: "2026-12-09T14:00" };
  const rows = [
    ["a millisecond before the start", local(2026, 11, 9, 11, 59, 59, 999), null],
    ["at the start", local(2026, 11, 9, 12, 0), { untilIso: "2026-12-09T14:00", untilText: "14:00" }],
    ["at 13:00", local(2026, 11, 9, 13, 0), { untilIso: "2026-12-09T14:00", untilText: "14:00" }],
    ["at the end it runs late", local(2026, 11, 9, 14, 0), { untilIso: null, untilText: "" }],
    ["at 15:00", local(2026, 11, 9, 15, 0), { untilIso: null, untilText: "" }],
    ["just under 3 hours late", local(2026, 11, 9, 16, 59, 59, 999), { untilIso: null, untilText: "" }],
    ["3 hours after the end", local(2026, 11, 9, 17, 0), null],
  ];
  for (const [label, now, want] of rows) {
    assert.deepEqual(R.liveState({ maintenance: m }, now, "ru").maintenance, want, label);
  }

  const at13 = local(2026, 11, 9, 13, 0);
  const other = [
    ["ends the next day", { startsIso: "", untilIso: "2026-12-10T09:30" }, "ru",
      { untilIso: "2026-12-10T09:30", untilText: "10 декабря, 09:30" }],
    ["ends the next day, English", { untilIso: "2026-12-10T09:30" }, "en",
      { untilIso: "2026-12-10T09:30", untilText: "10 December, 09:30" }],
    ["another language reads Russian", { untilIso: "2026-12-10T09:30" }, "de",
      { untilIso: "2026-12-10T09:30", untilText: "10 декабря, 09:30" }],
    ["begun, no end", { startsIso: "2026-12-09T12:00", untilIso: "" }, "ru", { untilIso: null, untilText: "" }],
    ["not begun, no end", { startsIso: "2026-12-09T14:00" }, "ru", null],
    ["neither", { startsIso: "", untilIso: "" }, "ru", null],
    ["a clock time alone is a bad date", { untilIso: "14:00" }, "ru", null],
    ["a bad start", { startsIso: "soon", untilIso: "2026-12-09T14:00" }, "ru", null],
    ["not an object", "2026-12-09T14:00", "ru", null],
  ];
  for (const [label, mm, lang, want] of other) {
    assert.deepEqual(R.liveState({ maintenance: mm }, at13, lang).maintenance, want, label);
  }
});

test("an end in UTC shown in local time, just after local midnight in the east", () => {
  const m = { untilIso: "2026-12-09T14:00:00Z" };
  const want = {
    UTC: "14:00", "Asia/Vladivostok": "10 декабря, 00:00", "America/Los_Angeles": "06:00", "Asia/Kolkata": "19:30",
  }[TZ];
  assert.equal(R.liveState({ maintenance: m }, Date.UTC(2026, 11, 9, 13, 0), "ru").maintenance.untilText, want);
});

test("untilText: same local day or day and month", () => {
  const now = local(2026, 11, 9, 13, 0);
  const rows = [
    [local(2026, 11, 9, 9, 5), "ru", "09:05"], [local(2026, 11, 9, 23, 59), "en", "23:59"],
    [local(2026, 11, 10, 0, 0), "ru", "10 декабря, 00:00"], [local(2026, 11, 8, 23, 59), "en", "8 December, 23:59"],
    [local(2027, 0, 1, 0, 5), "ru", "1 января, 00:05"], [local(2025, 11, 9, 13, 0), "ru", "9 декабря, 13:00"],
    [NaN, "ru", ""], ["14:00", "ru", ""],
  ];
  for (const [ms, lang, want] of rows) assert.equal(R.untilText(ms, now, lang), want, `${ms} ${lang}`);
});

test("merge puts the maintenance on the server record", () => {
  const now = local(2026, 11, 9, 13, 0);
  const maintenance = { startsIso: "2026-12-09T12:00", untilIso: "2026-12-09T14:00" };
  const live = { seasons: [], events: [], maintenance };
  const snapshot = { server: { online: false }, live, settings: { language: "en" } };
  const merged = R.mergeRemoteState(null, snapshot, false, now);
  assert.deepEqual(merged.server.maintenance, { untilIso: "2026-12-09T14:00", untilText: "14:00" });
  const bare = R.mergeRemoteState(null, { server: { online: true } }, false, now);
  assert.equal(bare.server.maintenance, null);
  assert.equal(bare.season, null);
  const nextDay = R.mergeRemoteState(null, { server: {}, live: { maintenance: { untilIso: "2026-12-10T09:30" } },
    settings: { language: "en" } }, false, now);
  assert.equal(nextDay.server.maintenance.untilText, "10 December, 09:30", "the snapshot's language");
});

test("days until a date", () => {
  const rows = [
    ["2026-12-10", NOON_UTC, 1], ["2026-12-09", NOON_UTC, 0], ["2026-12-19T12:00:00Z", NOON_UTC, 10],
    [new Date(NOON_UTC + 1).toISOString(), NOON_UTC, 1], ["2026-12-10", Date.UTC(2026, 11, 9, 23, 59), 1],
    ["2026-12-01", NOON_UTC, 0], ["soon", NOON_UTC, null], ["", NOON_UTC, null], [undefined, NOON_UTC, null],
    [42, NOON_UTC, null],
  ];
  for (const [iso, now, want] of rows) assert.equal(X.days(iso, now), want, String(iso));
  // Local noon ten days on: 02:00 UTC in Vladivostok, 20:00 UTC in Los Angeles, 06:30 UTC in Kolkata.
  const wantLocal = { UTC: 10, "Asia/Vladivostok": 10, "America/Los_Angeles": 11, "Asia/Kolkata": 10 }[TZ];
  assert.equal(X.days("2026-12-19T12:00", NOON_UTC), wantLocal);
  assert.equal(X.days("2026-12-09T13:00", NOON_UTC),
    { UTC: 1, "Asia/Vladivostok": 0, "America/Los_Angeles": 1, "Asia/Kolkata": 0 }[TZ]);
  assert.equal(X.t("startsIn")(X.days("soon", NOON_UTC)), "Уже идёт");
});

async function demoState(t, now, hash) {
  t.mock.timers.reset();
  if (!mockClock(t, now)) return null;
  globalThis.location = { hash };
  const got = await settle(t, demoCore().call("get_state"));
  return got.value;
}

test("the demo's dates n days from now are UTC dates", async (t) => {
  const rows = [
    [Date.UTC(2026, 11, 9, 23, 30), "2026-12-01", "2027-01-19", "2026-12-08"],
    [Date.UTC(2026, 11, 10, 0, 30), "2026-12-02", "2027-01-20", "2026-12-09"],
  ];
  for (const [now, starts, ends, yesterday] of rows) {
    const state = await demoState(t, now, "#event");
    if (state === null) return;
    assert.equal(state.live.seasons[0].startsIso, starts, "8 days ago");
    assert.equal(state.live.seasons[0].endsIso, ends, "41 days ahead");
    assert.equal(state.live.events[0].startsIso, yesterday);
  }
});

test("the demo's maintenance ends at the full local hour two hours on", async (t) => {
  const rows = [
    [local(2026, 11, 9, 12, 0), local(2026, 11, 9, 14, 0), "14:00"],
    [local(2026, 11, 9, 12, 59, 59, 999), local(2026, 11, 9, 14, 0), "14:00"],
    [local(2026, 11, 9, 22, 30), local(2026, 11, 10, 0, 0), "10 декабря, 00:00"],
    [local(2026, 11, 31, 23, 10), local(2027, 0, 1, 1, 0), "1 января, 01:00"],
  ];
  for (const [now, until, text] of rows) {
    const state = await demoState(t, now, "#closed");
    if (state === null) return;
    const m = state.live.maintenance;
    assert.equal(m.untilIso, new Date(until).toISOString(), new Date(now).toString());
    assert.match(m.untilIso, /Z$/, "written in UTC");
    assert.equal(m.startsIso, new Date(now - 86400000).toISOString().slice(0, 10));
    assert.equal(R.liveState(state.live, now, "ru").maintenance.untilText, text);
  }
});
