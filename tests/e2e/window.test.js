'use strict';
// The window of the running application: created hidden at its configured size, shown unless
// started with --hidden, hidden (not closed) on a close request, and brought back by a second
// launch, which itself ends at once.

const test = require('node:test');
const assert = require('node:assert/strict');
const { Session, waitFor } = require('./harness');

async function secondLaunch(s, args) {
  const second = await s.launch(args, { debug: false });
  const result = await second.waitExit(60000);
  assert.ok(result, `the second launch did not end: ${second.output}`);
  assert.deepEqual(result, { code: 0, signal: null }, second.output);
}

test('shown at start, close hides, a second launch restores it', { timeout: 240000 }, async () => {
  const s = await new Session().start();
  try {
    const app = await s.launch([]);
    const page = await s.page(app);
    const main = await s.waitShown(app, true, 60000);
    assert.equal(main.width, 460);
    assert.equal(main.height, 640);
    const hints = await s.xprop(main.id, 'WM_NORMAL_HINTS');
    assert.match(hints, /minimum size: 380 by 480/);

    const first = await page.evaluate(() => window.__QUENLIX__.invoke('snapshot', {}));
    assert.ok(['missing', 'downloading', 'ready', 'failed'].includes(first.adb_state));
    assert.equal(first.system, 'linux');
    await page.evaluate(() => { window.__marker = 'same page'; });

    await s.x11('close', main.id);
    await s.waitShown(app, false);
    await s.staysFalse('the process ended after close', async () => app.done, 2000);
    // The page lives on while hidden.
    assert.equal(await page.evaluate(() => window.__marker), 'same page');

    await secondLaunch(s, ['--hidden']);  // --hidden on a second launch changes nothing
    await s.waitShown(app, true);
    assert.equal(await page.evaluate(() => window.__marker), 'same page');

    // Minimized, as a window manager does it; a second launch restores it.
    const shown = await s.shownMain(app);
    await s.x11('iconify', shown.id);
    await s.waitShown(app, false);
    await secondLaunch(s, []);
    await s.waitShown(app, true);
    assert.equal(app.done, false);
  } finally {
    await s.stop();
  }
});

test('started with --hidden: no window until a second launch', { timeout: 240000 }, async () => {
  const s = await new Session().start();
  try {
    const app = await s.launch(['--hidden']);
    const page = await s.page(app);
    // The application is up (its page answers) and still shows no window.
    const enabled = await page.evaluate(() => window.__QUENLIX__.invoke('autostart_enabled', {}));
    assert.equal(enabled, false);
    await s.staysFalse('shown', async () => !!(await s.shownMain(app)), 3000);

    await secondLaunch(s, []);
    const main = await s.waitShown(app, true);
    assert.equal(main.width, 460);
    assert.equal(main.height, 640);
  } finally {
    await s.stop();
  }
});
