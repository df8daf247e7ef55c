// The views in a real browser: the priority of the view states, the panels and their mends, the
// news and reading pages, the sign-in form, the settings and report pages, the flows of the demo,
// the keyboard and the focus.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const B = require("./browser.cjs");

const NB = "\u00a0";
const why = B.missing();
let server;
let browser;
test.before(async () => {
  if (why) return;
  server = await B.serve();
  browser = await B.launch();
});
test.after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
});

// Runs body on a started page (the mock unless opts say otherwise), then checks that the page met
// no policy violation and no error.
async function onPage(t, opts, body) {
  if (why) return t.skip(why);
  const o = opts.mock === false ? await B.open(browser, server, opts) : await B.started(browser, server, opts);
  try {
    await body(o.page);
    assert.deepEqual(await o.problems(), []);
  } finally {
    await o.context.close();
  }
}
const mocked = (snap, replies = {}) => ({ replies: Object.assign({ get_state: [{ value: snap }] }, replies) });
const state = (page) => page.evaluate(() => app.getAttribute("data-state"));
const calls = (page, cmd) => page.evaluate((c) => window.__mock.calls(c), cmd);
const settle = (page) => page.clock.runFor(10);
const mainButton = (page) => page.evaluate(() => ({
  word: $("go").textContent, cls: $("go").className, off: $("go").disabled, second: $("second").hidden ? null : $("second").textContent,
}));
const downloading = { kind: "download", doneBytes: 10, totalBytes: 100, speedBps: 5, files: 1, totalFiles: 3, paused: false };

// Demo pages: the clock moves in steps until the first render, then on.
async function demoStart(page) {
  for (let i = 0; i < 100; i++) {
    await page.clock.runFor(100);
    if ((await state(page)) !== "start") return;
  }
  throw new Error("the demo page did not start");
}
async function runUntil(page, fn, arg, what, stepMs = 200, steps = 300) {
  for (let i = 0; i < steps; i++) {
    if (await page.evaluate(fn, arg)) return;
    await page.clock.runFor(stepMs);
  }
  throw new Error("never: " + what);
}
const click = (page, id) => page.evaluate((i) => document.getElementById(i).click(), id);

test("priority: a task wins over offline and a problem, a problem over offline, no account over a task", async (t) => {
  const cases = [
    ["task + offline + problem", { server: { online: false } }, downloading, "disk-full", "downloading"],
    ["problem + offline", { server: { online: false } }, null, "network", "problem"],
    ["no account + task", { account: null }, downloading, null, "login"],
    ["offline alone", { server: { online: false } }, null, null, "offline"],
    ["manifest error", { manifestError: true }, null, null, "manifest"],
    ["no build of the channel", { channels: { stable: null } }, null, null, "none"],
    ["plan install", { installed: null, plan: { kind: "install", bytes: 5, files: 1 } }, null, null, "install"],
    ["game runs over launching", { running: true, launching: true }, null, "network", "running"],
  ];
  await onPage(t, mocked(B.snapshot()), async (page) => {
    for (const [name, fields, rec, prob, want] of cases) {
      const got = await page.evaluate(([f, r, p]) => {
        S = PmRules.mergeRemoteState(null, f, false);
        task = r;
        problem = p;
        render();
        return app.getAttribute("data-state");
      }, [Object.assign(B.snapshot(), fields), rec, prob]);
      assert.equal(got, want, name);
    }
  });
});

test("a paused prepare: the pause lead with the calm busy stop; a running prepare is indeterminate", async (t) => {
  await onPage(t, mocked(B.snapshot({ plan: { kind: "update", bytes: 1000, files: 3 } })), async (page) => {
    await page.evaluate((r) => { task = Object.assign({}, r, { kind: "prepare", paused: true }); render(); }, downloading);
    assert.equal(await page.evaluate(() => $("left").querySelector(".lead").textContent), await page.evaluate(() => tx("pauseLead")));
    assert.deepEqual(await mainButton(page), { word: await page.evaluate(() => tx("stop")), cls: "call calm busy", off: false, second: null });
    await page.evaluate(() => { task = { kind: "prepare", doneBytes: 0, totalBytes: 0, speedBps: 0, files: 0, totalFiles: 0, paused: false }; tab = "news"; render(); });
    const bar = await page.evaluate(() => [$("info").firstChild.querySelector("b").textContent, $("bar-run").className, $("bar-run").style.transform]);
    assert.deepEqual(bar, [await page.evaluate(() => tx("prepLead")), "indet", ""]);
    await page.evaluate(() => { tab = "game"; render(); });
    const prog = await page.evaluate(() => {
      const b = $("left").querySelector(".prog-bar");
      return [b.classList.contains("indet"), b.hasAttribute("aria-valuenow"), b.firstChild.style.width, $("left").querySelector(".pct").firstChild.textContent];
    });
    assert.deepEqual(prog, [true, false, "", "0"]);
    // An indeterminate progress that has moved names its share.
    await page.evaluate(() => { task = { kind: "prepare", doneBytes: 50, totalBytes: 100, speedBps: 0, files: 0, totalFiles: 0, paused: false }; tab = "news"; render(); });
    assert.equal(await page.evaluate(() => $("info").firstChild.querySelector("b").textContent), await page.evaluate(() => tx("prepLead") + " 50\u00a0%"));
  });
});

