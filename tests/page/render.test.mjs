// What the page draws from a status: a table of snapshots and update states in, the DOM out.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  answer,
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

let page; // one loaded page that the tables draw into, event after event

const session = pageSession({
  setup: async (s) => {
    page = await s.ready();
  },
});

async function draw(s) {
  await emit(page, "state", s);
  return view(page);
}

async function drawUpdate(u) {
  await emit(page, "update", u);
  return view(page);
}

const HELPER_RUNNING =
  "The old Quenlix USB helper is running, so this app is waiting. This app does the same job: replace it to stop the helper and remove it from start at login.";
const HELPER_AUTOSTART =
  "The old Quenlix USB helper still starts at login. This app does the same job: replace it to remove the old one.";
const ADB_MISSING =
  "Android phones need adb, the small Android tool that talks to the phone over the cable. It comes from Google (about 7 MB). iPhones need nothing extra.";
const WAITING_BOX = ["Phones show here once the link is running."];
const PLUG_IN = [
  "<b>Plug a phone in</b> with a data USB cable.",
  "On the phone: Quenlix Studio › Webcam for OBS › Cable · fastest.",
  "First time only: turn on USB debugging in Developer options (tap Build number 7 times to show them).",
  '<b>iPhone:</b> Quenlix Studio › Webcam for OBS › Start webcam. If it asks "Trust This Computer?", tap Trust.',
];
const APPLE_DEVICES =
  "iPhone: install <b>Apple Devices</b> from the Microsoft Store first, so Windows can talk to it.";
const USBMUXD =
  "iPhone: install <b>usbmuxd</b> first (on Debian or Ubuntu: <b>sudo apt install usbmuxd</b>), so Linux can talk to it. It starts by itself when an iPhone is plugged in.";
const LINUX_ADB_HINT = "Or install adb from your system's packages (on Debian or Ubuntu: sudo apt install adb).";

describe("before the first replies", () => {
  it("shows the document's own content, and a declined update_status changes nothing", async () => {
    const fresh = await session.open();
    await fresh.waitForFunction(() => __test.calls("update_status").length === 1, { timeout: WAIT });
    await fail(fresh, "update_status", "unknown command update_status");
    const v = await view(fresh);
    assert.equal(v.status, "Starting…");
    assert.equal(v.obs.shown, true);
    assert.equal(v.obs.pill, "pill");
    assert.equal(v.obs.pillText, "");
    assert.equal(v.obs.text, "");
    assert.deepEqual(v.rows, []);
    assert.equal(v.empty, null);
    assert.deepEqual([v.update.shown, v.legacy.shown, v.adb.shown], [false, false, false]);
    assert.equal(v.version, "");
    assert.deepEqual(v.check, { text: "Check for updates", disabled: false });
    assert.equal(v.help, false);
    assert.deepEqual(v.activity, []);
  });
});

describe("status line", () => {
  const linked = phone();
  const cases = [
    ["older helper running, even with phones", { legacy_running: true, phones: [linked] }, "The old Quenlix USB helper is running"],
    ["no adb, no usbmuxd", { adb_state: "missing", iphone_state: "missing" }, "Needs adb to talk to the phone"],
    ["no adb, usbmuxd not asked yet", { adb_state: "failed", iphone_state: "" }, "Needs adb to talk to the phone"],
    ["no adb, usbmuxd answers", { adb_state: "missing", iphone_state: "ready" }, "Waiting for a phone on the cable"],
    ["adb, no usbmuxd", { adb_state: "ready", iphone_state: "missing" }, "Waiting for a phone on the cable"],
    [
      "phones that are not linked",
      { phones: [phone({ state: "unauthorized" }), phone({ phone: 2, state: "offline" })] },
      "Waiting for a phone on the cable",
    ],
    ["one linked among others", { phones: [linked, phone({ phone: 2, state: "full" })] }, "1 phone linked"],
    ["three linked", { phones: [linked, phone({ phone: 2 }), phone({ phone: 3, kind: "iphone" })] }, "3 phones linked"],
  ];
  for (const [name, over, want] of cases) {
    it(name, async () => {
      assert.equal((await draw(snapshot(over))).status, want);
    });
  }
});

