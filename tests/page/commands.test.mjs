// The page's controls: what each click sends, what it does at once, on success and on rejection.
import assert from "node:assert/strict";
import { beforeEach, describe, it } from "node:test";
import {
  answer,
  called,
  calls,
  emit,
  fail,
  pageSession,
  phone,
  snapshot,
  updateStatus,
  view,
  WAIT,
} from "./harness.mjs";

const COMMANDS = new Set([
  "snapshot",
  "obs_add",
  "obs_turn_on",
  "set_obs_auto",
  "download_adb",
  "replace_legacy",
  "copy_text",
  "reveal_log",
  "autostart_enabled",
  "set_autostart",
  "update_status",
  "update_check",
  "update_install",
]);

let page;

// Every page may call only commands the application has.
const session = pageSession({
  check: async (p) => {
    const names = (await calls(p)).map((c) => c.name);
    assert.deepEqual(names.filter((n) => !COMMANDS.has(n)), [], "a command the application does not have");
  },
});

// A fresh page per case: row buttons and error paragraphs keep state between draws.
beforeEach(async () => {
  page = await session.ready();
});

const state = async (s) => {
  await emit(page, "state", s);
};
const button = (selector) =>
  page.evaluate((sel) => {
    const b = document.querySelector(sel);
    return b ? { text: b.textContent, disabled: b.disabled } : null;
  }, selector);

describe("phone rows", () => {
  it("two clicks on Add to OBS send one obs_add; the next draw brings the button back", async () => {
    const auto = { state: "connected", version: "30.2.3", message: null, auto: false };
    await state(snapshot({ phones: [phone({ phone: 3 })], obs: auto }));
    await page.click("#phones button.add");
    await page.click("#phones button.add");
    const sent = await called(page, "obs_add");
    assert.deepEqual(sent.map((c) => c.args), [{ phone: 3 }]);
    assert.deepEqual(await button("#phones button.add"), { text: "Adding…", disabled: true });
    await answer(page, "obs_add", null);
    assert.deepEqual(await button("#phones button.add"), { text: "Adding…", disabled: true });
    await state(snapshot({ phones: [phone({ phone: 3 })], obs: auto }));
    assert.deepEqual(await button("#phones button.add"), { text: "Add to OBS", disabled: false });
  });

  it("Try again and Check again ask for their own phone; a rejection shows nothing", async () => {
    const obs = { state: "connected", version: "30.2.3", message: null, auto: true };
    const phones = [
      phone({ phone: 2, obs: { state: "error", message: "OBS said no (601): exists" } }),
      phone({ phone: 7, serial: "B", obs: { state: "in_obs", message: null } }),
    ];
    await state(snapshot({ phones, obs }));
    await page.click("#phones .phone:nth-child(1) button.add");
    await page.click("#phones .inobs button");
    const sent = await called(page, "obs_add", 2);
    assert.deepEqual(sent.map((c) => c.args), [{ phone: 2 }, { phone: 7 }]);
    await fail(page, "obs_add", "invalid args `phone` for command `obs_add`");
    const v = await view(page);
    assert.equal(v.rows[0].buttons.find((b) => b.add === "2").text, "Adding…");
    assert.deepEqual(v.rows[0].msgs, ["OBS said no (601): exists"]);
  });

  it("Copy puts the URL on the clipboard, reads Copied, and Copy again 1,500 ms later", async () => {
    await state(snapshot({ phones: [phone({ url: "http://127.0.0.1:8575/" })] }));
    // Record when the button's label changes, in the page's own clock.
    await page.evaluate(() => {
      window.__labels = [];
      new MutationObserver(() => {
        const b = document.querySelector("#phones .copy");
        if (b) window.__labels.push([performance.now(), b.textContent]);
      }).observe(document.getElementById("phones"), { subtree: true, childList: true, characterData: true });
    });
    await page.click("#phones .copy");
    const sent = await called(page, "copy_text");
    assert.deepEqual(sent.map((c) => c.args), [{ text: "http://127.0.0.1:8575/" }]);
    assert.equal((await button("#phones .copy")).text, "Copy", "nothing changes before the reply");
    await answer(page, "copy_text", null);
    await page.waitForFunction(() => window.__labels.some(([, t]) => t === "Copy"), { timeout: WAIT });
    const labels = await page.evaluate(() => window.__labels);
    const copied = labels.find(([, t]) => t === "Copied");
    const back = labels.find(([, t]) => t === "Copy");
    assert.ok(copied && back && back[0] > copied[0], JSON.stringify(labels));
    // Timers never fire early; under load they may fire late.
    assert.ok(back[0] - copied[0] >= 1450, `back after ${back[0] - copied[0]} ms`);
  });

  it("Copy failed on rejection; clicks elsewhere in a row send nothing", async () => {
    await state(snapshot({ phones: [phone()] }));
    await page.click("#phones code");
    await page.click("#phones .name");
    await page.click("#phones .pill");
    assert.deepEqual(await calls(page, "copy_text"), []);
    await page.click("#phones .copy");
    await called(page, "copy_text");
    await fail(page, "copy_text", "clipboard unavailable");
    assert.equal((await button("#phones .copy")).text, "Copy failed");
    await new Promise((r) => setTimeout(r, 1800));
    assert.equal((await button("#phones .copy")).text, "Copy failed", "no timer after a failure");
  });

  it("a redraw while the Copy timer runs leaves the new row alone", async () => {
    await state(snapshot({ phones: [phone()] }));
    await page.click("#phones .copy");
    await called(page, "copy_text");
    await answer(page, "copy_text", null);
    assert.equal((await button("#phones .copy")).text, "Copied");
    await state(snapshot({ phones: [phone({ message: "redrawn" })] }));
    assert.equal((await button("#phones .copy")).text, "Copy");
    await new Promise((r) => setTimeout(r, 1800));
    const v = await view(page);
    assert.deepEqual(v.rows[0].msgs, ["redrawn"]);
  });
});