test("checked 0 shows the plain title; a code without a panel (also \"constructor\") shows the default one", async (t) => {
  await onPage(t, mocked(B.snapshot()), async (page) => {
    const title = () => page.evaluate(() => [...$("left").querySelector(".title").children].map((d) => d.textContent));
    await page.evaluate(() => { checked = 0; render(); });
    assert.deepEqual(await title(), await page.evaluate(() => tx("okTitle")));
    await page.evaluate(() => { checked = 2; render(); });
    assert.deepEqual(await title(), await page.evaluate(() => tx("okFixed", 2)));
    for (const code of ["not-installed", "constructor", "__proto__", "toString"]) {
      await page.evaluate((c) => { problem = c; render(); }, code);
      const want = await page.evaluate((c) => ({ t: tx("problems").default[0], text: errText(c), main: tx("problems").default[2], second: tx("problems").default[3] }), code);
      assert.deepEqual(await title(), want.t, code);
      assert.equal(await page.evaluate(() => $("left").querySelector(".text").textContent), want.text, code);
      const m = await mainButton(page);
      assert.deepEqual([m.word, m.second], [want.main, want.second], code);
    }
    // The default panel's main action clears the problem and checks the server.
    await click(page, "go");
    await settle(page);
    assert.equal(await page.evaluate(() => problem), null);
    assert.equal((await calls(page, "check_server")).length, 1);
    // "Tell us" opens the report page.
    await page.evaluate(() => { problem = "crashed"; problem_compat = true; render(); });
    assert.equal(await page.evaluate(() => $("left").querySelector(".text").textContent), await page.evaluate(() => tx("problems").crashCompat));
    await click(page, "second");
    assert.equal(await page.evaluate(() => app.getAttribute("data-tab")), "report");
  });
});

test("the disk box: the free share of the needed space, a full bar when nothing is needed", async (t) => {
  const cases = [[2, 8, "25%"], [9, 8, "100%"], [0, 0, "100%"], [5, 0, "100%"], [0, 8, "0%"]];
  await onPage(t, mocked(B.snapshot()), async (page) => {
    for (const [free, need, width] of cases) {
      const got = await page.evaluate(([f, n]) => {
        S.disk = { freeBytes: f };
        S.plan = { kind: "install", bytes: n, files: 1 };
        problem = "disk-full";
        render();
        return $("left").querySelector(".box.disk .bar i").style.width;
      }, [free, need]);
      assert.equal(got, width, `${free} of ${need}`);
    }
  });
});

test("shortPath keeps the head and the last parts that fit, and cuts one long part with an ellipsis", async (t) => {
  const cases = [
    ["D:\\Games\\QUARVEL\\stable\\build", 24, "D:\\…\\stable\\build"],
    ["D:\\short", 24, "D:\\short"],
    ["/home/player/.local/share/QUARVEL", 24, "/home/…/share/QUARVEL"],
    ["C:\\a-very-long-folder-name-without-parts", 24, "C:\\a-very-long-folder-n…"],
    ["C:\\Games\\a-very-long-folder-name", 24, "C:\\Games\\a-very-long-fo…"],
    ["one-single-name-that-is-far-too-long", 24, "one-single-name-that-is…"],
  ];
  await onPage(t, mocked(B.snapshot()), async (page) => {
    for (const [p, max, want] of cases) assert.equal(await page.evaluate(([a, b]) => shortPath(a, b), [p, max]), want, p);
  });
});

test("notes: classified by head and words, capitals, no-break spaces; news dates in UTC in the page language", async (t) => {
  const lines = ["[Fix]: crash on exit", "Changed: reload time", "Recoil of V-12 reduced", "Added a map", "New: a mode",
    "Исправлено — вылет", "Подсказки при Crash-ах", "Nobug in the menu", "Xdamage grows", "фикс-лист", "   ",
    { kind: "Tuning", text: " урон +8 %" }, "перезарядка короче на 8 % и 6 секунд"];
  await onPage(t, mocked(B.snapshot({ notes: { version: "1.2", items: lines } })), async (page) => {
    const got = await page.evaluate(() => notes());
    assert.deepEqual(got, [
      { kind: "fix", text: "Crash on exit" }, { kind: "balance", text: "Reload time" },
      { kind: "balance", text: "Recoil of V-12" + NB + "reduced" }, { kind: "new", text: "Added a map" }, { kind: "new", text: "A mode" },
      { kind: "fix", text: "Вылет" }, { kind: "fix", text: "Подсказки при Crash-ах" }, { kind: "new", text: "Nobug in the menu" },
      { kind: "new", text: "Xdamage grows" }, { kind: "fix", text: "Лист" },
      { kind: "balance", text: "Урон +8" + NB + "%" }, { kind: "new", text: "Перезарядка короче на 8" + NB + "% и 6" + NB + "секунд" },
    ]);
    const dates = await page.evaluate(() => {
      const out = [];
      for (const l of ["ru", "en"]) {
        S.settings.language = l;
        render();
        out.push(newsDate({ dateIso: "2026-12-09T23:30:00-05:00" }), newsDate({ dateIso: "bad", date: "вчера" }), newsDate({}));
      }
      return out;
    });
    assert.deepEqual(dates, ["9 декабря", "вчера", "", "December 9", "вчера", ""]);
    assert.equal(await page.evaluate(() => newsId({ dateIso: "2026-12-01", title: "T" })), "2026-12-01:T");
    assert.equal(await page.evaluate(() => secondLine({ startsIso: "2026-12-01" })), await page.evaluate(() => tx("startsIn", 0)));
  });
});

