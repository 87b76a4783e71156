'use strict';
// The tray icon under a StatusNotifierItem host, the D-Bus protocol of the panels that host
// icons without XEmbed (tests/support/sni_host.py plays the panel on the session's own bus):
// the icon registers with the watcher; a left click
// (Activate) shows the window, a right click (ContextMenu) does not; the exported menu offers
// "Open Quenlix for OBS" and "Quit" and both work; the tooltip follows the status.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { Session, waitFor, TITLE } = require('./harness');

const HOST = path.join(__dirname, '..', 'support', 'sni_host.py');

// The host as a child: its event lines are kept, each command waits for its one answer.
class SniHost {
  constructor(s) {
    const proc = spawn(HOST, [], { env: s.env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.child = s.track('StatusNotifierItem host', proc);
    this.stdin = proc.stdin;
    this.events = [];
    this.answers = [];
    let text = '';
    proc.stdout.on('data', (d) => {
      text += d;
      for (let nl = text.indexOf('\n'); nl >= 0; nl = text.indexOf('\n')) {
        const message = JSON.parse(text.slice(0, nl));
        text = text.slice(nl + 1);
        (message.event ? this.events : this.answers).push(message);
      }
    });
  }

  event(name, timeoutMs = 45000) {
    return waitFor(`the host's "${name}" event`, () => {
      if (this.child.done) throw new Error(`the host ended: ${this.child.output}`);
      return this.events.find((e) => e.event === name);
    }, timeoutMs, 100);
  }

  async send(command) {
    this.stdin.write(`${command}\n`);
    const answer = await waitFor(`the host's answer to "${command}"`, () => {
      if (this.child.done) throw new Error(`the host ended: ${this.child.output}`);
      return this.answers.shift();
    }, 60000, 50);
    assert.ok(answer.ok, `${command}: ${answer.error}`);
    return answer;
  }
}

test('tray icon under a StatusNotifierItem host', { timeout: 280000 }, async () => {
  const s = await new Session().start();
  try {
    // The toolkit looks for a host once, when the icon is made: the host comes first.
    const host = new SniHost(s);
    await host.event('ready');
    const app = await s.launch(['--hidden'], { debug: false });
    await waitFor('the tray icon to register with the watcher', () => {
      if (app.done) throw new Error(`the application ended: ${app.output}`);
      return host.events.find((e) => e.event === 'item');
    }, 90000, 250);

    const { props } = await host.send('props');
    assert.equal(props.Status, 'Active');
    assert.ok(props.IconPixmap.length > 0, 'the icon has an image');
    // The stand-in adb is there and lists no phone: once the first pass has run, the tooltip
    // is the status text, not the title alone.
    await waitFor('the status text as the tooltip', async () => {
      const [title] = (await host.send('props')).props.ToolTip;
      return title === `${TITLE} \u00b7 waiting for a phone`;
    }, 60000, 500);

    const { items } = await host.send('menu');
    assert.deepEqual(items.map(([, label, enabled]) => [label, enabled]),
      [['Open Quenlix for OBS', true], ['Quit', true]]);

    // Right click: no window. Left click: the window.
    await host.send('context');
    await s.staysFalse('the window shown on a right click', async () => !!(await s.shownMain(app)));
    await host.send('activate');
    const main = await s.waitShown(app, true);
    await s.x11('close', main.id);
    await s.waitShown(app, false);

    // The menu's first item shows the window again; "Quit" ends the application with 0.
    await host.send('click Open Quenlix for OBS');
    await s.waitShown(app, true);
    await host.send('click Quit');
    assert.deepEqual(await app.waitExit(60000), { code: 0, signal: null }, app.output);
  } finally {
    await s.stop();
  }
});
