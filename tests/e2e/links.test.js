'use strict';
// The running application links a phone end to end: the stand-in adb plays one Android phone,
// the stand-in OBS WebSocket server takes its scene. Checked through the page's snapshot, the
// data folder's files, the log file and what both stand-ins recorded.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { Session, waitFor, PHONE_SERIAL, PHONE_SCENARIO } = require('./harness');

const SERIAL = PHONE_SERIAL;
const PASSWORD = 'e2e-secret-42';

function readJson(file, fallback) {
  try { return JSON.parse(fs.readFileSync(file, 'utf8')); } catch { return fallback; }
}

// Starts the stand-in OBS and points OBS's settings file in the session's roaming folder at it.
async function startObs(s, extraArgs = []) {
  const dir = path.join(s.home, 'obs');
  fs.mkdirSync(dir);
  const portFile = path.join(dir, 'port');
  const record = path.join(dir, 'requests.json');
  const proc = spawn(process.env.QUENLIX_FAKE_OBS, ['--password', PASSWORD, '--port-file', portFile,
    '--record', record, ...extraArgs], { env: s.env, stdio: ['ignore', 'pipe', 'pipe'] });
  s.track('fake OBS', proc);
  const port = await waitFor('the stand-in OBS port', () => {
    const text = fs.existsSync(portFile) ? fs.readFileSync(portFile, 'utf8').trim() : '';
    return text ? Number(text) : null;
  }, 30000, 100);
  const wsDir = path.join(s.env.XDG_CONFIG_HOME, 'obs-studio', 'plugin_config', 'obs-websocket');
  fs.mkdirSync(wsDir, { recursive: true });
  fs.writeFileSync(path.join(wsDir, 'config.json'), JSON.stringify({
    server_enabled: true, server_port: port, auth_required: true, server_password: PASSWORD,
  }));
  return { requests: () => readJson(record, []) };
}

async function startLinked(s, { obsAuto }) {
  fs.writeFileSync(s.env.FAKE_ADB_SCENARIO, PHONE_SCENARIO);
  const dataDir = s.dataDir;
  if (!obsAuto) {
    fs.mkdirSync(dataDir, { recursive: true });
    fs.writeFileSync(path.join(dataDir, 'quenlix-desktop.json'), '{"obs_auto":false}');
  }
  const obs = await startObs(s);
  const app = await s.launch(['--hidden']);
  const page = await s.page(app);
  const snapshot = () => page.evaluate(() => window.__QUENLIX__.invoke('snapshot', {}));
  const linked = await waitFor('the phone linked and OBS connected', async () => {
    const snap = await snapshot();
    const phone = snap.phones.find((p) => p.serial === SERIAL);
    return phone && phone.state === 'linked' && snap.obs.state === 'connected' ? snap : null;
  }, 90000, 250);
  return { app, page, obs, snapshot, linked };
}

const created = (obs) => obs.requests().filter((r) => r.type === 'CreateScene' || r.type === 'CreateInput');

// The stand-in writes its record a moment after it answers: wait until the source is in it.
const recorded = (obs) => waitFor('the source in the stand-in OBS record', () => {
  const made = created(obs);
  return made.some((r) => r.type === 'CreateInput') ? made : null;
}, 10000, 100);

