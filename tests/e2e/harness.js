'use strict';
// Runs the real application under a private X server, with its own home folder and session bus,
// and reaches its page through the web view's remote-debugging port. Every process started here
// is ended by its pid in stop(); every wait is a bounded poll.

const { spawn, execFile } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const puppeteer = require('puppeteer-core');

const APP = process.env.QUENLIX_APP ||
  path.resolve(__dirname, '../../build/default/src/app/quenlix-desktop');
const TITLE = 'Quenlix for OBS';

// The stand-in adb's answers for one Android phone on the cable, linked as phone 1.
const PHONE_SERIAL = 'R58M31ABCDE';
const PHONE_SCENARIO = [
  '> start-server', 'exit 0',
  '> devices', `out List of devices attached\\n${PHONE_SERIAL}\\tdevice\\n\\n`,
  // No forward at first; both listed once made.
  `> -s ${PHONE_SERIAL} forward --list`, 'out ',
  `> -s ${PHONE_SERIAL} forward --list`,
  `out ${PHONE_SERIAL} tcp:8555 tcp:8555\\n${PHONE_SERIAL} tcp:8554 tcp:8554\\n`,
  `> -s ${PHONE_SERIAL} forward * *`, 'exit 0',
  `> -s ${PHONE_SERIAL} shell getprop ro.product.model`, 'out Pixel 7\\n',
  `> -s ${PHONE_SERIAL} shell dumpsys battery`,
  'out Current Battery Service state:\\n  level: 77\\n  scale: 100\\n',
  `> -s ${PHONE_SERIAL} shell am broadcast -f 32 -a com.quenlix.studio.OBS_LINK -n com.quenlix.app/com.quenlix.studio.ObsLinkReceiver --es link http://127.0.0.1:8555/ --ei phone 1 --es os windows`,
  'out Broadcast completed: result=0\\n',
  '',
].join('\n');

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls `probe` until it returns a truthy value; throws with `what` after `timeoutMs`.
async function waitFor(what, probe, timeoutMs = 45000, intervalMs = 200) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}` +
        (last ? ` (last error: ${last.message})` : ''));
    }
    await sleep(intervalMs);
  }
}

function run(cmd, args, env, timeoutMs = 20000) {
  return new Promise((resolve, reject) => {
    execFile(cmd, args, { env, timeout: timeoutMs }, (err, stdout, stderr) => {
      if (err) {
        err.message += ` (${cmd} ${args.join(' ')}: ${stderr})`;
        reject(err);
      } else {
        resolve(stdout);
      }
    });
  });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A started child with its exit awaited once.
class Child {
  constructor(name, proc) {
    this.name = name;
    this.proc = proc;
    this.pid = proc.pid;
    this.output = '';
    this.exited = new Promise((resolve) => {
      proc.once('exit', (code, signal) => resolve({ code, signal }));
    });
    this.done = false;
    this.exited.then(() => { this.done = true; });
    for (const stream of [proc.stdout, proc.stderr]) {
      if (stream) stream.on('data', (d) => { this.output = (this.output + d).slice(-20000); });
    }
  }

  // Waits for the exit, at most `timeoutMs`; null when it has not exited by then.
  async waitExit(timeoutMs) {
    let timer;
    const timeout = new Promise((resolve) => { timer = setTimeout(() => resolve(null), timeoutMs); });
    const result = await Promise.race([this.exited, timeout]);
    clearTimeout(timer);
    return result;
  }

  async stop() {
    if (this.done) return;
    try { process.kill(this.pid, 'SIGTERM'); } catch { return; }
    if (await this.waitExit(10000)) return;
    try { process.kill(this.pid, 'SIGKILL'); } catch { return; }
    await this.waitExit(10000);
  }
}

// The StatusNotifierItem host (tests/support/sni_host.py) as a child, playing the panel on the
// session's own bus: its event lines are kept in order, each command waits for its one answer.
class SniHost {
  constructor(child) {
    this.child = child;
    this.events = [];
    this.answers = [];
    let text = '';
    child.proc.stdout.on('data', (d) => {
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

  // The titles the tooltip of the process `pid`'s items has had, oldest first.
  tooltips(pid) {
    return this.events.filter((e) => e.event === 'tooltip' && e.pid === pid).map((e) => e.title);
  }

  // Waits until the tooltip of the process `pid`'s item has been `title`; a timeout names the
  // titles seen by then.
  async waitTooltip(pid, title, timeoutMs = 90000) {
    try {
      await waitFor(`the tray tooltip "${title}"`, () => {
        if (this.child.done) throw new Error(`the host ended: ${this.child.output}`);
        return this.tooltips(pid).includes(title);
      }, timeoutMs, 200);
    } catch (e) {
      throw new Error(`${e.message}; the tooltips were ${JSON.stringify(this.tooltips(pid))}`);
    }
  }

  async send(command) {
    this.child.proc.stdin.write(`${command}\n`);
    const answer = await waitFor(`the host's answer to "${command}"`, () => {
      if (this.child.done) throw new Error(`the host ended: ${this.child.output}`);
      return this.answers.shift();
    }, 60000, 50);
    if (!answer.ok) throw new Error(`the host's answer to "${command}": ${answer.error}`);
    return answer;
  }
}

