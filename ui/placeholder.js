// The placeholder page until the launcher's own page lands: it shows whether the native side
// answers, and its buttons minimize and close the window.
(() => {
  'use strict';
  const status = document.getElementById('status');
  const line = (text) => {
    const p = document.createElement('p');
    p.textContent = text;
    status.append(p);
  };
  const shell = window.quarvelShell;
  if (!shell) {
    line('no launcher bridge: the page runs outside the launcher');
    return;
  }
  document.getElementById('win-min').addEventListener('click', () => shell.win('min'));
  document.getElementById('win-close').addEventListener('click', () => shell.win('close'));
  shell.on('remote', () => line('remote'));
  line('page ' + window.innerWidth + ' x ' + window.innerHeight);
  shell.call('get_state', { newsRev: null }).then(
    (state) => line('get_state: ' + JSON.stringify(state).slice(0, 300)),
    (error) => line('get_state: ' + error));
})();
