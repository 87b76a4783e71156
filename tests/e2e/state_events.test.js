'use strict';
// After start-up the window learns of every change only from the "state" event that the
// cable-link loop sends after a pass, and the tray tooltip is set from the same pass. Here a
// phone is plugged into the stand-in adb while the page is open: its row must appear with no
// snapshot asked for by anyone after the page's own first one, and the tooltip that the real
// application sets on its tray icon is read from a StatusNotifierItem host on the session bus.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { Session, waitFor, PHONE_SERIAL, PHONE_SCENARIO } = require('./harness');

// Every message the page sends to the application from now on, kept in the page.
function recordPageCalls(page) {
  return page.evaluate(() => {
    const transport = qt.webChannelTransport;
    const send = transport.send;
    window.__sentToApp = [];
    transport.send = function (message) {
      window.__sentToApp.push(String(message));
      return send.apply(this, arguments);
    };
  });
}

// The commands among the recorded messages (the bridge's invoke carries [id, command, args]).
async function recordedCommands(page) {
  const messages = await page.evaluate(() => window.__sentToApp.slice());
  return messages.map((m) => JSON.parse(m))
    .filter((m) => Array.isArray(m.args) && m.args.length === 3 && typeof m.args[1] === 'string')
    .map((m) => m.args[1]);
}

test('a plugged phone reaches the open page and the tray tooltip through the link loop',
  { timeout: 280000 }, async () => {
    const s = await new Session().start();
    try {
      const host = await s.startSniHost();
      const app = await s.launch(['--hidden']);
      const page = await s.page(app);

      // No phone yet: the first pass finds the stand-in adb, and the page shows that.
      await host.waitTooltip(app.pid, 'Quenlix for OBS · waiting for a phone');
      const status = () => page.$eval('#status', (e) => e.textContent);
      await waitFor('the page to show that it waits for a phone',
        async () => (await status()) === 'Waiting for a phone on the cable', 60000, 200);
      assert.equal(await page.$eval('#phones', (e) => e.querySelectorAll('.phone').length), 0);

      // From here on nothing but the "state" event can redraw the page: note what it asks for.
      await recordPageCalls(page);
      assert.equal(await page.evaluate(() => window.__QUENLIX__.invoke('autostart_enabled', {})), false);
      assert.ok((await recordedCommands(page)).includes('autostart_enabled'), 'the recording sees commands');

      const scenario = `${s.env.FAKE_ADB_SCENARIO}.next`;
      fs.writeFileSync(scenario, PHONE_SCENARIO);
      fs.renameSync(scenario, s.env.FAKE_ADB_SCENARIO);

      const row = await waitFor('the phone\'s row on the page', () => page.evaluate((serial) => {
        const r = [...document.querySelectorAll('#phones .phone')]
          .find((e) => e.textContent.includes(serial) && e.textContent.includes('Linked'));
        return r ? r.textContent : null;
      }, PHONE_SERIAL), 90000, 200);
      assert.match(row, /Pixel 7/);
      assert.match(row, /http:\/\/127\.0\.0\.1:8555\//);
      assert.equal(await status(), '1 phone linked');
      await host.waitTooltip(app.pid, 'Quenlix for OBS · 1 phone linked');
      assert.deepEqual(await recordedCommands(page), ['autostart_enabled'],
        'the page was redrawn without asking for a snapshot');

      // The tooltip went from the setup step's text through the passes' texts, in that order.
      const order = ['Quenlix for OBS', 'Quenlix for OBS · waiting for a phone',
        'Quenlix for OBS · 1 phone linked'];
      const got = host.tooltips(app.pid);
      assert.deepEqual(got.filter((t) => !order.includes(t)), [], JSON.stringify(got));
      const steps = got.map((t) => order.indexOf(t));
      assert.deepEqual(steps, [...steps].sort((a, b) => a - b), JSON.stringify(got));
    } finally {
      await s.stop();
    }
  });