// Six news items, some read.
const items = (n) => Array.from({ length: n }, (_, i) => ({ id: "n" + i, title: "T" + i, text: "x", dateIso: "2026-12-0" + (i + 1), image: "" }));

test("news tiles: one big tile and one to four small ones placed along the lean; the pager", async (t) => {
  const want = {
    1: [[612, 34, 613.6, 488]],
    2: [[662, 34, 563.6, 238], [612, 284, 563.6, 238]],
    3: [[662, 34, 299.6, 238], [926, 34, 299.6, 238], [612, 284, 563.6, 238]],
    4: [[662, 34, 299.6, 238], [926, 34, 299.6, 238], [612, 284, 299.6, 238], [876, 284, 299.6, 238]],
  };
  await onPage(t, mocked(B.snapshot({ news: items(6) })), async (page) => {
    for (const n of [1, 2, 3, 4]) {
      const got = await page.evaluate((k) => {
        S.news = Array.from({ length: k + 1 }, (_, i) => ({ id: "m" + k + i, title: "T" + i }));
        go("news");
        return [...$("news-grid").children].map((w) => {
          const b = w.firstChild;
          return [parseFloat(w.style.left), parseFloat(w.style.top), parseFloat(b.style.width), parseFloat(b.style.getPropertyValue("--h"))];
        });
      }, n);
      assert.deepEqual(got[0], [34, 34, 663.6, 488]);
      assert.deepEqual(got.slice(1), want[n], `${n} small`);
    }
    await page.evaluate(() => { S.news = JSON.parse(JSON.stringify(S.news)); S.news = [0, 1, 2, 3, 4, 5].map((i) => ({ id: "n" + i, title: "T" + i })); go("news"); });
    const pager = () => page.evaluate(() => [...$("news-pager").children].map((c) => [c.textContent, c.disabled === true]));
    const p1 = await pager();
    assert.equal(p1.length, 5);
    assert.deepEqual(p1[0][1], true, "newer is off on the first page");
    assert.equal(p1[1][0], await page.evaluate(() => tx("page", 1, 2)));
    await page.evaluate(() => $("news-pager").children[2].click());
    assert.equal(await page.evaluate(() => $("news-grid").children.length), 1);
    await page.evaluate(() => $("news-pager").children[4].click());
    assert.deepEqual((await calls(page, "open_site_url")).map((c) => c[1]), [{ pathOrUrl: "/news?from=launcher" }]);
  });
});