describe("banners and card", () => {
  it("Download adb is disabled at once; the next draw sets it again", async () => {
    await state(snapshot({ adb_state: "missing" }));
    await page.click("#download");
    assert.deepEqual((await called(page, "download_adb")).map((c) => c.args), [null]);
    assert.equal((await button("#download")).disabled, true);
    await answer(page, "download_adb", null);
    assert.equal((await button("#download")).disabled, true);
    await state(snapshot({ adb_state: "failed", adb_error: "timed out" }));
    assert.deepEqual(await button("#download"), { text: "Try again", disabled: false });
  });

  it("Replace it: its rejection stays under the button until the next click", async () => {
    await state(snapshot({ legacy_autostart: true }));
    await page.click("#replace");
    await called(page, "replace_legacy");
    assert.equal((await button("#replace")).disabled, true);
    await fail(page, "replace_legacy", "Could not remove the shortcut: <Access denied>");
    let v = await view(page);
    assert.equal(v.legacy.err, "Could not remove the shortcut: <Access denied>");
    assert.equal(v.legacy.replaceDisabled, false);
    await state(snapshot({ legacy_running: true }));
    await state(snapshot());
    await state(snapshot({ legacy_autostart: true }));
    assert.equal((await view(page)).legacy.err, "Could not remove the shortcut: <Access denied>");
    await page.click("#replace");
    await called(page, "replace_legacy", 2);
    v = await view(page);
    assert.deepEqual([v.legacy.err, v.legacy.replaceDisabled], [null, true]);
    await answer(page, "replace_legacy", null);
    v = await view(page);
    assert.deepEqual([v.legacy.err, v.legacy.replaceDisabled], [null, false]);
  });

  it("Turn it on: its rejection shows in the card until the next click", async () => {
    const off = { state: "off", version: null, message: null, auto: true };
    await state(snapshot({ obs: off }));
    await page.click("#obsOn");
    await called(page, "obs_turn_on");
    await fail(page, "obs_turn_on", "Close OBS first, then press Turn it on again.");
    assert.equal((await view(page)).obs.err, "Close OBS first, then press Turn it on again.");
    await state(snapshot({ obs: { ...off, state: "closed" } }));
    await state(snapshot({ obs: off }));
    assert.equal((await view(page)).obs.err, "Close OBS first, then press Turn it on again.");
    await page.click("#obsOn");
    await called(page, "obs_turn_on", 2);
    assert.equal((await view(page)).obs.err, null);
    await answer(page, "obs_turn_on", null);
    assert.equal((await view(page)).obs.err, null);
  });

  it("the OBS switch sends its new value", async () => {
    await state(snapshot({ obs: { state: "connected", version: "30", message: null, auto: true } }));
    await page.click("#obsAuto");
    assert.deepEqual((await called(page, "set_obs_auto")).map((c) => c.args), [{ on: false }]);
    await fail(page, "set_obs_auto", "nope");
    assert.equal((await view(page)).obs.auto, false, "a rejection shows nothing");
    await state(snapshot({ obs: { state: "connected", version: "30", message: null, auto: true } }));
    assert.equal((await view(page)).obs.auto, true, "the next state sets it");
  });
});

describe("settings", () => {
  it("start at login takes the returned value, or flips back on rejection", async () => {
    await answer(page, "autostart_enabled", false);
    await page.click("#autostart");
    assert.deepEqual((await called(page, "set_autostart")).map((c) => c.args), [{ on: true }]);
    await answer(page, "set_autostart", false);
    assert.equal((await view(page)).autostart, false, "the state read back wins");
    await page.click("#autostart");
    await called(page, "set_autostart", 2);
    await answer(page, "set_autostart", true);
    assert.equal((await view(page)).autostart, true);
    await page.click("#autostart");
    assert.deepEqual((await called(page, "set_autostart", 3))[2].args, { on: false });
    await fail(page, "set_autostart", "could not write the autostart entry");
    assert.equal((await view(page)).autostart, true, "flipped back");
  });

  it("no event moves the start-at-login switch", async () => {
    await answer(page, "autostart_enabled", true);
    await state(snapshot());
    await emit(page, "update", updateStatus());
    assert.equal((await view(page)).autostart, true);
  });

  it("Show log file and Check for updates only send their command", async () => {
    await page.click("#reveal");
    await called(page, "reveal_log");
    await fail(page, "reveal_log", "no file manager");
    await page.click("#updateCheck");
    assert.deepEqual((await called(page, "update_check")).map((c) => c.args), [null]);
    const v = await view(page);
    assert.deepEqual(v.check, { text: "Check for updates", disabled: false });
    assert.equal(v.update.shown, false);
  });

  it("Restart to update is disabled at once and enabled again on rejection", async () => {
    await emit(page, "update", updateStatus({ state: "ready", version: "0.2.0" }));
    await page.click("#updateGo");
    await called(page, "update_install");
    assert.equal((await view(page)).update.goDisabled, true);
    await fail(page, "update_install", "No update is downloaded.");
    assert.equal((await view(page)).update.goDisabled, false);
    await page.click("#updateGo");
    await called(page, "update_install", 2);
    await emit(page, "update", updateStatus({ state: "installing", version: "0.2.0" }));
    assert.equal((await view(page)).update.goDisabled, true, "stays disabled while installing");
  });
});
