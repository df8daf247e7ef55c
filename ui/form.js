// The sign-in and registration form: its two modes, the checks while the player types, the marks,
// the submit and the service's answer; and the account menu of the upper bar.
//
// A plain script after news.js; its top-level names are shared with the page's other scripts.
"use strict";

const FIELDS = ["f-name", "f-pass", "f-pass2", "f-legal"];
const LEGAL_URL = "https://quarvel.example/legal";
const AUTH_TITLE = { login: 92, register: 80 }; // the title's size before fitting
const AUTH_TITLE_MAX = 424;

const touched = new Set();
let entering = false;

const authForm = $("auth");
const formMode = () => (authForm.getAttribute("data-mode") === "register" ? "register" : "login");
const legalOn = () => $("accept-legal").classList.contains("on");
function tick(el, on) {
  el.classList.toggle("on", on);
  el.setAttribute("aria-checked", on ? "true" : "false");
}

function authMode(mode) {
  const m = mode === "register" ? "register" : "login";
  if (formMode() !== m) {
    put($("auth-msg"), "");
    touched.clear();
    tick($("accept-legal"), false);
  }
  if (authForm.getAttribute("data-mode") !== m) authForm.setAttribute("data-mode", m);
  put($("auth-title"), tx(m === "register" ? "regTitle" : "loginTitle"));
  put($("auth-lead"), tx(m === "register" ? "regLead" : "loginLead"));
  const ac = m === "register" ? "new-password" : "current-password";
  if ($("pass").getAttribute("autocomplete") !== ac) $("pass").setAttribute("autocomplete", ac);
  put($("eye"), tx($("pass").type === "password" ? "show" : "hide"));
  const fitted = m + "|" + lang + "|" + $("auth-title").textContent;
  if (stored.get(authForm) !== fitted) {
    stored.set(authForm, fitted);
    fit($("auth-title"), AUTH_TITLE[m], AUTH_TITLE_MAX);
    leanUp(authForm);
  }
}

// The form's first problem as [field id or null, text], or null.
function formProblem() {
  const name = $("name").value.trim();
  const pass = $("pass").value;
  if (formMode() === "login") return name !== "" && pass !== "" ? null : [null, ""];
  const n = PmRules.nameError(name);
  if (n) return ["f-name", errText(n)];
  const p = PmRules.passwordError(pass);
  if (p) return ["f-pass", errText(p)];
  if (pass !== $("pass2").value) return ["f-pass2", tx("errPass2")];
  const l = PmRules.registerLegalError(legalOn());
  if (l) return ["f-legal", errText(l)];
  return null;
}

function check() {
  const p = formProblem();
  for (const f of FIELDS) $(f).classList.remove("bad");
  put($("auth-msg"), "");
  if (p && p[0] && touched.has(p[0])) {
    $(p[0]).classList.add("bad");
    put($("auth-msg"), p[1]);
  }
  if (S !== null && !S.account) drawBar(view(), "auth");
}

function authMain() {
  const p = formProblem();
  return {
    label: tx(entering ? "wait" : formMode() === "register" ? "doRegister" : "doLogin"),
    act: () => submit(),
    busy: entering,
    off: entering || (p !== null && p[0] !== "f-legal"),
  };
}

async function submit() {
  if (entering) return;
  for (const f of FIELDS) touched.add(f);
  check();
  if (formProblem()) return;
  entering = true;
  check();
  const cmd = formMode() === "register" ? "register" : "login";
  const args = { name: $("name").value.trim(), password: $("pass").value, remember: $("remember").classList.contains("on") };
  let code = null;
  try {
    await call(cmd, args);
    // The form did its work: the check after it shows nothing (an emptied password is no
    // problem of the player's), and the form starts clean when it shows again.
    touched.clear();
    $("pass").value = "";
    $("pass2").value = "";
  } catch (e) {
    code = codeOf(e);
  }
  entering = false;
  check();
  if (code === null) {
    tab = "game";
    await refresh().catch(() => {});
    return;
  }
  put($("auth-msg"), errText(code));
  if (code.startsWith("bad-credentials") || code.startsWith("wrong-name")) {
    $("f-name").classList.add("bad");
    $("f-pass").classList.add("bad");
  } else if (code.startsWith("name-")) $("f-name").classList.add("bad");
  else if (code.startsWith("password-")) $("f-pass").classList.add("bad");
}

authForm.addEventListener("submit", (e) => {
  e.preventDefault();
  submit();
});
for (const [id, field] of [["name", "f-name"], ["pass", "f-pass"], ["pass2", "f-pass2"]]) {
  $(id).addEventListener("input", () => check());
  $(id).addEventListener("blur", () => {
    if ($(id).value === "") return;
    touched.add(field);
    check();
  });
}
$("eye").addEventListener("click", (e) => {
  e.preventDefault();
  const shown = $("pass").type === "password";
  $("pass").type = shown ? "text" : "password";
  $("pass2").type = shown ? "text" : "password";
  put($("eye"), tx(shown ? "hide" : "show"));
});
$("remember").addEventListener("click", () => tick($("remember"), !$("remember").classList.contains("on")));
function flipLegal() {
  tick($("accept-legal"), !legalOn());
  touched.add("f-legal");
  check();
}
$("accept-legal").addEventListener("click", () => flipLegal());
$("legal-label").addEventListener("click", (e) => {
  if (e.target.closest("#legal-link")) return;
  flipLegal();
});
// The legal page opens in the player's browser through the launcher, never inside the page.
$("legal-link").addEventListener("click", (e) => {
  e.preventDefault();
  e.stopPropagation();
  openSite(LEGAL_URL);
});

// The account menu.
$("who-logout").addEventListener("click", async () => {
  menu(false);
  await call("logout").catch(() => {});
  tab = "game";
  authMode("login");
  await refresh().catch(() => {});
});
