// The page's words in Russian and English, their lookup and the number forms of the views.
//
// Loaded as a plain script after rules.js and as a module by node, so the tests run this very
// file; it touches no document element. Published as the global `PmTexts`. The page shows no
// literal text of its own: every word comes from `T` by key. Between a number and its unit stands
// NB (U+00A0); a number and a counted word are joined by an ordinary space.
(function (root, make) {
  "use strict";
  const texts = make();
  root.PmTexts = texts;
  if (typeof module === "object" && module && module.exports) module.exports = texts;
})(typeof window !== "undefined" ? window : globalThis, function () {
  "use strict";

  const NB = "\u00a0";
  const GIB = 1073741824;
  const MIB = 1048576;
  const KIB = 1024;

  // Own properties only: keys and error codes come from outside, and an inherited member such as
  // "constructor" must never stand in for a text.
  const own = (o, k) => typeof o === "object" && o !== null && Object.prototype.hasOwnProperty.call(o, k);
  const asKey = (v) => (typeof v === "string" ? v : typeof v === "number" || typeof v === "boolean" ? String(v) : "");
  const asNumber = (v) => (typeof v === "number" ? v : typeof v === "string" && v.trim() !== "" ? Number(v) : NaN);

  // Halves up (0.5 → 1, 1.25 → 1.3 with one decimal), on the number as it is written: 1.45 has one
  // decimal 1.5, although its binary value lies just below. Gives the rounded value scaled by
  // 10^digits as a whole number, so callers write the digits without binary noise.
  function scaledHalfUp(x, digits) {
    if (!Number.isFinite(x)) return 0;
    if (Math.abs(x) >= 2 ** 52) return x * 10 ** digits; // already whole
    const s = String(x);
    const r = s.includes("e") ? Math.round(x * 10 ** digits) : Math.round(Number(s + "e" + digits));
    return r === 0 ? 0 : r; // no "-0"
  }

  function roundHalfUp(x, digits) {
    const d = digits > 0 ? Math.floor(digits) : 0;
    const r = scaledHalfUp(x, d);
    return d === 0 ? r : Number(r + "e-" + d);
  }

  // x with exactly `digits` decimals and "." as the decimal sign.
  function fixed(x, digits) {
    const r = scaledHalfUp(x, digits);
    if (digits === 0) return String(r);
    const sign = r < 0 ? "-" : "";
    const digitsText = String(Math.abs(r)).padStart(digits + 1, "0");
    const cut = digitsText.length - digits;
    return sign + digitsText.slice(0, cut) + "." + digitsText.slice(cut);
  }

  // The Russian rule; the English one takes the singular for 1 alone.
  function plural(n, one, few, many) {
    const v = Math.abs(Math.trunc(asNumber(n))) || 0;
    const a = v % 10;
    const b = v % 100;
    if (a === 1 && b !== 11) return one;
    if (a >= 2 && a <= 4 && !(b >= 12 && b <= 14)) return few;
    return many;
  }
  const en = (n, one, many) => (asNumber(n) === 1 ? one : many);
  const noValue = (v) => v === undefined || v === null || v === 0 || v === "";

  const T = {
    ru: {
      tabGame: "Игра",
      tabNews: "Новости",
      tabSettings: "Настройки",
      minimize: "Свернуть",
      close: "Закрыть",
      tabLogin: "Вход",
      tabRegister: "Новый аккаунт",
      profileOnSite: "Профиль на сайте",
      doLogout: "Выйти из аккаунта",

      loginTitle: "Вход",
      loginLead: "Один аккаунт для лаунчера и игры.",
      regTitle: "Новый боец",
      regLead: "Позывной видят все. Сменить его нельзя.",
      fieldName: "Позывной",
      fieldPass: "Пароль",
      fieldPass2: "Пароль ещё раз",
      show: "Показать",
      hide: "Скрыть",
      remember: "Запомнить меня на этом компьютере",
      legalBefore: "Мне исполнилось 16 лет, и я принимаю ",
      legalLink: "Условия и Политику конфиденциальности QUARVEL",
      doLogin: "Войти",
      doRegister: "Создать",
      wait: "Секунду",
      errPass2: "Пароли не совпадают.",

      gb: "ГБ",
      mb: "МБ",
      mbs: "МБ/с",
      ms: "мс",
      h: "ч",
      min: "мин",
      sec: "с",

      play: "Играть",
      install: "Установить",
      update: "Обновить",
      pause: "Пауза",
      resume: "Продолжить",
      stop: "Остановить",
      again: "Проверить",
      launching: "Запускаем",
      hideWin: "Свернуть",
      back: "Назад",
      restart: "Перезапустить",
      change: "Изменить",

      srvOn: "Сервер работает",
      srvOff: "Сервер не отвечает",
      srvClosed: "Сервер закрыт",
      viaRelay: "через ретранслятор",
      chStable: "Стабильная сборка",
      chPlaytest: "Плейтест",
      notInstalled: "Игра не установлена",
      version: (v) => `Версия ${v}`,

      tagline: "Командный бой роботов 5×5",
      toLoad: "скачать",
      freeDisk: "свободно на диске",
      folder: "Папка игры",
      prepLead: "Подготовка загрузки...",
      prepSub: "Проверяем файлы и подключаемся к серверу…",
      loadLead: "Скачиваем игру",
      updLead: "Скачиваем обновление",
      applyLead: "Собираем файлы игры",
      pauseLead: "Загрузка на паузе",
      verifyLead: "Проверяем файлы игры",
      speed: "скорость",
      left: "осталось",
      loaded: (a) => `из ${a}`,
      written: (a) => `записано из ${a}`,
      saved: "Можно закрыть лаунчер: загрузка продолжится с этого места.",
      filesOf: (n) => `из ${n} файлов`,
      verifyText: "Скачаем заново только то, что повреждено.",
      need: "нужно",
      have: "свободно",

      updTitle: "Обновление",
      whatsNew: "Что нового",
      changes: (n) => `${n} ` + plural(n, "изменение", "изменения", "изменений"),
      allChanges: "Все изменения",
      kinds: { new: "Новое", balance: "Баланс", fix: "Починили" },
      season: (n) => (noValue(n) ? "Сезон" : `Сезон ${n}`),
      event: "Событие",
      daysLeft: (n) => `${n} ` + plural(n, "день", "дня", "дней"),
      toEnd: "до конца",
      startsIn: (n) => (asNumber(n) > 0 ? `Через ${n} ` + plural(n, "день", "дня", "дней") : "Уже идёт"),
      fresh: "новое",

      runTitle: ["Игра", "идёт"],
      runText: "Лаунчер не нужен: его можно закрыть.",
      okTitle: ["Файлы", "целы"],
      okFixed: (n) => ["Починили", `${n} ` + plural(n, "файл", "файла", "файлов")],
      okText: "Можно играть.",
      closedTitle: ["Сервер", "закрыт"],
      closedText: (u) => "Идут работы" + (u ? ` до ${u}` : "") + ". Игра установлена и ждёт.",
      offTitle: ["Нет", "связи"],
      offText: "Сервер не отвечает. Проверь интернет. Если он работает, подожди: мы чиним.",
      nextCheck: "до новой проверки",
      noneTitle: ["Скоро", "здесь"],
      noneText: (os) => `Игры для ${os} на этом канале ещё нет. Лаунчер сам покажет, когда она выйдет.`,
      manTitle: ["Список", "не пришёл"],
      manText: "Сервер не отдал список файлов игры. Лаунчер повторит сам.",

      onSite: "Открыть на сайте",
      page: (a, b) => `${a} из ${b}`,
      older: "Раньше",
      newer: "Новее",
      next: "Дальше",
      allNews: "Все новости на сайте",

      launcherUpdating: (v) => `Лаунчер обновляется до ${v}`,
      launcherUpdate: (v) => `Лаунчер ${v} готов`,
      launcherUpdatedTo: (v) => `Лаунчер обновлён до ${v}`,
      legacyCleanupBlocked: "Закрой PELLMARSH, чтобы удалить старую игру.",
      legacyCleanupDone: (s) => `Старая игра PELLMARSH удалена, освобождено ${s}. Загружаем QUARVEL.`,
      noBridge: "Лаунчер не отвечает странице. Перезапусти лаунчер.",

      // Each panel: [title lines, text, main button, second button when there is one].
      problems: {
        "disk-full": [["Мало", "места"], "Освободи место или выбери папку на другом диске.", "Выбрать папку",
          "Проверить снова"],
        "file-locked": [["Файл", "занят"],
          "Игра ещё открыта, или файл держит другая программа. Закрой её и продолжи.", "Продолжить"],
        "hash-mismatch": [["Файл", "повреждён"],
          "Часть игры пришла с ошибкой. Проверка найдёт её и скачает заново.", "Проверить файлы"],
        network: [["Загрузка", "прервалась"],
          "Сервер не ответил. Скачанное сохранено, загрузка пойдёт с этого места.", "Продолжить"],
        "start-failed": [["Игра не", "открылась"], "Проверь файлы игры. Если не поможет, сообщи нам.",
          "Проверить файлы", "Сообщить"],
        crashed: [["Игра", "закрылась"], "Произошёл сбой.", "Играть", "Сообщить"],
        // Its text is the code's error text.
        default: [["Не", "получилось"], "", "Повторить", "Сообщить"],
        crashCompat: "Произошёл сбой. Следующий запуск пойдёт с простой графикой, чтобы игра открылась.",
      },

      errors: {
        "name-short": "Позывной короче 3 символов.",
        "name-long": "Позывной длиннее 16 символов.",
        "name-start": "Позывной начинается с буквы.",
        "name-symbols": "В позывном только буквы, цифры, _\u00a0и\u00a0-.",
        "name-mixed": "Не смешивай русские и латинские буквы.",
        "password-short": "Пароль короче 8 символов.",
        "password-long": "Пароль длиннее 64 символов.",
        "name-taken": "Этот позывной уже занят.",
        "wrong-name-or-password": "Неверный позывной или пароль.",
        "bad-credentials": "Неверный позывной или пароль.",
        "too-many-attempts": "Слишком много попыток. Подожди 10 минут.",
        "launch-code-invalid": "Код запуска устарел. Нажми «Играть» ещё раз.",
        offline: "Нет связи с сервером.",
        network: "Нет связи с сервером.",
        "session-expired": "Вход устарел. Войди снова.",
        "disk-full": "Мало места на диске.",
        "hash-mismatch": "Файл повреждён при загрузке.",
        "file-locked": "Файл игры занят. Закрой игру.",
        "start-failed": "Игра не открылась. Проверь файлы.",
        "not-installed": "Игра не установлена.",
        busy: "Дождись конца загрузки.",
        running: "Сначала закрой игру.",
        "too-large": "Отчёт слишком большой.",
        "bad-report": "Сервер не принял отчёт.",
        "this build is not QUARVEL": "Эта сборка не относится к QUARVEL.",
        "account-banned": "Аккаунт заблокирован.",
        "legal-required":
          "Подтверди, что тебе исполнилось 16 лет и ты принимаешь Условия и Политику конфиденциальности.",
        default: "Сервер не принял запрос. Попробуй ещё раз.",
      },

      // Settings rows: [name, hint]; the graphics row takes its hint from gfxHint.
      set: {
        dir: ["Папка игры", (s) => `Свободно ${s}. Каждая сборка лежит в своей папке внутри этой.`],
        channel: ["Сборка", "Плейтест получает новое раньше, в стабильной меньше ошибок."],
        limit: ["Предел загрузки, МБ/с", "Оставь часть интернета другим программам."],
        gfx: ["Графика игры"],
        route: ["Связь с сервером",
          "Ретранслятор помогает, если игра теряет связь через несколько секунд после входа в матч."],
        after: ["После запуска игры", "Закрытый лаунчер не занимает память, пока идёт игра."],
        motion: ["Движение в лаунчере", "Выключи на слабом компьютере: робот и ворота будут неподвижны."],
        crash: ["Если игра закрылась со сбоем",
          "Отчёт уходит разработчикам сам. В нём нет паролей, адресов и серийных номеров."],
        lang: ["Язык", "Язык лаунчера. У игры свои настройки."],
        files: ["Файлы игры", "Проверка сверяет каждый файл и скачивает заново только повреждённые."],
        help: ["Что-то не работает?", "Отправь разработчикам отчёт с данными компьютера и журналом игры."],
      },
      opt: {
        none: "Нет",
        stable: "Стабильная",
        playtest: "Плейтест",
        auto: "Авто",
        compat: "Простая",
        full: "Полная",
        direct: "Прямая",
        relay: "Ретранслятор",
        closeIt: "Закрыть лаунчер",
        keep: "Оставить",
        on: "Вкл",
        off: "Выкл",
        send: "Отправить отчёт",
        dont: "Ничего",
        check: "Проверить",
        tell: "Сообщить",
      },
      gfxHint: {
        weak: "Сейчас простая: компьютер со встроенной видеокартой.",
        crash: "Сейчас простая: прошлый запуск закончился сбоем.",
        auto: "Сейчас полная: компьютер подходит.",
        unknown: "Сейчас полная: данных о видеокарте нет.",
        compat: "Простые свет и тени. Для встроенной или старой видеокарты.",
        full: "Полные свет и тени. Нужна видеокарта с памятью от 2 ГБ.",
      },
      suggestRelay: "Игра потеряла связь с сервером. Попробуй ретранслятор.",
      enable: "Включить",

      reportTitle: "Отчёт о проблеме",
      reportLead: "Отчёт уйдёт разработчикам вместе с твоим позывным. Вот что в нём будет.",
      reportPrivacy: "Имя пользователя в путях заменено на «~». Серийных номеров, MAC и IP в отчёте нет.",
      partSystem: "Данные компьютера",
      partSystemText: "Справа на этом экране.",
      partVersions: "Версии",
      // g: the installed build or null; v: the launcher's version (the snapshot's launcherVersion).
      partVersionsText: (g, v) => `Лаунчер ${v}` + (g ? `, игра ${g.version}` : "") + ", код выхода игры.",
      partLauncherLog: "Журнал лаунчера",
      partGameLog: "Журнал игры",
      noFile: "Файла нет: игра ещё не запускалась.",
      lastPart: (a, b) => `Последние ${a} из ${b}.`,
      wholeFile: (a) => `Весь файл, ${a}.`,
      send: "Отправить",
      sending: "Отправляем",
      sent: "Отправлено",
      thanks: "Отчёт отправлен. Спасибо!",
      crashSent: "Отчёт о сбое отправлен.",
      sysCpu: "Процессор",
      sysRam: "Память",
      sysGpu: "Видеокарта",
      sysVram: "Видеопамять",
      sysDriver: "Драйвер",
      sysOs: "Система",
      sysScreen: "Экран",
      sysWait: "Собираем данные",
      sysShared: "общая с системой",
      cores: (c) => `${c} ` + plural(c, "ядро", "ядра", "ядер"),
    },

    en: {
      tabGame: "Game",
      tabNews: "News",
      tabSettings: "Settings",
      minimize: "Minimize",
      close: "Close",
      tabLogin: "Log in",
      tabRegister: "New account",
      profileOnSite: "Profile on the site",
      doLogout: "Log out",

      loginTitle: "Log in",
      loginLead: "One account for the launcher and the game.",
      regTitle: "New fighter",
      regLead: "Other players see your callsign. You cannot change it.",
      fieldName: "Callsign",
      fieldPass: "Password",
      fieldPass2: "Password again",
      show: "Show",
      hide: "Hide",
      remember: "Remember me on this computer",
      legalBefore: "I am at least 16 years old and accept the ",
      legalLink: "QUARVEL Terms and Privacy Policy",
      doLogin: "Log in",
      doRegister: "Create",
      wait: "One second",
      errPass2: "The passwords are not the same.",

      gb: "GB",
      mb: "MB",
      mbs: "MB/s",
      ms: "ms",
      h: "h",
      min: "min",
      sec: "s",

      play: "Play",
      install: "Install",
      update: "Update",
      pause: "Pause",
      resume: "Continue",
      stop: "Stop",
      again: "Check now",
      launching: "Starting",
      hideWin: "Minimize",
      back: "Back",
      restart: "Restart",
      change: "Change",

      srvOn: "Server is up",
      srvOff: "Server does not answer",
      srvClosed: "Server is closed",
      viaRelay: "through the relay",
      chStable: "Stable build",
      chPlaytest: "Playtest",
      notInstalled: "The game is not installed",
      version: (v) => `Version ${v}`,

      tagline: "Robot team battle 5×5",
      toLoad: "to download",
      freeDisk: "free on the disk",
      folder: "Game folder",
      prepLead: "Preparing download...",
      prepSub: "Checking files and connecting to the server…",
      loadLead: "Downloading the game",
      updLead: "Downloading the update",
      applyLead: "Putting the game files together",
      pauseLead: "The download is paused",
      verifyLead: "Checking the game files",
      speed: "speed",
      left: "left",
      loaded: (a) => `of ${a}`,
      written: (a) => `written of ${a}`,
      saved: "You can close the launcher: the download goes on from here.",
      filesOf: (n) => `of ${n} files`,
      verifyText: "Only the damaged files download again.",
      need: "needed",
      have: "free",

      updTitle: "Update",
      whatsNew: "What is new",
      changes: (n) => `${n} ` + en(n, "change", "changes"),
      allChanges: "All changes",
      kinds: { new: "New", balance: "Balance", fix: "Fixed" },
      season: (n) => (noValue(n) ? "Season" : `Season ${n}`),
      event: "Event",
      daysLeft: (n) => `${n} ` + en(n, "day", "days"),
      toEnd: "to the end",
      startsIn: (n) => (asNumber(n) > 0 ? `In ${n} ` + en(n, "day", "days") : "It is on"),
      fresh: "new",

      runTitle: ["In", "game"],
      runText: "You do not need the launcher now: you can close it.",
      okTitle: ["Files", "are good"],
      okFixed: (n) => ["Repaired", `${n} ` + en(n, "file", "files")],
      okText: "You can play.",
      closedTitle: ["Server", "closed"],
      closedText: (u) => "Maintenance" + (u ? ` until ${u}` : "") + ". The game is installed and waits.",
      offTitle: ["No", "connection"],
      offText: "The server does not answer. Check your internet. If it works, wait: we are on it.",
      nextCheck: "to the next check",
      noneTitle: ["Coming", "soon"],
      noneText: (os) => `There is no ${os} game on this channel yet. The launcher shows it when it is out.`,
      manTitle: ["No file", "list"],
      manText: "The server did not send the file list of the game. The launcher tries again by itself.",

      onSite: "Open on the site",
      page: (a, b) => `${a} of ${b}`,
      older: "Older",
      newer: "Newer",
      next: "Next",
      allNews: "All news on the site",

      launcherUpdating: (v) => `The launcher updates to ${v}`,
      launcherUpdate: (v) => `Launcher ${v} is ready`,
      launcherUpdatedTo: (v) => `The launcher is updated to ${v}`,
      legacyCleanupBlocked: "Close PELLMARSH to remove the old game.",
      legacyCleanupDone: (s) => `Old game PELLMARSH removed, ${s} freed. Downloading QUARVEL.`,
      noBridge: "The launcher does not answer the page. Restart the launcher.",

      problems: {
        "disk-full": [["Not enough", "space"], "Free some space or select a folder on a different disk.",
          "Select folder", "Check again"],
        "file-locked": [["File", "in use"],
          "The game is still open, or another program holds the file. Close it and continue.", "Continue"],
        "hash-mismatch": [["Damaged", "file"],
          "A part of the game arrived with an error. The check finds it and downloads it again.", "Check files"],
        network: [["Download", "stopped"],
          "The server did not answer. The downloaded part stays, the download goes on from here.", "Continue"],
        "start-failed": [["Game did", "not open"], "Check the game files. If that does not help, tell us.",
          "Check files", "Tell us"],
        crashed: [["Game", "closed"], "The game crashed.", "Play", "Tell us"],
        default: [["It did", "not work"], "", "Try again", "Tell us"],
        crashCompat: "The game crashed. The next start uses simple graphics, so the game can open.",
      },

      errors: {
        "name-short": "The callsign is shorter than 3 characters.",
        "name-long": "The callsign is longer than 16 characters.",
        "name-start": "The callsign starts with a letter.",
        "name-symbols": "Only letters, digits, _ and - in the callsign.",
        "name-mixed": "Do not mix Russian and Latin letters.",
        "password-short": "The password is shorter than 8 characters.",
        "password-long": "The password is longer than 64 characters.",
        "name-taken": "This callsign is taken.",
        "wrong-name-or-password": "Wrong callsign or password.",
        "bad-credentials": "Wrong callsign or password.",
        "too-many-attempts": "Too many attempts. Wait 10 minutes.",
        "launch-code-invalid": "The launch code expired. Click Play again.",
        offline: "No connection to the server.",
        network: "No connection to the server.",
        "session-expired": "Your login expired. Log in again.",
        "disk-full": "Not enough disk space.",
        "hash-mismatch": "A file was damaged in transit.",
        "file-locked": "A game file is in use. Close the game.",
        "start-failed": "The game did not open. Check the files.",
        "not-installed": "The game is not installed.",
        busy: "Wait for the end of the download.",
        running: "Close the game first.",
        "too-large": "The report is too large.",
        "bad-report": "The server did not accept the report.",
        "this build is not QUARVEL": "This build is not QUARVEL.",
        "account-banned": "This account is banned.",
        "legal-required": "Confirm that you are at least 16 years old and accept the Terms and Privacy Policy.",
        default: "The server did not accept the request. Try again.",
      },

      set: {
        dir: ["Game folder", (s) => `${s} free. Each build has its own folder in this one.`],
        channel: ["Build", "The playtest gets new things first, the stable build has fewer bugs."],
        limit: ["Download limit, MB/s", "Leave a part of your internet for other programs."],
        gfx: ["Game graphics"],
        route: ["Server connection",
          "The relay helps if the game loses the server some seconds after you enter a match."],
        after: ["After the game starts", "A closed launcher uses no memory while you play."],
        motion: ["Motion in the launcher", "Turn it off on a slow computer: the robot and the gate stand still."],
        crash: ["If the game crashes",
          "The report goes to the developers by itself. It has no passwords, addresses or serial numbers."],
        lang: ["Language", "The language of the launcher. The game has its own settings."],
        files: ["Game files", "The check compares each file and downloads only the damaged ones."],
        help: ["Something does not work?",
          "Send the developers a report with the data of your computer and the game log."],
      },
      opt: {
        none: "None",
        stable: "Stable",
        playtest: "Playtest",
        auto: "Auto",
        compat: "Simple",
        full: "Full",
        direct: "Direct",
        relay: "Relay",
        closeIt: "Close the launcher",
        keep: "Keep it",
        on: "On",
        off: "Off",
        send: "Send a report",
        dont: "Nothing",
        check: "Check",
        tell: "Tell us",
      },
      gfxHint: {
        weak: "Simple now: the computer has an integrated GPU.",
        crash: "Simple now: the last start ended with a crash.",
        auto: "Full now: your computer is good for it.",
        unknown: "Full now: there is no data about the GPU.",
        compat: "Simple light and shadows. For an integrated or old GPU.",
        full: "Full light and shadows. Needs a GPU with 2 GB of memory or more.",
      },
      suggestRelay: "The game lost the server. Try the relay.",
      enable: "Turn on",

      reportTitle: "Problem report",
      reportLead: "The report goes to the developers with your callsign. This is what it has.",
      reportPrivacy: "The user name in paths changes to “~”. There are no serial numbers, MAC or IP addresses.",
      partSystem: "Computer data",
      partSystemText: "On the right of this screen.",
      partVersions: "Versions",
      partVersionsText: (g, v) => `Launcher ${v}` + (g ? `, game ${g.version}` : "") + ", exit code of the game.",
      partLauncherLog: "Launcher log",
      partGameLog: "Game log",
      noFile: "No file: the game did not run yet.",
      lastPart: (a, b) => `The last ${a} of ${b}.`,
      wholeFile: (a) => `The whole file, ${a}.`,
      send: "Send",
      sending: "Sending",
      sent: "Sent",
      thanks: "The report is sent. Thank you!",
      crashSent: "The crash report is sent.",
      sysCpu: "Processor",
      sysRam: "Memory",
      sysGpu: "GPU",
      sysVram: "GPU memory",
      sysDriver: "Driver",
      sysOs: "System",
      sysScreen: "Screen",
      sysWait: "Collecting the data",
      sysShared: "shared with the system",
      cores: (c) => `${c} cores`,
    },
  };

  function freezeDeep(o) {
    for (const v of Object.values(o)) if (typeof v === "object" && v !== null) freezeDeep(v);
    return Object.freeze(o);
  }
  freezeDeep(T);

  // The current language: "ru" at load; every render sets it from the settings.
  let lang = "ru";

  function setLang(l) {
    lang = typeof l === "string" && own(T, l) ? l : "ru";
    return lang;
  }

  // The entry of a key in a language of a table, else its Russian entry, else the key itself; an
  // empty text counts as present.
  function lookupText(table, language, key) {
    const k = asKey(key);
    const here = own(table, language) ? table[language] : table.ru;
    if (own(here, k)) return here[k];
    if (own(table.ru, k)) return table.ru[k];
    return k;
  }

  // The text of an error code in a language of a table, else that language's default text: never
  // the Russian text, never the code.
  function lookupError(table, language, code) {
    const errors = (own(table, language) ? table[language] : table.ru).errors;
    const k = asKey(code);
    return own(errors, k) ? errors[k] : errors.default;
  }

  const t = (key) => lookupText(T, lang, key);
  const errText = (code) => lookupError(T, lang, code);

  // In Russian the first "." becomes the decimal comma.
  function comma(s) {
    const v = asKey(s);
    return lang === "en" ? v : v.replace(".", ",");
  }

  const unit = (n, key) => n + NB + t(key);

  function fmtBytes(n) {
    const v = asNumber(n);
    if (!(v > 0) || !Number.isFinite(v)) return unit("0", "mb");
    const g = v / GIB;
    if (g >= 1) return comma(unit(g >= 100 ? fixed(g, 0) : fixed(g, 1), "gb"));
    return comma(unit(String(Math.max(1, scaledHalfUp(v / MIB, 0))), "mb"));
  }

  function fmtLeft(s) {
    const v = Math.max(0, scaledHalfUp(asNumber(s), 0));
    if (v >= 3600) return unit(Math.floor(v / 3600), "h") + " " + unit(Math.floor((v % 3600) / 60), "min");
    if (v >= 60) return unit(scaledHalfUp(v / 60, 0), "min");
    return unit(v, "sec");
  }

  // Whole days from now until the instant, rounded up and at least 0; null for a text that is no
  // date (a date alone is UTC midnight, a date and time without a zone local time).
  function days(iso, now) {
    if (typeof iso !== "string" || iso === "") return null;
    const at = Date.parse(iso);
    const from = now === undefined ? Date.now() : asNumber(now);
    if (!Number.isFinite(at) || !Number.isFinite(from)) return null;
    return Math.max(0, Math.ceil((at - from) / 86400000));
  }

  // A file size for the report page, in KB below one MiB.
  function fmtSize(b) {
    const v = Math.max(0, asNumber(b) || 0);
    if (v < MIB) return Math.max(1, scaledHalfUp(v / KIB, 0)) + NB + (lang === "en" ? "KB" : "КБ");
    return comma(unit(fixed(v / MIB, 1), "mb"));
  }

  // Digits grouped by threes from the right, the groups joined by NB: 3117 → "3 117".
  function fmtCount(n) {
    const v = scaledHalfUp(asNumber(n), 0);
    const digits = String(Math.abs(v));
    let out = "";
    for (let i = digits.length; i > 0; i -= 3) out = digits.slice(Math.max(0, i - 3), i) + (out ? NB + out : "");
    return (v < 0 ? "-" : "") + out;
  }

  const fmtSpeed = (bps) => comma(unit(fixed(Math.max(0, asNumber(bps) || 0) / MIB, 1), "mbs"));
  // A share of a total, its percentage cut down to a whole number (a hair of binary noise is
  // rounded away first, so 29 of 100 stays 29 %).
  function fmtShare(done, total) {
    const d = asNumber(done);
    const all = asNumber(total);
    const p = all > 0 && d > 0 ? Math.min(100, Math.floor(roundHalfUp((d * 100) / all, 6))) : 0;
    return p + NB + "%";
  }
  const fmtPing = (ms) => unit(Math.max(0, scaledHalfUp(asNumber(ms), 0)), "ms");
  const fmtSec = (s) => unit(Math.max(0, scaledHalfUp(asNumber(s), 0)), "sec");

  return Object.freeze({
    NB, T,
    get lang() { return lang; },
    setLang, t, errText, lookupText, lookupError,
    plural, comma, roundHalfUp,
    fmtBytes, fmtLeft, days, fmtSize, fmtCount, fmtSpeed, fmtShare, fmtPing, fmtSec,
  });
});