describe("banners", () => {
  it("older helper running: its text, no adb banner, the waiting box even with phones", async () => {
    const v = await draw(snapshot({ legacy_running: true, adb_state: "missing", phones: [phone()] }));
    assert.equal(v.legacy.shown, true);
    assert.equal(v.legacy.text, HELPER_RUNNING);
    assert.equal(v.adb.shown, false);
    assert.deepEqual(v.empty, WAITING_BOX);
    assert.deepEqual(v.rows, []);
  });

  it("older helper only at login; hidden but with its text when neither", async () => {
    let v = await draw(snapshot({ legacy_autostart: true }));
    assert.deepEqual([v.legacy.shown, v.legacy.text], [true, HELPER_AUTOSTART]);
    v = await draw(snapshot());
    assert.deepEqual([v.legacy.shown, v.legacy.text], [false, HELPER_AUTOSTART]);
  });

  const adbCases = [
    ["downloading", { adb_state: "downloading" }, "Downloading adb from Google…", "Downloading…", true],
    [
      "failed, with the error text unchanged",
      { adb_state: "failed", adb_error: 'Server said <b>404</b> & "no"' },
      'The download did not work: Server said <b>404</b> & "no"',
      "Try again",
      false,
    ],
    ["failed without a text", { adb_state: "failed", adb_error: null }, "The download did not work: unknown error", "Try again", false],
    ["failed with an empty text", { adb_state: "failed", adb_error: "" }, "The download did not work: unknown error", "Try again", false],
    ["missing", { adb_state: "missing" }, ADB_MISSING, "Download adb", false],
    ["a state word it does not know", { adb_state: "strange" }, ADB_MISSING, "Download adb", false],
  ];
  for (const [name, over, text, button, disabled] of adbCases) {
    it(`adb ${name}`, async () => {
      const v = await draw(snapshot(over));
      assert.equal(v.adb.shown, true);
      assert.equal(v.adb.text, text);
      assert.equal(v.adb.button, button);
      assert.equal(v.adb.disabled, disabled);
      assert.equal(v.adb.hint, "");
    });
  }

  it("on Linux the hint names the system's adb package in every state; the rest reads the same", async () => {
    for (const [name, over, text, button, disabled] of adbCases) {
      const v = await draw(snapshot({ ...over, system: "linux" }));
      assert.deepEqual([v.adb.shown, v.adb.text, v.adb.button, v.adb.disabled], [true, text, button, disabled], name);
      assert.equal(v.adb.hint, LINUX_ADB_HINT, name);
    }
    // Back on Windows wording the hint is emptied again, not left from the last drawing.
    assert.equal((await draw(snapshot({ adb_state: "missing" }))).adb.hint, "");
    assert.equal((await draw(snapshot({ adb_state: "missing", system: "macos" }))).adb.hint, "", "a word it does not know");
  });

  it("a hidden adb banner keeps its button as it was", async () => {
    await draw(snapshot({ adb_state: "downloading" }));
    const v = await draw(snapshot({ adb_state: "ready" }));
    assert.equal(v.adb.shown, false);
    assert.deepEqual([v.adb.button, v.adb.disabled], ["Downloading…", true]);
    const again = await draw(snapshot({ adb_state: "missing" }));
    assert.deepEqual([again.adb.button, again.adb.disabled], ["Download adb", false]);
  });
});

describe("empty phone list", () => {
  const cases = [
    ["no adb, usbmuxd answers", { adb_state: "missing", iphone_state: "ready" }, WAITING_BOX],
    ["adb, usbmuxd answers", { iphone_state: "ready" }, PLUG_IN],
    ["adb, no usbmuxd: the Apple Devices line last", { iphone_state: "missing" }, [...PLUG_IN, APPLE_DEVICES]],
    ["adb, usbmuxd not asked yet", { iphone_state: "" }, [...PLUG_IN, APPLE_DEVICES]],
    ["Linux, adb, no usbmuxd: the usbmuxd line last", { system: "linux", iphone_state: "missing" }, [...PLUG_IN, USBMUXD]],
    ["Linux, usbmuxd answers", { system: "linux", iphone_state: "ready" }, PLUG_IN],
    ["Linux, no adb, no usbmuxd", { system: "linux", adb_state: "missing", iphone_state: "missing" }, WAITING_BOX],
    ["a system word it does not know: the Windows line", { system: "toString", iphone_state: "missing" }, [...PLUG_IN, APPLE_DEVICES]],
  ];
  for (const [name, over, want] of cases) {
    it(name, async () => {
      const v = await draw(snapshot(over));
      assert.deepEqual(v.empty, want);
      assert.deepEqual(v.rows, []);
    });
  }
});