test("reading: an item marks itself read, turns by columns, keeps notes sections whole, and Escape steps back", async (t) => {
  const long = Array.from({ length: 30 }, (_, i) => "Абзац " + i + " " + "слово ".repeat(30));
  const news = [{ id: "a", slug: "s-a", title: "A", body: long, text: "t" }, { id: "b", title: "B", text: "только текст" }];
  // Three sections that each fit a column but not two of them together.
  const noteItems = Array.from({ length: 15 }, (_, i) => (i % 3 === 0 ? "Fix: " : i % 3 === 1 ? "Balance: " : "New: ") + "строка " + i + " " + "длинная ".repeat(6));
  await onPage(t, mocked(B.snapshot({ news, notes: { version: "", items: noteItems } })), async (page) => {
    await page.evaluate(() => read(S.news[0]));
    assert.deepEqual(await calls(page, "mark_news_read"), [["mark_news_read", { id: "a" }]]);
    assert.deepEqual(await page.evaluate(() => S.settings.readNewsIds), ["a"]);
    const sheet = () => page.evaluate(() => {
      const box = document.querySelector("#read .sheet").getBoundingClientRect();
      const inside = [...$("read-body").children].filter((p) => {
        const r = p.getBoundingClientRect();
        return r.right > box.left + 1 && r.left < box.right - 1;
      }).length;
      const btns = [...$("read-btns").children].map((c) => c.textContent);
      return { inside, all: $("read-body").children.length, btns, move: $("read-body").style.transform };
    });
    const first = await sheet();
    assert.ok(first.inside > 0 && first.inside < first.all, "only the current column shows");
    const pages = await page.evaluate(() => Math.round(($("read-body").scrollWidth + 60) / 650));
    assert.ok(pages > 1);
    assert.equal(first.btns[1], await page.evaluate((n) => tx("page", 1, n), pages));
    // "next" on the last page goes back to the first.
    for (let i = 1; i < pages; i++) await page.evaluate(() => $("read-btns").children[2].click());
    assert.equal((await sheet()).move, `translateX(${-(pages - 1) * 650}px)`);
    await page.evaluate(() => $("read-btns").children[2].click());
    assert.equal((await sheet()).move, "translateX(0px)");
    await page.evaluate(() => $("read-btns").lastChild.click());
    assert.deepEqual((await calls(page, "open_site_url")).pop()[1], { pathOrUrl: "/news/s-a?from=launcher" });
    await page.keyboard.press("Escape");
    assert.equal(await page.evaluate(() => tab), "news");
    // English with a Russian body only shows the Russian paragraphs; an item without body its text.
    await page.evaluate(() => { S.settings.language = "en"; read(S.news[1]); });
    assert.deepEqual(await page.evaluate(() => [...$("read-body").children].map((p) => p.textContent)), ["только текст"]);
    // The notes: three kinds, each section whole in one column; the link without a version.
    await page.evaluate(() => { S.channels = { stable: null }; S.installed = null; readNotes(); });
    const secs = await page.evaluate(() => [...$("read-body").querySelectorAll("section")].map((s) => [s.getClientRects().length, s.style.getPropertyValue("--kc")]));
    assert.deepEqual(secs.map((s) => s[1]), ["#2b49f0", "#b5179e", "#0a7d4e"]);
    assert.ok(secs.every((s) => s[0] === 1), "no section split over two columns");
    assert.equal(await page.evaluate(() => $("read-date").textContent), await page.evaluate(() => tx("version", "")));
    await page.evaluate(() => $("read-btns").lastChild.click());
    assert.deepEqual((await calls(page, "open_site_url")).pop()[1], { pathOrUrl: "/patches/?from=launcher" });
    assert.equal(await page.evaluate(() => document.querySelector("#tabs .on").getAttribute("data-tab")), "game");
    await page.keyboard.press("Escape");
    assert.equal(await page.evaluate(() => tab), "game");
  });
});

test("cards: never the running event's item nor a season item under the signal season; placed along the lean", async (t) => {
  const news = [{ id: "ev", title: "E" }, { id: "s", kind: "season", title: "S" }, { id: "c", title: "C", startsIso: "2026-12-20" }, { id: "d", title: "D" }];
  const live = { events: [{ id: "e1", name: "E", theme: "winter", newsId: "ev", startsIso: "2026-12-01", endsIso: "2027-01-01" }], seasons: [] };
  await onPage(t, mocked(B.snapshot({ news, live })), async (page) => {
    const names = () => page.evaluate(() => [...$("cards").querySelectorAll(".name")].map((n) => n.textContent));
    assert.deepEqual(await names(), ["S", "C"]);
    await page.evaluate(() => { S.event = null; S.season = { theme: "signal", bot: "signal", name: "SIGNAL" }; render(); });
    assert.deepEqual(await names(), ["E", "C"]);
    // Two picture cards and no notes: tops and lefts of the stack.
    const places = await page.evaluate(() => [...$("cards").children].map((w) => [parseFloat(w.style.left), parseFloat(w.style.top)]));
    assert.deepEqual(places, [[938, 226], [905.2, 390]]);
  });
});

