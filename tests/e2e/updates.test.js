'use strict';
// The update checks of the running application: the timed one 20 s after start and one asked
// for from the window, both against the configured endpoint, which the session's stand-in
// proxy refuses. A failed timed check stays quiet in the window; a failed requested one shows.

const test = require('node:test');
const assert = require('node:assert/strict');
const { Session, waitFor } = require('./harness');

const HOST = process.env.QUENLIX_UPDATE_HOST || 'updates.quenlix.com';
const CONNECT = `CONNECT ${HOST}:443 HTTP/1.1`;

test('update checks: timed after 20 s, then on request from the window', { timeout: 240000 }, async () => {
  const s = await new Session().start();
  try {
    const started = Date.now();
    const app = await s.launch([]);
    const page = await s.page(app);
    const status = () => page.evaluate(() => window.__QUENLIX__.invoke('update_status', {}));

    const first = await status();
    assert.equal(first.state, 'idle');
    assert.equal(first.current, '0.1.1');
    assert.equal(first.error, null);

    // The timed check: the endpoint is asked once, not before 20 s have passed.
    await waitFor('the timed update check', async () => s.proxy.requests.length >= 1, 90000, 250);
    assert.ok(Date.now() - started >= 20000, `asked after ${Date.now() - started} ms`);
    assert.equal(s.proxy.requests[0], CONNECT);
    const timed = await waitFor('the failed timed check', async () => {
      const u = await status();
      return u.error !== null ? u : null;
    }, 60000, 250);
    assert.equal(timed.state, 'idle');
    assert.equal(timed.percent, null);
    assert.ok(s.logLines().includes(`Update check failed: ${timed.error}`), s.logLines().join('\n'));
    assert.equal(await page.evaluate(() => document.getElementById('update').hidden), true);

    // Asked for from the window: the same endpoint, and the failure is shown.
    await page.click('#updateCheck');
    await waitFor('the requested check', async () => s.proxy.requests.length >= 2, 60000, 250);
    assert.equal(s.proxy.requests[1], CONNECT);
    const manual = await waitFor('the failed requested check', async () => {
      const u = await status();
      return u.state === 'error' ? u : null;
    }, 60000, 250);
    assert.equal(manual.error, timed.error);
    await waitFor('the update banner', () => page.evaluate(() => !document.getElementById('update').hidden), 30000);
    const text = await page.evaluate(() => document.getElementById('updateText').textContent);
    assert.ok(text.includes(manual.error), text);
    assert.equal(s.logLines().filter((l) => l === `Update check failed: ${manual.error}`).length, 2);
  } finally {
    await s.stop();
  }
});
