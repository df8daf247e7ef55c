// The probe program's page: reports that it is up, then runs the case that probe_config names
// and reports its outcome. Every report is one line of the probe's report file.
(async () => {
  'use strict';
  const shell = window.quarvelShell;
  const report = (what, more) => shell.call('probe_report', Object.assign({ what }, more || {}));
  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ error: e }));
  try {
    const cfg = await shell.call('probe_config');
    await report('ready', { start: cfg.start, innerWidth: window.innerWidth });
    if (cfg.mode === 'restart') {
      if (cfg.start === 1) {
        await report('restart-failed', await settle(shell.call('probe_restart')));
      } else {
        shell.win('close');
      }
    } else if (cfg.mode === 'restart-fails') {
      const r = await settle(shell.call('probe_restart', { remove_program: true }));
      await report('restart-failed', r);
      await report('still-running', { echo: await settle(shell.call('probe_config')) });
      shell.win('close');
    } else if (cfg.mode === 'close-loop') {
      await shell.call('probe_close', { before_end_ms: 600000 });
    } else if (cfg.mode === 'close-thread') {
      await shell.call('probe_close', { before_end_ms: 1500, block_ms: 600000 });
    } else if (cfg.mode === 'commands') {
      // The program's own command table behind the probe's: listening first, then the commands.
      const remote = new Promise((resolve) => { shell.on('remote', () => resolve(true)); });
      const r = {};
      const state = await settle(shell.call('get_state'));
      r.stateIsObject = state.ok !== null && typeof state.ok === 'object';
      r.stateError = state.error;
      r.unknown = await settle(shell.call('no_such_command'));
      r.argError = await settle(shell.call('mark_news_read', {}));
      r.marked = [await settle(shell.call('mark_news_read', { id: 'n-1' })),
        await settle(shell.call('mark_news_read', { id: 'n-2' }))];
      r.site = await settle(shell.call('open_site_url', { pathOrUrl: '/news?from=launcher' }));
      await report('commands', r);
      if (cfg.start === 1) {
        await remote;
        await report('remote');
        await report('restart-failed', await settle(shell.call('restart_launcher')));
      } else {
        shell.win('close');
      }
    } else if (cfg.mode === 'pick') {
      await report('picked', await settle(shell.call('probe_pick', { start: '.' })));
      shell.win('close');
    }
  } catch (e) {
    await report('failure', { text: String((e && e.stack) || e) });
  }
})();