// Stands where the application's HTTPS requests go (an HTTP proxy on loopback): it records
// each request's first line and refuses it, so no test reaches outside this machine.
async function startProxy() {
  const requests = [];
  const server = net.createServer((socket) => {
    let head = '';
    socket.on('data', (d) => {
      head += d;
      const end = head.indexOf('\r\n');
      if (end < 0) return;
      requests.push(head.slice(0, end));
      socket.end('HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n');
    });
    socket.on('error', () => {});
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return { port: server.address().port, requests, close: () => server.close() };
}

class Session {
  constructor() {
    this.children = [];
    this.proxy = null;
    this.home = fs.mkdtempSync(path.join(os.tmpdir(), 'quenlix-e2e-'));
    this.env = null;
    this.browsers = [];
  }

  // The private X server (it picks a free display itself) and session bus.
  async start() {
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'],
      { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
    const x = this.track('Xvfb', xvfb);
    const display = await new Promise((resolve, reject) => {
      let text = '';
      const timer = setTimeout(() => reject(new Error('Xvfb gave no display number in 45 s')), 45000);
      xvfb.stdio[3].on('data', (d) => {
        text += d;
        if (text.includes('\n')) { clearTimeout(timer); resolve(text.trim()); }
      });
      x.exited.then(() => { clearTimeout(timer); reject(new Error(`Xvfb ended: ${x.output}`)); });
    });
    xvfb.stdio[3].destroy();

    const dirs = {};
    for (const d of ['data', 'config', 'cache', 'runtime', 'tmp']) {
      dirs[d] = path.join(this.home, d);
      fs.mkdirSync(dirs[d], { mode: 0o700 });
    }
    this.dataDir = path.join(dirs.data, 'Quenlix');
    this.autostartDir = path.join(dirs.config, 'autostart');
    const env = { ...process.env };
    for (const k of Object.keys(env)) {
      if (k.startsWith('QTWEBENGINE_') || k.startsWith('QT_') || k.startsWith('XDG_') ||
          k === 'DBUS_SESSION_BUS_ADDRESS' || k === 'WAYLAND_DISPLAY') delete env[k];
    }
    Object.assign(env, {
      DISPLAY: `:${display}`,
      HOME: this.home,
      XDG_DATA_HOME: dirs.data,
      XDG_CONFIG_HOME: dirs.config,
      XDG_CACHE_HOME: dirs.cache,
      XDG_RUNTIME_DIR: dirs.runtime,
      TMPDIR: dirs.tmp,
      QT_QPA_PLATFORM: 'xcb',
    });
    // The application looks for adb on PATH: give it the stand-in with no phone attached,
    // so no real adb server is started (and left running) by a test.
    if (process.env.QUENLIX_FAKE_ADB) {
      const bin = path.join(this.home, 'bin');
      fs.mkdirSync(bin);
      // Absolute, or the link would point nowhere and the real adb on PATH would answer.
      fs.symlinkSync(path.resolve(process.env.QUENLIX_FAKE_ADB), path.join(bin, 'adb'));
      const scenario = path.join(this.home, 'adb-scenario');
      fs.writeFileSync(scenario, '> start-server\nexit 0\n> devices\nout List of devices attached\\n\\n\n');
      Object.assign(env, {
        PATH: `${bin}:${env.PATH}`,
        FAKE_ADB_SCENARIO: scenario,
        FAKE_ADB_RECORD: path.join(this.home, 'adb-calls'),
      });
    }
    // The update check and any download go to the stand-in proxy.
    for (const k of Object.keys(env)) {
      if (/^(https?|all|no)_proxy$/i.test(k)) delete env[k];
    }
    this.proxy = await startProxy();
    env.https_proxy = `http://127.0.0.1:${this.proxy.port}`;
    env.HTTPS_PROXY = env.https_proxy;
    this.env = env;

    await waitFor('the X server', () => run('xdpyinfo', [], env).then(() => true));

    const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'],
      { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.track('dbus-daemon', bus);
    env.DBUS_SESSION_BUS_ADDRESS = await new Promise((resolve, reject) => {
      let text = '';
      const timer = setTimeout(() => reject(new Error('dbus-daemon gave no address in 45 s')), 45000);
      bus.stdout.on('data', (d) => {
        text += d;
        if (text.includes('\n')) { clearTimeout(timer); resolve(text.split('\n')[0].trim()); }
      });
    });
    return this;
  }

  track(name, proc) {
    const child = new Child(name, proc);
    this.children.push(child);
    return child;
  }

  // Starts the tray host and waits until it owns the tray selection. The first start is retried
  // once: on a loaded machine the panel can take long to come up, or die while doing so.
  async startTrayHost() {
    for (let attempt = 1; ; attempt++) {
      // At the bottom right, away from the main window, which opens at the top left when no
      // window manager places it.
      const proc = spawn('trayer', ['--edge', 'bottom', '--align', 'right', '--SetDockType', 'false',
        '--SetPartialStrut', 'false', '--expand', 'true', '--widthtype', 'request',
        '--height', '32', '--transparent', 'false'],
      { env: this.env, stdio: ['ignore', 'pipe', 'pipe'] });
      const trayer = this.track('trayer', proc);
      try {
        await waitFor('the tray host (trayer) to own _NET_SYSTEM_TRAY_S0', async () => {
          if (trayer.done) throw new Error(`trayer ended: ${trayer.output}`);
          const owner = await this.x11('owner', '_NET_SYSTEM_TRAY_S0');
          return Number(owner.trim()) !== 0;
        }, 60000, 250);
        this.trayer = trayer;
        return trayer;
      } catch (e) {
        await trayer.stop();
        if (attempt >= 2) throw e;
      }
    }
  }

  // Starts the StatusNotifierItem host and waits until it owns the watcher's name. Qt looks for
  // a host once, when the icon is made: start it before the application.
  async startSniHost() {
    const proc = spawn(path.join(__dirname, '..', 'support', 'sni_host.py'), [],
      { env: this.env, stdio: ['pipe', 'pipe', 'pipe'] });
    const host = new SniHost(this.track('StatusNotifierItem host', proc));
    await host.event('ready', 30000);
    return host;
  }

  // Starts the application; `debug` exposes its page on a free loopback port.
  async launch(args = [], { debug = true } = {}) {
    const env = { ...this.env };
    let port = null;
    if (debug) {
      port = await freePort();
      env.QTWEBENGINE_REMOTE_DEBUGGING = `127.0.0.1:${port}`;
    }
    const proc = spawn(APP, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const app = this.track('app', proc);
    app.port = port;
    return app;
  }

  // The page of a running application, once its script interface is there.
  async page(app, timeoutMs = 90000) {
    const browser = await waitFor('the page\'s remote-debugging port', async () => {
      if (app.done) throw new Error(`the application ended: ${app.output}`);
      return puppeteer.connect({ browserURL: `http://127.0.0.1:${app.port}`, defaultViewport: null });
    }, timeoutMs, 500);
    this.browsers.push(browser);
    const page = await waitFor('the application\'s page', async () => {
      const pages = await browser.pages();
      return pages.find((p) => p.url().includes('index.html') || p.url().endsWith('/'));
    }, timeoutMs, 250);
    await waitFor('the script interface', () => page.evaluate(() => !!window.__QUENLIX__), timeoutMs);
    return page;
  }

  async x11(...args) {
    return (await run('python3', [path.join(__dirname, 'x11.py'), ...args], this.env)).trim();
  }

  async xprop(id, property) {
    return run('xprop', ['-id', String(id), property], this.env);
  }

  async xdotool(...args) {
    return (await run('xdotool', args, this.env)).trim();
  }

  // Mapped (viewable) windows of a process, with their names and geometry.
  async windows(app) {
    let ids;
    try {
      ids = (await this.xdotool('search', '--all', '--onlyvisible', '--pid', String(app.pid)))
        .split('\n').filter(Boolean);
    } catch {
      return [];  // xdotool exits 1 when nothing matches
    }
    const out = [];
    for (const id of ids) {
      try {
        out.push(await this.info(id));
      } catch {
        // the window went away meanwhile
      }
    }
    return out;
  }

  async info(id) {
    const text = await run('xwininfo', ['-id', String(id), '-stats', '-tree'], this.env);
    const num = (re) => Number((text.match(re) || [])[1]);
    const hex = (re) => Number.parseInt((text.match(re) || [])[1], 16);
    return {
      id: String(id),
      name: (text.match(/xwininfo: Window id: \S+ "(.*)"/) || [])[1] || '',
      x: num(/Absolute upper-left X:\s+(-?\d+)/),
      y: num(/Absolute upper-left Y:\s+(-?\d+)/),
      width: num(/Width:\s+(\d+)/),
      height: num(/Height:\s+(\d+)/),
      viewable: /Map State: IsViewable/.test(text),
      overrideRedirect: /Override Redirect State: yes/.test(text),
      embedded: hex(/Parent window id: 0x([0-9a-f]+)/) !== hex(/Root window id: 0x([0-9a-f]+)/),
    };
  }

  // The application's shown main window (by its title), or undefined.
  async shownMain(app) {
    return (await this.windows(app)).find((w) => w.name === TITLE && !w.embedded &&
      !w.overrideRedirect && w.width > 100);
  }

  // Its tray icons that a tray host has embedded and shows.
  async trayIcons(app) {
    return (await this.windows(app)).filter((w) => w.embedded);
  }

  // An open pop-up menu of the application (a shown override-redirect window), or undefined.
  async openMenu(app) {
    return (await this.windows(app)).find((w) => w.overrideRedirect && !w.embedded &&
      w.width > 20 && w.height > 20);
  }

  async waitShown(app, shown, timeoutMs = 45000) {
    return waitFor(`the main window to be ${shown ? 'shown' : 'hidden'}`, async () => {
      const main = await this.shownMain(app);
      return shown ? main : !main;
    }, timeoutMs);
  }

  // Asserts that `probe` stays false for `ms` (used for "nothing else happens").
  async staysFalse(what, probe, ms = 2000) {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      if (await probe()) throw new Error(`unexpectedly ${what}`);
      await sleep(200);
    }
  }

  async click(x, y, button) {
    await this.xdotool('mousemove', '--sync', String(Math.round(x)), String(Math.round(y)));
    await this.xdotool('click', String(button));
  }

  // The activity log's lines without their time stamps (none while there is no log file).
  logLines() {
    const file = path.join(this.dataDir, 'quenlix-desktop.log');
    if (!fs.existsSync(file)) return [];
    return fs.readFileSync(file, 'utf8').split('\n')
      .map((l) => l.replace(/^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] /, ''));
  }

  async stop() {
    for (const b of this.browsers) {
      try { b.disconnect(); } catch { /* already gone */ }
    }
    for (const child of [...this.children].reverse()) await child.stop();
    this.proxy?.close();
    fs.rmSync(this.home, { recursive: true, force: true });
  }
}

module.exports = { Session, waitFor, sleep, run, TITLE, APP, PHONE_SERIAL, PHONE_SCENARIO };