describe("phone rows", () => {
  const one = async (p, over = {}) => {
    const v = await draw(snapshot({ phones: [p], ...over }));
    assert.equal(v.empty, null);
    assert.equal(v.rows.length, 1);
    assert.equal(v.rows[0].cells, 3);
    return v.rows[0];
  };

  it("a linked Android phone", async () => {
    const r = await one(phone({ phone: 3, url: "http://127.0.0.1:8585/" }));
    assert.deepEqual([r.num, r.numClass], ["3", "num"]);
    assert.equal(r.name, "Pixel 8");
    assert.equal(r.meta, "USB cable · 80% · R58N12ABC");
    assert.equal(r.url, "http://127.0.0.1:8585/");
    assert.equal(r.copy, "http://127.0.0.1:8585/");
    assert.deepEqual([r.pill, r.pillText], ["pill ok", "Linked"]);
  });

  const nameCases = [
    ["number 0 and battery 0", phone({ phone: 0, battery: 0 }), { num: "–", numClass: "num none", name: "Pixel 8", meta: "USB cable · 0% · R58N12ABC" }],
    ["no battery", phone({ battery: null }), { name: "Pixel 8", meta: "USB cable · R58N12ABC" }],
    ["no model, linked", phone({ model: null }), { name: "Android phone", meta: "USB cable · 80% · R58N12ABC" }],
    [
      "an iPhone without a model",
      phone({ kind: "iphone", model: "", battery: null, serial: "00008110-001A" }),
      { name: "iPhone", meta: "USB cable · 00008110-001A" },
    ],
    [
      "no model, not linked: the serial once",
      phone({ model: null, battery: null, state: "unauthorized", url: null }),
      { name: "R58N12ABC", meta: "USB cable" },
    ],
    ["no serial", phone({ serial: "", battery: null }), { name: "Pixel 8", meta: "USB cable" }],
  ];
  for (const [name, p, want] of nameCases) {
    it(name, async () => {
      const r = await one(p);
      for (const [key, value] of Object.entries(want)) assert.equal(r[key], value, key);
    });
  }

  it("no URL line without a URL, a message line with one", async () => {
    for (const url of [null, ""]) {
      const r = await one(phone({ url, state: "error", message: "Port 8565 is in use by another program." }));
      assert.equal(r.url, null);
      assert.equal(r.copy, null);
      assert.deepEqual(r.msgs, ["Port 8565 is in use by another program."]);
    }
    assert.deepEqual((await one(phone({ message: "" }))).msgs, []);
  });

  it("markup from the phone shows as text", async () => {
    const url = 'http://127.0.0.1:8565/?a="b"&c=<d>\'';
    const r = await one(
      phone({ model: "<b>x</b>", serial: "<i>s</i>", url, message: "<img src=x>", obs: { state: "error", message: "<u>no</u>" } }),
      { obs: { state: "connected", version: "30.2.3", message: null, auto: false } },
    );
    assert.equal(r.name, "<b>x</b>");
    assert.equal(r.nameHtml, "&lt;b&gt;x&lt;/b&gt;");
    assert.equal(r.meta, "USB cable · 80% · <i>s</i>");
    assert.equal(r.url, url);
    assert.equal(r.copy, url);
    assert.deepEqual(r.msgs, ["<img src=x>", "<u>no</u>"]);
  });

  const pills = [
    ["linked", "pill ok", "Linked"],
    ["unauthorized", "pill wait", "Allow on phone"],
    ["offline", "pill wait", "Connecting"],
    ["nopermissions", "pill bad", "No access"],
    ["full", "pill bad", "No free link"],
    ["error", "pill bad", "Port busy"],
    ["other", "pill wait", "Not ready"],
    ["sideload", "pill wait", "Not ready"],
    ["constructor", "pill wait", "Not ready"],
  ];
  it("the pill of every phone state, and of one it does not know", async () => {
    const phones = pills.map(([state], i) => phone({ phone: i + 1, state }));
    const v = await draw(snapshot({ phones }));
    assert.deepEqual(
      v.rows.map((r) => [r.pill, r.pillText]),
      pills.map(([, cls, text]) => [cls, text]),
    );
  });

  const connected = (auto) => ({ obs: { state: "connected", version: "30.2.3", message: null, auto } });
  const obsCases = [
    ["adding by itself", phone(), connected(true), { inobs: "Adding to OBS…", buttons: [] }],
    ["waiting for a press", phone({ phone: 2 }), connected(false), { inobs: null, buttons: [{ text: "Add to OBS", cls: "add", add: "2" }] }],
    [
      "in OBS",
      phone({ phone: 4, obs: { state: "in_obs", message: null } }),
      connected(true),
      { inobs: "In OBSscene Quenlix Phone 4Check again", inobsPill: "pill ok", buttons: [{ text: "Check again", cls: "link", add: "4" }] },
    ],
    [
      "refused by OBS",
      phone({ phone: 5, obs: { state: "error", message: "OBS said no (601): Scene exists" } }),
      connected(true),
      { inobs: null, msgs: ["OBS said no (601): Scene exists"], buttons: [{ text: "Try again", cls: "add", add: "5" }] },
    ],
    ["a phone that is not linked", phone({ state: "offline", url: null, obs: { state: "in_obs", message: null } }), connected(false), { inobs: null, buttons: [] }],
    ["OBS not connected", phone(), { obs: { state: "closed", version: null, message: null, auto: false } }, { inobs: null, buttons: [] }],
    ["no OBS status", phone(), { obs: null }, { inobs: null, buttons: [] }],
  ];
  for (const [name, p, over, want] of obsCases) {
    it(`OBS part: ${name}`, async () => {
      const r = await one(p, over);
      // The Copy button belongs to the URL line, not to the OBS part.
      r.buttons = r.buttons.filter((b) => b.cls !== "copy");
      for (const [key, value] of Object.entries(want)) assert.deepEqual(r[key], value, key);
    });
  }

  it("a long name does not push the pill out of the row", async () => {
    const r = await one(phone({ model: "Extraordinarily Long Phone Model Name Pro Max Ultra 5G Edition" }));
    assert.equal(r.pillText, "Linked");
  });
});

