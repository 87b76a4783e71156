// Serves the page with the application's content security policy, opens it in headless Chromium
// with a stand-in for the shell's script interface, and reads back what the page shows.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { readFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";
import puppeteer from "puppeteer-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI = path.resolve(here, "../../ui");
const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
// Generous: the suite runs with many other tests on a loaded machine.
export const WAIT = 30_000;

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
};

// The script's hash as the build takes it: over the text with CR LF turned into LF.
export async function scriptHash() {
  const text = (await readFile(path.join(UI, "app.js"))).toString("binary").replace(/\r\n/g, "\n");
  return "'sha256-" + createHash("sha256").update(Buffer.from(text, "binary")).digest("base64") + "'";
}

// The built-in policy, with the script hash added to script-src for HTML pages.
export async function policy() {
  return (
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; script-src 'self' " +
    (await scriptHash())
  );
}

export async function startServer() {
  const csp = await policy();
  const server = http.createServer(async (req, res) => {
    const name = new URL(req.url, "http://x").pathname.replace(/^\/$/, "/index.html");
    if (name === "/favicon.ico") {
      // The browser asks by itself; the application's window does not.
      res.writeHead(204);
      res.end();
      return;
    }
    const type = TYPES[path.extname(name)];
    let body;
    try {
      if (!type || name.includes("..")) throw new Error("not served");
      body = await readFile(path.join(UI, name));
    } catch {
      res.writeHead(404, { "Content-Security-Policy": csp });
      res.end();
      return;
    }
    res.writeHead(200, { "Content-Type": type, "Content-Security-Policy": csp, "Cache-Control": "no-store" });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/index.html`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export async function launchBrowser() {
  const args = ["--disable-gpu", "--disable-dev-shm-usage", "--no-first-run", "--hide-scrollbars"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  return puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    args,
    timeout: WAIT * 2,
    protocolTimeout: WAIT * 4,
  });
}

// Runs in the page before its own script. Records every invoke and listen; a command in `auto`
// is answered at once ({ok: value} or {reject: text}), every other call waits for the test.
function standIn(auto) {
  const log = [];
  const pending = [];
  const listeners = {};
  const violations = [];
  document.addEventListener("securitypolicyviolation", (e) => {
    violations.push(e.violatedDirective + " " + e.blockedURI);
  });
  const copy = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));
  window.__QUENLIX__ = {
    invoke(name, args) {
      log.push({ kind: "invoke", name, args: copy(args) });
      return new Promise((resolve, reject) => {
        const reply = auto[name];
        if (!reply) pending.push({ name, resolve, reject });
        else if ("ok" in reply) resolve(copy(reply.ok));
        else reject(reply.reject);
      });
    },
    listen(event, callback) {
      log.push({ kind: "listen", name: event });
      // Resolve later, as a real subscription does, so the page has to wait for it.
      return new Promise((resolve) => {
        setTimeout(() => {
          (listeners[event] ||= []).push(callback);
          log.push({ kind: "listened", name: event });
          resolve(() => {
            listeners[event] = listeners[event].filter((cb) => cb !== callback);
          });
        }, 20);
      });
    },
  };
  const take = (name) => {
    const i = pending.findIndex((p) => p.name === name);
    if (i < 0) throw new Error("no call waits: " + name);
    return pending.splice(i, 1)[0];
  };
  window.__test = {
    log,
    violations,
    calls: (name) => log.filter((e) => e.kind === "invoke" && (!name || e.name === name)),
    waiting: (name) => pending.filter((p) => p.name === name).length,
    answer: (name, value) => take(name).resolve(copy(value)),
    fail: (name, text) => take(name).reject(text),
    emit(event, payload) {
      for (const cb of listeners[event] || []) cb({ event, payload: copy(payload) });
    },
    subscribed: (event) => (listeners[event] || []).length > 0,
  };
}

// Unless a test answers it, update_status is declined, as by a shell without an updater.
export const NO_UPDATER = { update_status: { reject: "unknown command update_status" } };

export async function openPage(browser, server, { auto = {}, scheme = "light", width = 460, height = 640 } = {}) {
  const page = await browser.newPage();
  page.setDefaultTimeout(WAIT);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => {
    if (m.type() === "error") errors.push(m.text());
  });
  page.errors = errors;
  await page.setViewport({ width, height });
  await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: scheme }]);
  await page.evaluateOnNewDocument(standIn, auto);
  await page.goto(server.url, { waitUntil: "load", timeout: WAIT });
  return page;
}

// Waits until the page has subscribed to both events and made its load-time calls.
export async function loaded(page) {
  await page.waitForFunction(
    () => __test.subscribed("state") && __test.subscribed("update") && __test.calls("autostart_enabled").length > 0,
    { timeout: WAIT },
  );
}

// A page after load, with no load-time reply given except the ones in `auto`.
export async function readyPage(browser, server, options = {}) {
  const page = await openPage(browser, server, { auto: { ...NO_UPDATER, ...(options.auto || {}) }, ...options });
  await loaded(page);
  return page;
}

// One page server and one browser for a test file, started before the file's tests; `setup`
// runs in the same hook, so it always finds them started.
// After the tests every page opened through the session is checked (`check` first, then:
// nothing refused by the policy, no script error); then both are closed.
export function pageSession({ setup, check } = {}) {
  let browser;
  let server;
  const opened = [];
  const session = {
    open: async (options) => kept(await openPage(browser, server, options)),
    ready: async (options) => kept(await readyPage(browser, server, options)),
  };
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
    if (setup) await setup(session);
  });
  after(async () => {
    try {
      for (const p of opened) {
        if (check) await check(p);
        assert.deepEqual(await p.evaluate(() => __test.violations), [], "the policy refused something");
        assert.deepEqual(p.errors, [], "the page reported errors");
      }
    } finally {
      await browser?.close();
      await server?.close();
    }
  });
  function kept(page) {
    opened.push(page);
    return page;
  }
  return session;
}

export const emit = (page, event, payload) => page.evaluate((e, p) => __test.emit(e, p), event, payload);
export const answer = (page, name, value) => page.evaluate((n, v) => __test.answer(n, v), name, value);
export const fail = (page, name, text) => page.evaluate((n, t) => __test.fail(n, t), name, text);
export const calls = (page, name) => page.evaluate((n) => __test.calls(n), name);

// Waits until `name` has been invoked `count` times in all.
export async function called(page, name, count = 1) {
  await page.waitForFunction((n, c) => __test.calls(n).length >= c, { timeout: WAIT }, name, count);
  return calls(page, name);
}

export function snapshot(over = {}) {
  return {
    adb_state: "ready",
    adb_path: "/usr/bin/adb",
    adb_error: null,
    iphone_state: "ready",
    legacy_running: false,
    legacy_autostart: false,
    phones: [],
    activity: [],
    log_file: "/home/u/.local/share/Quenlix/quenlix-desktop.log",
    system: "windows",
    obs: { state: "connected", version: "30.2.3", message: null, auto: true },
    ...over,
  };
}

export function phone(over = {}) {
  return {
    serial: "R58N12ABC",
    phone: 1,
    model: "Pixel 8",
    kind: "android",
    battery: 80,
    url: "http://127.0.0.1:8565/",
    state: "linked",
    message: null,
    obs: null,
    ...over,
  };
}

export function updateStatus(over = {}) {
  return { state: "idle", current: "0.1.1", version: null, percent: null, error: null, ...over };
}

// Everything the page shows, in plain values.
export function view(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const text = (el) => (el ? el.textContent : null);
    const shown = (el) => !el.hidden;
    const rows = [...$("phones").querySelectorAll(".phone")].map((row) => {
      const [num, body, pill] = row.children;
      const inobs = body.querySelector(".inobs");
      return {
        cells: row.children.length,
        num: text(num),
        numClass: num.className,
        name: text(body.querySelector(".name")),
        nameHtml: body.querySelector(".name").innerHTML,
        meta: text(body.querySelector(".meta")),
        url: text(body.querySelector(".url code")),
        copy: body.querySelector(".copy") ? body.querySelector(".copy").dataset.copy : null,
        msgs: [...body.querySelectorAll(".msg")].map(text),
        inobs: text(inobs),
        inobsPill: inobs && inobs.querySelector(".pill") ? inobs.querySelector(".pill").className : null,
        buttons: [...body.querySelectorAll("button")].map((b) => ({
          text: b.textContent,
          cls: b.className,
          add: b.dataset.add === undefined ? null : b.dataset.add,
        })),
        pill: pill.className,
        pillText: text(pill),
      };
    });
    const empty = $("phones").querySelector(".empty");
    return {
      status: text($("status")),
      update: {
        shown: shown($("update")),
        text: text($("updateText")),
        html: $("updateText").innerHTML,
        go: shown($("updateGo")),
        goDisabled: $("updateGo").disabled,
      },
      legacy: {
        shown: shown($("legacy")),
        text: text($("legacyText")),
        err: shown($("legacyErr")) ? text($("legacyErr")) : null,
        replaceDisabled: $("replace").disabled,
      },
      adb: {
        shown: shown($("adb")),
        text: text($("adbText")),
        button: text($("download")),
        disabled: $("download").disabled,
        hint: text($("adbHint")),
      },
      obs: {
        shown: shown($("obs")),
        pill: $("obsPill").className,
        pillText: text($("obsPill")),
        text: text($("obsText")),
        html: $("obsText").innerHTML,
        on: shown($("obsOn")),
        err: shown($("obsErr")) ? text($("obsErr")) : null,
        autoRow: shown($("obsAutoRow")),
        auto: $("obsAuto").checked,
      },
      empty: empty ? [...empty.querySelectorAll("p")].map((p) => p.innerHTML) : null,
      rows,
      help: $("obsHelp").open,
      activity: [...$("activity").children].map((li) => li.innerHTML),
      version: text($("version")),
      check: { text: text($("updateCheck")), disabled: $("updateCheck").disabled },
      autostart: $("autostart").checked,
      tray: text($("trayWord")),
      foot: text($("foot")),
    };
  });
}
