// The window test's page: it checks what the page may and may not do, reports every finding
// through the "report" command, then closes the window. Which case runs comes from "config".
(async () => {
  'use strict';
  const shell = window.quarvelShell;
  const r = {};
  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ error: e }));
  const image = (src) => new Promise((resolve) => {
    const i = new Image();
    i.onload = () => resolve(i.naturalWidth);
    i.onerror = () => resolve('refused');
    i.src = src;
  });
  try {
    r.bridge = typeof shell === 'object' && Object.isFrozen(shell);
    const cfg = await shell.call('config');
    r.innerWidth = window.innerWidth;
    r.innerHeight = window.innerHeight;
    if (cfg.only === 'size') {
      await shell.call('report', r);
      return;
    }
    if (cfg.only === 'events') {
      // Listening first: the test starts the start-up tasks only once "ready" has come.
      const got = {};
      const both = new Promise((resolve) => {
        const mark = (name) => (payload) => {
          got[name] = payload;
          if ('remote' in got && 'system' in got) resolve();
        };
        shell.on('remote', mark('remote'));
        shell.on('system', mark('system'));
      });
      await shell.call('ready');
      await both;
      r.events = got;
      await shell.call('report', r);
      return;
    }
    if (cfg.only === 'wait') {
      await shell.call('report', r);
      return;
    }
    r.echo = await settle(shell.call('echo', { x: 1, s: 'é' }));
    r.unknown = await settle(shell.call('no_such_command'));
    r.argError = await settle(shell.call('bad_args', {}));
    let got = null;
    const off = shell.on('remote', (payload) => { got = payload; });
    await shell.call('emit');
    r.eventBeforeReply = got !== null;
    r.eventTitle = got && got.title;
    r.pwned = window.pwned === true;
    off();
    got = null;
    await shell.call('emit');
    r.afterOff = got;
    const frame = document.createElement('iframe');
    const loaded = new Promise((resolve) => { frame.onload = resolve; });
    frame.src = 'frame.html';
    document.body.append(frame);
    await loaded;
    r.frameBridge = frame.contentWindow.quarvelShell !== undefined;
    r.fetch = await fetch(`http://127.0.0.1:${cfg.port}/f`).then(() => 'loaded', () => 'refused');
    r.image = await image(`http://127.0.0.1:${cfg.port}/i.png`);
    r.svg = await image('probe.svg');
    const svg = await fetch('probe.svg');
    r.svgType = svg.headers.get('content-type');
    r.policy = svg.headers.get('content-security-policy');
    r.decodedOnce = await fetch('%2541.txt').then((x) => x.text());
    r.decoded = await fetch('%41.txt').then((x) => x.text());
    r.fallback = (await fetch('no/such/file.webp').then((x) => x.text())).includes('probe-index');
    const inline = document.createElement('script');
    inline.textContent = 'window.inlineRan = true;';
    document.body.append(inline);
    r.inlineRan = window.inlineRan === true;
    r.open = window.open(`http://127.0.0.1:${cfg.port}/w`);
    r.open = r.open === null ? null : 'opened';
    const raw = (m) => settle(window.webkit.messageHandlers.quarvel.postMessage(m)
      .catch((e) => { throw (e && e.message) || String(e); }));
    r.maximize = await raw(JSON.stringify({ kind: 'op', module: 'window', op: 'maximize' }));
    r.garbage = await raw('not json');
    try { window.__quarvelDeliver = null; } catch (e) { /* non-writable */ }
    r.deliverKept = typeof window.__quarvelDeliver === 'function';
    location.href = `http://127.0.0.1:${cfg.port}/nav`;
    await new Promise((resolve) => setTimeout(resolve, 1000));
    r.stillHere = location.href.startsWith('quarvel://app/');
    await shell.call('report', r);
    shell.win('close');
  } catch (e) {
    r.failure = String((e && e.stack) || e);
    await shell.call('report', r);
    shell.win('close');
  }
})();
