'use strict';
// The tray icon under a StatusNotifierItem host, the D-Bus protocol of the panels that host
// icons without XEmbed (tests/support/sni_host.py plays the panel on the session's own bus):
// the icon registers with the watcher; a left click
// (Activate) shows the window, a right click (ContextMenu) does not; the exported menu offers
// "Open Quenlix for OBS" and "Quit" and both work; the tooltip follows the status.

const test = require('node:test');
const assert = require('node:assert/strict');
const { Session, waitFor, TITLE } = require('./harness');

test('tray icon under a StatusNotifierItem host', { timeout: 280000 }, async () => {
  const s = await new Session().start();
  try {
    const host = await s.startSniHost();
    const app = await s.launch(['--hidden'], { debug: false });
    const item = await waitFor('the tray icon to register with the watcher', () => {
      if (app.done) throw new Error(`the application ended: ${app.output}`);
      return host.events.find((e) => e.event === 'item');
    }, 90000, 250);
    assert.equal(item.pid, app.pid, 'the item is the application\'s');

    const { props } = await host.send('props');
    assert.equal(props.Status, 'Active');
    assert.ok(props.IconPixmap.length > 0, 'the icon has an image');
    // The stand-in adb is there and lists no phone: once the first pass has run, the tooltip
    // is the status text, not the title alone.
    await host.waitTooltip(app.pid, `${TITLE} \u00b7 waiting for a phone`, 60000);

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