describe("OBS card", () => {
  const obs = (state, extra = {}, system = "windows") =>
    snapshot({ system, obs: { state, version: null, message: null, auto: false, ...extra } });
  const NO_PLUGIN = "Open OBS once (version 30 or newer) so it sets itself up, then come back here.";
  const OFF_OPEN =
    "In OBS, choose Tools › WebSocket Server Settings, tick Enable WebSocket server and press OK. Nothing to copy: this app reads the password itself.";
  const cases = [
    [
      "connected, adding by itself",
      obs("connected", { version: "30.2.3", auto: true }),
      ["pill ok", "OBS 30.2.3", "Each phone on the cable gets its own scene, Quenlix Phone N, with its camera and sound.", false, true, true],
    ],
    ["connected without a version", obs("connected"), ["pill ok", "Connected", "Press Add to OBS on a phone to give it its own scene.", false, true, false]],
    ["connected with an empty version", obs("connected", { version: "" }), ["pill ok", "Connected", "Press Add to OBS on a phone to give it its own scene.", false, true, false]],
    ["closed", obs("closed", { auto: true }), ["pill off", "Not open", "Open OBS. Phones go into it as soon as it is open.", false, false, true]],
    ["off while OBS runs", obs("off_open"), ["pill wait", "Connection off", OFF_OPEN, false, false, false]],
    [
      "off",
      obs("off"),
      ["pill wait", "Connection off", "OBS's connection (WebSocket server) is off. Turn it on here; it works from the next time OBS opens.", true, false, false],
    ],
    ["no plugin", obs("noplugin"), ["pill wait", "Open OBS once", NO_PLUGIN, false, false, false]],
    ["no plugin, on Linux", obs("noplugin", {}, "linux"), ["pill wait", "Open OBS once", NO_PLUGIN, false, false, false]],
    ["not installed", obs("notfound"), ["pill off", "Not installed", "OBS is not on this computer. Get it free from obsproject.com.", false, false, false]],
    [
      "password refused",
      obs("badpassword"),
      ["pill bad", "Password refused", "OBS refused the password in its own settings. In OBS, open Tools › WebSocket Server Settings and press OK once.", false, false, false],
    ],
    ["error with markup", obs("error", { message: "<b>Hello</b> failed & stopped" }), ["pill bad", "Problem", "<b>Hello</b> failed & stopped", false, false, false]],
    ["error without a message", obs("error"), ["pill bad", "Problem", "Something went wrong talking to OBS.", false, false, false]],
    ["a state word it does not know", obs("rebooting", { message: "ignored" }), ["pill bad", "Problem", "", false, false, false]],
    ["toString as a state word", obs("toString", { version: "1" }), ["pill bad", "Problem", "", false, false, false]],
  ];
  for (const [name, s, [pill, pillText, text, on, autoRow, auto]] of cases) {
    it(name, async () => {
      const v = await draw(s);
      assert.equal(v.obs.shown, true);
      assert.deepEqual([v.obs.pill, v.obs.pillText, v.obs.text], [pill, pillText, text]);
      assert.deepEqual([v.obs.on, v.obs.autoRow, v.obs.auto], [on, autoRow, auto]);
    });
  }

  it("bold words in the card text are markup", async () => {
    const v = await draw(obs("connected", { auto: true }));
    assert.match(v.obs.html, /<b>Quenlix Phone N<\/b>/);
  });

  it("hidden without a status, and nothing else changes", async () => {
    const before = await draw(obs("off"));
    const v = await draw(snapshot({ obs: null }));
    assert.equal(v.obs.shown, false);
    assert.deepEqual({ ...v.obs, shown: true }, before.obs);
  });
});

