'use strict';
// The tray icon in an XEmbed tray (Debian's trayer), clicked with xdotool: a left click shows
// the window and opens no menu, a right click opens the menu and shows no window, and the
// menu's "Open Quenlix for OBS" and "Quit" work. A second launch adds no tray icon.

const test = require('node:test');
const assert = require('node:assert/strict');
const { Session, waitFor } = require('./harness');

const LEFT = 1;
const RIGHT = 3;

test('tray icon and menu', { timeout: 280000 }, async () => {
  const s = await new Session().start();
  try {
    await s.startTrayHost();
    const app = await s.launch(['--hidden'], { debug: false });
    const [icon] = await waitFor('the tray icon to be embedded in the tray host',
      async () => {
        if (app.done) throw new Error(`the application ended: ${app.output}`);
        const icons = await s.trayIcons(app);
        return icons.length ? icons : null;
      }, 90000, 250);
    const cx = icon.x + icon.width / 2;
    const cy = icon.y + icon.height / 2;
    assert.equal(await s.shownMain(app), undefined);

    // Left click: the window, no menu.
    await s.click(cx, cy, LEFT);
    const main = await s.waitShown(app, true);
    await s.staysFalse('a menu opened on a left click', async () => !!(await s.openMenu(app)));
    await s.x11('close', main.id);
    await s.waitShown(app, false);

    // Right click: the menu, no window; its first item opens the window.
    await s.click(cx, cy, RIGHT);
    let menu = await waitFor('the tray menu', () => s.openMenu(app));
    assert.equal(await s.shownMain(app), undefined);
    await s.click(menu.x + menu.width / 2, menu.y + menu.height / 4, LEFT);
    await s.waitShown(app, true);
    await waitFor('the menu to close', async () => !(await s.openMenu(app)));

    // A second launch ends and leaves one tray icon.
    const second = await s.launch([], { debug: false });
    assert.deepEqual(await second.waitExit(60000), { code: 0, signal: null }, second.output);
    assert.equal((await s.trayIcons(app)).length, 1);

    // "Quit" ends the application with exit code 0.
    await s.click(cx, cy, RIGHT);
    menu = await waitFor('the tray menu', () => s.openMenu(app));
    await s.click(menu.x + menu.width / 2, menu.y + (menu.height * 3) / 4, LEFT);
    const ended = await app.waitExit(60000);
    assert.deepEqual(ended, { code: 0, signal: null }, app.output);
  } finally {
    await s.stop();
  }
});