test("sign-in: marks only for touched fields, the consent box, trimmed names, and the service's errors", async (t) => {
  const signedOut = B.snapshot({ account: null });
  const replies = { login: [{ code: "bad-credentials" }, { code: "name-taken" }, { code: "too-many-attempts" }, { value: null }], register: [{ value: null }] };
  await onPage(t, mocked(signedOut, replies), async (page) => {
    const marks = () => page.evaluate(() => ["f-name", "f-pass", "f-pass2", "f-legal"].filter((f) => $(f).classList.contains("bad")));
    const msg = () => page.evaluate(() => $("auth-msg").textContent);
    // Login with an empty field: the button is off, Enter sends nothing, nothing is marked.
    assert.equal((await mainButton(page)).off, true);
    await page.focus("#name");
    await page.keyboard.press("Enter");
    await settle(page);
    assert.deepEqual(await calls(page, "login"), []);
    assert.deepEqual(await marks(), []);
    // Register: a short name marked once left; a password problem not shown while untouched.
    await page.evaluate(() => $("tabs").children[1].click());
    assert.equal(await page.evaluate(() => $("auth").getAttribute("data-mode")), "register");
    await page.fill("#name", "ab");
    await page.focus("#pass");
    assert.deepEqual(await marks(), ["f-name"]);
    assert.equal(await msg(), "Позывной короче 3 символов.");
    await page.fill("#name", "  Рысь_2  ");
    await page.fill("#pass", "секретный пароль");
    await page.fill("#pass2", "секретный пароль");
    await page.focus("#name");
    assert.deepEqual(await marks(), []);
    // Only the consent is missing: the button is on, pressing it marks the row and sends nothing.
    assert.equal((await mainButton(page)).off, false);
    await click(page, "go");
    await settle(page);
    assert.deepEqual(await marks(), ["f-legal"]);
    assert.equal(await msg(), await page.evaluate(() => errText("legal-required")));
    assert.deepEqual(await calls(page, "register"), []);
    // Back to login and again: message, marks and consent cleared, the typed values kept.
    await page.evaluate(() => $("tabs").children[0].click());
    await page.evaluate(() => $("tabs").children[1].click());
    assert.deepEqual([await msg(), await marks(), await page.evaluate(() => $("accept-legal").getAttribute("aria-checked"))], ["", [], "false"]);
    assert.equal(await page.inputValue("#pass2"), "секретный пароль");
    // The legal link opens through the launcher, never in the page.
    await page.evaluate(() => $("legal-link").click());
    assert.deepEqual((await calls(page, "open_site_url")).pop()[1], { pathOrUrl: "https://quarvel.example/legal" });
    assert.equal(await page.evaluate(() => $("accept-legal").getAttribute("aria-checked")), "false", "the link does not tick the box");
    await page.evaluate(() => $("legal-label").firstChild.click());
    await page.evaluate(() => $("remember").click());
    await click(page, "go");
    await settle(page);
    assert.deepEqual((await calls(page, "register")).map((c) => c[1]), [{ name: "Рысь_2", password: "секретный пароль", remember: false }]);
    // Login failures: which fields each code marks; the password stays typed.
    await page.evaluate(() => { S.account = null; authMode("login"); render(); });
    await page.fill("#name", " x ");
    await page.fill("#pass", " p w ");
    for (const [code, want] of [["bad-credentials", ["f-name", "f-pass"]], ["name-taken", ["f-name"]], ["too-many-attempts", []]]) {
      await page.focus("#pass");
      await page.keyboard.press("Enter");
      await settle(page);
      assert.deepEqual(await marks(), want, code);
      assert.equal(await msg(), await page.evaluate((c) => errText(c), code));
      assert.equal(await page.inputValue("#pass"), " p w ");
    }
    assert.deepEqual((await calls(page, "login")).map((c) => c[1].name), ["x", "x", "x"]);
    assert.deepEqual((await calls(page, "login")).map((c) => c[1].password), [" p w ", " p w ", " p w "]);
  });
});

test("sign-in under way: the button waits, busy and off, a second submit sends nothing; success empties the passwords", async (t) => {
  const signedOut = B.snapshot({ account: null });
  await onPage(t, mocked(signedOut, { login: [{ hold: true }] }), async (page) => {
    await page.fill("#name", "Волк");
    await page.fill("#pass", "пароль-1");
    await page.focus("#pass");
    await page.keyboard.press("Enter");
    await settle(page);
    assert.deepEqual(await mainButton(page), { word: await page.evaluate(() => tx("wait")), cls: "call busy", off: true, second: null });
    await page.keyboard.press("Enter");
    await page.evaluate(() => submit());
    await settle(page);
    assert.equal((await calls(page, "login")).length, 1);
    await page.evaluate(() => { window.__mock.replies.get_state = [{ value: Object.assign(JSON.parse(JSON.stringify(S)), { account: { name: "Волк" } }) }]; });
    await page.evaluate(() => window.__mock.release("login", { value: null }));
    await settle(page);
    assert.deepEqual([await page.inputValue("#pass"), await page.inputValue("#name"), await state(page), await page.evaluate(() => tab)], ["", "Волк", "ready", "game"]);
    assert.equal(await page.evaluate(() => $("who-name").textContent), "Волк");
  });
});

test("a registration that succeeds shows no check while the state is read; after a sign-out the form starts clean", async (t) => {
  const signedOut = B.snapshot({ account: null });
  const replies = { register: [{ value: null }], get_state: [{ value: signedOut }, { hold: true }, { value: signedOut }] };
  await onPage(t, { replies }, async (page) => {
    const form = () => page.evaluate(() => ({
      msg: $("auth-msg").textContent,
      marks: ["f-name", "f-pass", "f-pass2", "f-legal"].filter((f) => $(f).classList.contains("bad")),
    }));
    const clean = { msg: "", marks: [] };
    await page.evaluate(() => $("tabs").children[1].click());
    await page.fill("#name", "Рысь_2");
    await page.fill("#pass", "секретный пароль");
    await page.fill("#pass2", "секретный пароль");
    await page.evaluate(() => $("accept-legal").click());
    await click(page, "go");
    await settle(page);
    // Registered; the passwords are emptied while the page reads the state that has the account.
    assert.equal((await calls(page, "register")).length, 1);
    assert.deepEqual([await page.inputValue("#pass"), await state(page)], ["", "login"]);
    assert.deepEqual(await form(), clean, "no check message and no mark after the success");
    await page.evaluate((s) => window.__mock.release("get_state", { value: s }), B.snapshot({ account: { name: "Рысь_2" } }));
    await settle(page);
    assert.equal(await state(page), "ready");
    // Signed out: the sign-in form, with nothing of the registration's checks.
    await page.evaluate(() => $("who-logout").click());
    await settle(page);
    assert.deepEqual([await state(page), await page.evaluate(() => $("auth").getAttribute("data-mode"))], ["login", "login"]);
    assert.deepEqual(await form(), clean, "the form starts clean");
    await page.fill("#name", "Рысь_2");
    await page.focus("#pass");
    assert.deepEqual(await form(), clean, "a login form with an empty password marks nothing");
  });
});