describe("by-hand help", () => {
  it("opens once by itself when a phone is linked and OBS is not connected", async () => {
    const fresh = await session.ready();
    const state = (s) => emit(fresh, "state", s).then(() => view(fresh));
    assert.equal((await state(snapshot({ phones: [phone()] }))).help, false, "OBS connected");
    assert.equal((await state(snapshot({ phones: [phone({ state: "offline" })], obs: null }))).help, false, "nothing linked");
    assert.equal((await state(snapshot({ phones: [phone()], obs: null }))).help, true);
    await fresh.evaluate(() => {
      document.getElementById("obsHelp").open = false;
    });
    const closedState = { state: "closed", version: null, message: null, auto: true };
    assert.equal((await state(snapshot({ phones: [phone()], obs: closedState }))).help, false, "the user closed it");
  });
});

describe("activity and fixed texts", () => {
  it("lines in order, escaped; none gives one line", async () => {
    let v = await draw(snapshot({ activity: ["12:00:02 Linked <b>Pixel</b> & co", "12:00:01 Started"] }));
    assert.deepEqual(v.activity, ["12:00:02 Linked &lt;b&gt;Pixel&lt;/b&gt; &amp; co", "12:00:01 Started"]);
    v = await draw(snapshot({ activity: [] }));
    assert.deepEqual(v.activity, ["Nothing yet."]);
    for (const system of ["windows", "linux"]) {
      v = await draw(snapshot({ system }));
      assert.equal(v.tray, "tray", system);
      assert.equal(v.foot, "Closing this window keeps the link running in the tray.", system);
    }
  });
});