test('a phone on the cable is linked and added to OBS by itself', { timeout: 240000 }, async () => {
  const s = await new Session().start();
  try {
    const { snapshot, linked, obs } = await startLinked(s, { obsAuto: true });
    const phone = linked.phones.find((p) => p.serial === SERIAL);
    assert.equal(phone.phone, 1);
    assert.equal(phone.kind, 'android');
    assert.equal(phone.model, 'Pixel 7');
    assert.equal(phone.battery, 77);
    assert.equal(phone.url, 'http://127.0.0.1:8555/');
    assert.equal(linked.adb_state, 'ready');

    const inObs = await waitFor('the phone in OBS', async () => {
      const snap = await snapshot();
      const p = snap.phones.find((x) => x.serial === SERIAL);
      return p.obs && p.obs.state === 'in_obs' ? snap : null;
    }, 60000, 250);
    assert.equal(inObs.obs.auto, true);
    const made = await recorded(obs);
    assert.equal(made.filter((r) => r.type === 'CreateScene').length, 1, JSON.stringify(made));
    const input = made.find((r) => r.type === 'CreateInput');
    assert.ok(input, JSON.stringify(obs.requests()));
    assert.equal(input.data.inputSettings.url, 'http://127.0.0.1:8555/');

    // What stays behind: the slot, the log lines, and adb's calls with the broadcast sent once.
    assert.deepEqual(readJson(path.join(s.dataDir, 'phones.json')), { [SERIAL]: 0 });
    const lines = s.logLines();
    for (const line of [
      `Using adb: ${path.join(s.home, 'bin', 'adb')}`,
      `Phone 1 linked: Pixel 7 (${SERIAL})  ->  http://127.0.0.1:8555/`,
      'Phone 1 added to OBS: scene "Quenlix Phone 1", source "Quenlix Camera 1".',
    ]) {
      assert.equal(lines.filter((l) => l === line).length, 1, `${line}\n in\n${lines.join('\n')}`);
    }
    assert.match(lines.find((l) => l.startsWith('Connected to OBS')) || '', /^Connected to OBS \S+\.$/);
    const calls = fs.readFileSync(s.env.FAKE_ADB_RECORD, 'utf8').split('\n');
    assert.equal(calls.filter((c) => c.includes(' am broadcast ')).length, 1, calls.join('\n'));
    assert.equal(calls.filter((c) => c.endsWith('forward tcp:8555 tcp:8555')).length, 1, calls.join('\n'));
    assert.equal(calls.filter((c) => c.endsWith('forward tcp:8554 tcp:8554')).length, 1, calls.join('\n'));
  } finally {
    await s.stop();
  }
});

test('with obs_auto off the phone waits until the page asks for it', { timeout: 240000 }, async () => {
  const s = await new Session().start();
  try {
    const { page, snapshot, linked, obs } = await startLinked(s, { obsAuto: false });
    assert.equal(linked.obs.auto, false);
    // Several passes of the OBS link go by without adding anything.
    await new Promise((r) => setTimeout(r, 5000));
    assert.deepEqual(created(obs), []);
    assert.equal((await snapshot()).phones[0].obs, null);

    assert.equal(await page.evaluate(() => window.__QUENLIX__.invoke('obs_add', { phone: 1 })), null);
    await waitFor('the phone in OBS', async () => {
      const p = (await snapshot()).phones[0];
      return p.obs && p.obs.state === 'in_obs';
    }, 60000, 250);
    assert.equal((await recorded(obs)).filter((r) => r.type === 'CreateScene').length, 1);
  } finally {
    await s.stop();
  }
});

test('OBS sending a message nested a million deep shows as an OBS error and phones go on linking', { timeout: 240000 }, async () => {
  const s = await new Session().start();
  try {
    // The phone arrives a few passes in, after OBS has had its say.
    const noPhone = ['> devices', 'out List of devices attached\\n\\n'];
    fs.writeFileSync(s.env.FAKE_ADB_SCENARIO,
      [...noPhone, ...noPhone, ...noPhone].join('\n') + '\n' + PHONE_SCENARIO);
    // 2 MB messages: the Hello, and the reply to the version request that follows it.
    await startObs(s, ['--nested-hello', '1000000', '--nested-reply', 'GetVersion']);
    const app = await s.launch(['--hidden']);
    const page = await s.page(app);
    const snapshot = () => page.evaluate(() => window.__QUENLIX__.invoke('snapshot', {}));
    let last = null;
    const shown = await waitFor('the OBS error and the phone linked', async () => {
      if (app.done) throw new Error(`the application ended: ${app.output}`);
      last = await snapshot();
      const phone = last.phones.find((p) => p.serial === SERIAL);
      return phone && phone.state === 'linked' && last.obs.state === 'error' ? last : null;
    }, 90000, 250).catch((e) => {
      throw new Error(`${e.message}; last snapshot ${JSON.stringify(last)}; log:\n${s.logLines().join('\n')}`);
    });
    assert.equal(shown.obs.message, 'OBS sent a message nested too deeply');

    // Both loops keep their rhythm: more passes ask adb, the OBS link tries again and again.
    const devicesCalls = () => fs.readFileSync(s.env.FAKE_ADB_RECORD, 'utf8').split('\n')
      .filter((c) => c === 'devices').length;
    const before = devicesCalls();
    await waitFor('two more link passes', () => devicesCalls() >= before + 2, 30000, 250);
    const after = await snapshot();
    assert.equal(app.done, false);
    assert.equal(after.phones.find((p) => p.serial === SERIAL).state, 'linked');
    assert.equal(after.obs.state, 'error');
    const lines = s.logLines();
    assert.equal(lines.filter((l) => l === 'OBS: OBS sent a message nested too deeply').length, 1,
      lines.join('\n'));
  } finally {
    await s.stop();
  }
});