test("the account menu: Escape only closes it; the remember switch is on at every start", async (t) => {
  await onPage(t, mocked(B.snapshot()), async (page) => {
    await page.evaluate(() => go("settings"));
    await page.click("#who");
    assert.equal(await page.evaluate(() => $("who-wrap").classList.contains("open")), true);
    await page.keyboard.press("Escape");
    assert.deepEqual(await page.evaluate(() => [$("who-wrap").classList.contains("open"), tab]), [false, "settings"]);
    await page.evaluate(() => go("report"));
    await page.keyboard.press("Escape");
    assert.equal(await page.evaluate(() => tab), "settings");
    await page.keyboard.press("Escape");
    assert.equal(await page.evaluate(() => tab), "game");
    assert.equal(await page.evaluate(() => $("remember").getAttribute("aria-checked")), "true");
  });
});

test("focus: a tab keeps it over a redraw, a settings option gets it back by data-k, buttons survive progress", async (t) => {
  const news = [{ id: "a", title: "A" }, { id: "b", title: "B" }];
  await onPage(t, mocked(B.snapshot({ news }), { set_settings: [{ value: null }] }), async (page) => {
    await page.focus('#tabs [data-tab="news"]');
    const before = await page.evaluate(() => document.activeElement);
    await page.evaluate(() => { S.settings.readNewsIds = ["a"]; render(); });
    const after = await page.evaluate(() => [document.activeElement.getAttribute("data-tab"), document.activeElement.textContent]);
    assert.deepEqual(after, ["news", "Новости1"]);
    assert.ok(before !== null);
    // Settings: an unchanged redraw keeps the elements; a change redraws and gives the focus back.
    await page.evaluate(() => go("settings"));
    // A page fades in: its buttons take the focus once it is visible.
    await B.until(page, () => { $("rows").querySelector('[data-k="limit4"]').focus(); return document.activeElement.getAttribute("data-k") === "limit4"; }, null, "focus on limit4");
    const same = await page.evaluate(() => { const b = document.activeElement; render(); return b === document.activeElement; });
    assert.equal(same, true);
    await page.evaluate(() => window.__mock.replies.get_state = [{ value: Object.assign(JSON.parse(JSON.stringify(S)), { settings: Object.assign({}, S.settings, { limitMBps: 5 }) }) }]);
    await page.keyboard.press("Enter");
    await settle(page);
    const lit = await page.evaluate(() => [document.activeElement.getAttribute("data-k"), document.activeElement.classList.contains("on"),
      [...document.querySelectorAll("#rows .opt.on")].map((b) => b.getAttribute("data-k"))]);
    assert.deepEqual(lit.slice(0, 2), ["limit4", true]);
    assert.ok(lit[2].includes("limit4") && !lit[2].includes("limit0"));
    assert.deepEqual((await calls(page, "set_settings")).map((c) => c[1]), [{ patch: { limitMBps: 5 } }]);
    // The lower bar follows the focused row; the band's width follows the lean.
    await page.hover("#rows .row:nth-child(9)");
    assert.deepEqual(await page.evaluate(() => [$("info").textContent, $("rows").children[8].style.getPropertyValue("--rw")]),
      [await page.evaluate(() => tx("set").lang[0] + tx("set").lang[1]), Math.round(880 + (594 - 53 * 8) * 0.2) + "px"]);
    // A run of progress events: the main button, the second and the tabs stay the same elements.
    await page.evaluate(() => go("game"));
    await page.evaluate(() => window.__mock.emit("progress", { kind: "download", doneBytes: 1, totalBytes: 100, speedBps: 5, files: 0, totalFiles: 3, paused: false }));
    const keep = await page.evaluate(async () => {
      const els = [$("go"), ...$("tabs").children, $("go").firstElementChild];
      for (let i = 2; i < 30; i++) window.__mock.emit("progress", { kind: "download", doneBytes: i, totalBytes: 100, speedBps: 5, files: 0, totalFiles: 3, paused: false });
      return els.every((e) => e.isConnected) && [$("go"), ...$("tabs").children, $("go").firstElementChild].every((e, i) => e === els[i]);
    });
    assert.equal(keep, true);
  });
});