describe("update banner", () => {
  const cases = [
    ["idle", {}, { shown: false, text: "", go: false }, ["Check for updates", false]],
    ["checking", { state: "checking" }, { shown: false, go: false }, ["Checking…", true]],
    ["latest", { state: "latest" }, { shown: false, go: false }, ["Up to date · check again", false]],
    ["downloading at 40 %", { state: "downloading", version: "0.2.0", percent: 40 }, { shown: true, text: "Downloading version 0.2.0… 40%", go: false }, ["Check for updates", true]],
    ["downloading at 0 %", { state: "downloading", version: "0.2.0", percent: 0 }, { shown: true, text: "Downloading version 0.2.0… 0%" }, ["Check for updates", true]],
    ["downloading, no percent yet", { state: "downloading", version: "0.2.0" }, { shown: true, text: "Downloading version 0.2.0…" }, ["Check for updates", true]],
    [
      "ready",
      { state: "ready", version: "0.2.0" },
      {
        shown: true,
        html: "<b>Version 0.2.0 is ready.</b> Restarting takes a few seconds; phones come back by themselves.",
        go: true,
      },
      ["Check for updates", false],
    ],
    ["installing", { state: "installing", version: "0.2.0" }, { shown: true, text: "Installing…", go: false }, ["Check for updates", true]],
    ["error with markup", { state: "error", error: "<b>bad</b> signature" }, { shown: true, text: "The update did not work: <b>bad</b> signature" }, ["Check for updates", false]],
    ["error without a text", { state: "error" }, { shown: true, text: "The update did not work: no connection" }, ["Check for updates", false]],
    ["a state word it does not know", { state: "paused", version: "9" }, { shown: false, text: "", go: false }, ["Check for updates", false]],
    ["version with markup", { state: "ready", version: "<i>2</i>" }, { text: "Version <i>2</i> is ready. Restarting takes a few seconds; phones come back by themselves." }, ["Check for updates", false]],
  ];
  for (const [name, over, want, [checkText, checkDisabled]] of cases) {
    it(name, async () => {
      const v = await drawUpdate(updateStatus(over));
      assert.equal(v.version, "Version 0.1.1");
      for (const [key, value] of Object.entries(want)) assert.equal(v.update[key], value, key);
      assert.deepEqual(v.check, { text: checkText, disabled: checkDisabled });
    });
  }
});

describe("load", () => {
  it("subscribes before each request, in order", async () => {
    const fresh = await session.ready();
    const log = await fresh.evaluate(() => __test.log.map((e) => e.kind + " " + e.name));
    assert.deepEqual(log, [
      "listen update",
      "listened update",
      "invoke update_status",
      "listen state",
      "listened state",
      "invoke snapshot",
      "invoke autostart_enabled",
    ]);
    const args = (await calls(fresh)).map((c) => c.args);
    assert.deepEqual(args, [null, null, null]);
  });

  it("draws the load-time replies", async () => {
    const fresh = await session.open();
    await fresh.waitForFunction(() => __test.calls("autostart_enabled").length === 1, { timeout: WAIT });
    await answer(fresh, "update_status", updateStatus({ state: "latest" }));
    await answer(fresh, "snapshot", snapshot({ phones: [phone()] }));
    await answer(fresh, "autostart_enabled", true);
    const v = await view(fresh);
    assert.equal(v.version, "Version 0.1.1");
    assert.equal(v.check.text, "Up to date · check again");
    assert.equal(v.status, "1 phone linked");
    assert.equal(v.autostart, true);
  });

  it("an older snapshot reply does not overwrite a state event; the update reply has no such guard", async () => {
    const fresh = await session.open();
    await fresh.waitForFunction(() => __test.calls("autostart_enabled").length === 1, { timeout: WAIT });
    await emit(fresh, "state", snapshot({ phones: [phone(), phone({ phone: 2 })] }));
    await answer(fresh, "snapshot", snapshot({ phones: [] }));
    await emit(fresh, "update", updateStatus({ state: "latest" }));
    await answer(fresh, "update_status", updateStatus({ state: "idle" }));
    const v = await view(fresh);
    assert.equal(v.status, "2 phones linked");
    assert.equal(v.check.text, "Check for updates");
  });

  it("rejected load-time calls leave the document as it is", async () => {
    const fresh = await session.open();
    await fresh.waitForFunction(() => __test.calls("autostart_enabled").length === 1, { timeout: WAIT });
    await fail(fresh, "update_status", "unknown command update_status");
    await fail(fresh, "snapshot", "state is not managed");
    await fail(fresh, "autostart_enabled", "no session bus");
    const v = await view(fresh);
    assert.equal(v.status, "Starting…");
    assert.equal(v.version, "");
    assert.equal(v.autostart, false);
    // The first event still draws.
    await emit(fresh, "state", snapshot());
    assert.equal((await view(fresh)).status, "Waiting for a phone on the cable");
  });
});