test("settings rows: lit and disabled rules, the graphics hint", async (t) => {
  const snap = B.snapshot({
    settings: { language: "ru", readNewsIds: [], limitMBps: 3 }, channels: { stable: { version: "1" }, playtest: null }, channel: "playtest",
    graphics: { mode: "auto", reason: "crash" },
  });
  await onPage(t, mocked(snap), async (page) => {
    await page.evaluate(() => go("settings"));
    const rows = () => page.evaluate(() => [...$("rows").children].map((r) => [...r.querySelectorAll("button")].map((b) => (b.classList.contains("on") ? "+" : "") + (b.disabled ? "x" : "") + b.textContent)));
    const got = await rows();
    assert.deepEqual(got[1], ["Стабильная", "+xПлейтест"]);
    assert.ok(got[2].every((b) => !b.startsWith("+")), "no limit lit for 3");
    assert.deepEqual([got[4][0], got[5][0], got[6][1], got[7][0]], ["+Прямая", "+Закрыть лаунчер", "+Ничего", "+Вкл"]);
    assert.equal(await page.evaluate(() => ROWS()[3].hint), "Сейчас простая: прошлый запуск закончился сбоем.");
    await page.evaluate(() => { S.graphics = { mode: "full", reason: "crash" }; task = { kind: "download", doneBytes: 1, totalBytes: 9, speedBps: 1, files: 0, totalFiles: 1, paused: false }; render(); });
    assert.equal(await page.evaluate(() => ROWS()[3].hint), "Полные свет и тени. Нужна видеокарта с памятью от 2 ГБ.");
    const busyRows = await rows();
    assert.deepEqual([busyRows[0][0], busyRows[1][0], busyRows[9][0]], ["xИзменить", "xСтабильная", "xПроверить"]);
    assert.ok(!busyRows[2][4].includes("x"), "the limit stays usable during a download");
  });
});

test("report: four states, file texts, best GPU, screens and cores", async (t) => {
  const info = {
    cpu: "CPU", cores: 22, ramMb: 16384, os: "",
    gpus: [{ name: "i", integrated: true, memoryMb: 2048 }, { name: "d8", integrated: false, memoryMb: 8192 }, { name: "d12", integrated: false, memoryMb: 12288, driver: "9" }],
    screens: ["2560x1440 @1.25", "1920x1080 @1"],
  };
  const preview = { signedIn: true, game: null, files: [{ name: "launcher.log", fileBytes: 182344, sentBytes: 182344, cut: false }, { name: "godot.log", fileBytes: 2412000, sentBytes: 1228800, cut: true }] };
  const replies = { report_preview: [{ value: Object.assign({}, preview, { signedIn: false }) }, { value: preview }], send_report: [{ hold: true }] };
  await onPage(t, mocked(B.snapshot({ launcherVersion: "1.3.2", system: { info } }), replies), async (page) => {
    const lists = () => page.evaluate(() => ["report-parts", "report-sys"].map((id) => [...$(id).children].map((d) => d.children[1].textContent)));
    await page.evaluate(() => go("report"));
    await settle(page);
    assert.equal((await mainButton(page)).off, true, "signed out: the button stays off");
    await page.evaluate(() => go("report"));
    await settle(page);
    const [parts, sys] = await lists();
    assert.deepEqual(parts, ["Справа на этом экране.", "Лаунчер 1.3.2, код выхода игры.", "Весь файл, 178" + NB + "КБ.", "Последние 1,2" + NB + "МБ из 2,3" + NB + "МБ."]);
    assert.deepEqual(sys, ["CPU, 22 ядра", "16,0" + NB + "ГБ", "d12", "12,0" + NB + "ГБ", "9", "—", "2560×1440, 125" + NB + "%; 1920×1080, 100" + NB + "%"]);
    assert.deepEqual(await mainButton(page), { word: "Отправить", cls: "call", off: false, second: "Назад" });
    await click(page, "go");
    assert.deepEqual(await mainButton(page), { word: "Отправляем", cls: "call busy", off: true, second: "Назад" });
    await page.evaluate(() => window.__mock.release("send_report", { code: "too-large" }));
    await settle(page);
    assert.equal((await mainButton(page)).word, "Отправить");
    assert.equal(await page.evaluate(() => $("note-text").textContent), "Отчёт слишком большой.");
    await page.evaluate(() => { window.__mock.replies.send_report = [{ value: null }]; });
    await click(page, "go");
    await settle(page);
    assert.deepEqual(await mainButton(page), { word: "Отправлено", cls: "call", off: true, second: "Назад" });
    // GPU and memory rules, and the data still being collected.
    const gpu = await page.evaluate(() => [
      sysEntries({ gpus: [{ name: "i", integrated: true, memoryMb: 512 }] }).find((e) => e[0] === tx("sysVram"))[1],
      sysEntries({ gpus: [{ name: "d", integrated: false }] }).find((e) => e[0] === tx("sysVram"))[1],
      sysEntries({ cores: 1 })[0][1], sysEntries(undefined),
      sysEntries({ gpus: [{ name: "big-i", integrated: true, memoryMb: 16384 }, { name: "small-d", integrated: false, memoryMb: 4096 }] })
        .find((e) => e[0] === tx("sysGpu"))[1],
      sysEntries({ gpus: [{ name: "first", integrated: false }, { name: "second", integrated: false }] }).find((e) => e[0] === tx("sysGpu"))[1],
    ]);
    assert.deepEqual(gpu, ["общая с системой", "общая с системой", "1 ядро", [["Собираем данные", ""]], "small-d", "first"]);
    await page.keyboard.press("Escape");
    assert.equal(await page.evaluate(() => tab), "settings");
  });
});

test("flows on the demo: install, pause, resume and finish; disk full and a new folder; three checks; sign-in", async (t) => {
  const speed = { init: [() => { window.DEMO_SPEED = 1000; }, null], mock: false };
  await t.test("install → ready", async (t) => {
    await onPage(t, Object.assign({ hash: "#install" }, speed), async (page) => {
      await demoStart(page);
      assert.equal(await state(page), "install");
      await click(page, "go");
      await runUntil(page, () => app.getAttribute("data-state") === "downloading" && task && task.kind === "download", null, "download", 20);
      await click(page, "go");
      await runUntil(page, () => app.getAttribute("data-state") === "paused", null, "paused", 20);
      await click(page, "go");
      await runUntil(page, () => app.getAttribute("data-state") === "ready", null, "ready");
    });
  });
  await t.test("disk full → select folder → install runs", async (t) => {
    await onPage(t, Object.assign({ hash: "#disk" }, speed), async (page) => {
      await demoStart(page);
      await runUntil(page, () => app.getAttribute("data-state") === "problem", null, "problem");
      await click(page, "go");
      await runUntil(page, () => app.getAttribute("data-state") === "install", null, "install");
      await click(page, "go");
      await runUntil(page, () => ["downloading", "ready"].includes(app.getAttribute("data-state")), null, "install runs");
    });
  });
  await t.test("closed → three checks → online", async (t) => {
    await onPage(t, { hash: "#closed", mock: false }, async (page) => {
      await demoStart(page);
      assert.equal(await state(page), "closed");
      for (let i = 0; i < 2; i++) {
        await click(page, "go");
        await page.clock.runFor(1500);
        assert.equal(await state(page), "closed");
      }
      await click(page, "go");
      await runUntil(page, () => app.getAttribute("data-state") !== "closed", null, "online");
    });
  });
  await t.test("login → any password → install", async (t) => {
    await onPage(t, { hash: "#login", mock: false }, async (page) => {
      await demoStart(page);
      await page.fill("#name", "Волк");
      await page.fill("#pass", "любой");
      await page.focus("#pass");
      await page.keyboard.press("Enter");
      await runUntil(page, () => app.getAttribute("data-state") === "install", null, "install");
    });
  });
});

test("the task view's figures: writing labelled as written, the speed as the record gives it", async (t) => {
  const MB = 1048576;
  await onPage(t, mocked(B.snapshot()), async (page) => {
    const facts = (rec, limit) => page.evaluate(([r, l]) => {
      S.settings.limitMBps = l;
      task = r;
      tab = "game";
      render();
      return [...$("left").querySelectorAll(".facts > div")].map((d) => [d.querySelector("b").textContent, d.querySelector("span").textContent]);
    }, [rec, limit]);
    const rec = (kind, speed) => ({ kind, doneBytes: 116 * MB, totalBytes: 172 * MB, speedBps: speed, files: 2, totalFiles: 41, paused: false });
    for (const lang of ["ru", "en"]) {
      await page.evaluate((l) => { S.settings.language = l; PmTexts.setLang(l); }, lang);
      const T = await page.evaluate(() => ({ of: tx("loaded", PmTexts.fmtBytes(172 * 1048576)), written: tx("written", PmTexts.fmtBytes(172 * 1048576)), speed: tx("speed"), files: tx("filesOf", "41") }));
      assert.notEqual(T.written, T.of, lang);
      // Downloading: the downloaded bytes of the download's total; the speed as the record says (the
      // launcher keeps a download's figure within the limit; the page does not second-guess it).
      const down = await facts(rec("download", 5 * MB), 5);
      assert.deepEqual(down.slice(1), [[await page.evaluate(() => PmTexts.fmtSpeed(5 * 1048576)), T.speed], ["116" + NB + (lang === "ru" ? "МБ" : "MB"), T.of]], lang);
      assert.deepEqual((await facts(rec("download", Math.round(5.4 * MB)), 5))[1][0], await page.evaluate(() => PmTexts.fmtSpeed(5.4 * 1048576)), lang);
      assert.deepEqual(await facts(rec("apply", 0), 5), [["2", T.files], ["116" + NB + (lang === "ru" ? "МБ" : "MB"), T.written]], lang);
    }
  });
});
