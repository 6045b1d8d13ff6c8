// The update check over the developer server of the build tree (a dev run: it offers the link,
// never installs), against a fake relay on 127.0.0.1.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startServer, freePort } from './harness.mjs';

async function relay(manifest) {
  const state = { manifest, gets: 0 };
  const server = http.createServer((req, res) => {
    if (req.url === '/version') {
      state.gets += 1;
      const body = typeof state.manifest === 'string' ? state.manifest : JSON.stringify(state.manifest);
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(body);
      return;
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  state.url = `http://127.0.0.1:${server.address().port}/version`;
  state.close = () => new Promise((r) => server.close(r));
  return state;
}

const notes = 'é'.repeat(300);
const offer = (version = '0.2.0') => ({
  version: '9.9.9', url: 'https://example.com/windows', file: 'https://example.com/Setup.exe',
  linux_version: version, linux_url: 'get.html', linux_notes: notes,
  linux_file: 'https://example.com/u.tar.gz', linux_sha256: 'a'.repeat(64), linux_size: 1000, linux_signature: 'AAAA',
});

const settingsOf = (home) => JSON.parse(readFileSync(join(home, '.vorlane', 'settings.json'), 'utf8'));

test('no address, no check: an empty VORLANE_UPDATE_URL turns it off', async () => {
  const s = await startServer({ env: { VORLANE_UPDATE_URL: '' } });
  try {
    assert.deepEqual(await s.callOk('update_check', [true]), { enabled: false });
    const got = await s.callOk('update_settings_get');
    assert.equal(got.enabled, false);
    assert.equal(got.auto, true);
  } finally {
    await s.stop();
  }
});

test('a newer version is offered with its link, a dev run never installs it', async () => {
  const r = await relay(offer());
  const s = await startServer({ env: { VORLANE_UPDATE_URL: r.url } });
  try {
    const got = await s.callOk('update_check');
    const port = new URL(r.url).port;
    assert.deepEqual(got, {
      enabled: true, newer: true, version: '0.2.0', current: '0.1.0',
      url: `http://127.0.0.1:${port}/get.html`, notes: 'é'.repeat(200),
    });
    const log = readFileSync(join(s.home, '.vorlane', 'log.txt'), 'utf8');
    assert.match(log, /update 0\.2\.0: not installing it by itself - not a built app \(a dev run\)/);

    // Within a day nothing is fetched again, unless forced.
    assert.deepEqual(await s.callOk('update_check'), { enabled: true, newer: false, skipped: true });
    assert.equal(r.gets, 1);
    assert.equal((await s.callOk('update_check', [true])).newer, true);
    assert.equal(r.gets, 2);

    const settings = await s.callOk('update_settings_get');
    assert.equal(settings.possible, false);
    assert.equal(settings.why, 'not a built app (a dev run)');
    assert.deepEqual(settings.update, { state: 'idle' });
    assert.equal((await s.callOk('update_settings_set', [false])).auto, false);
    assert.equal(settingsOf(s.home).update_auto, false);

    assert.deepEqual(await s.call('update_restart'), { error: "The new version isn't ready yet." });
    const internal = await fetch(`${s.base}/api/update_on_exit`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '[]',
    });
    assert.equal(internal.status, 404);
  } finally {
    await s.stop();
    await r.close();
  }
});

test('"Not now" hides that version for a week, not the next one; force shows it', async () => {
  const r = await relay(offer());
  let s = await startServer({ env: { VORLANE_UPDATE_URL: r.url } });
  const home = s.home;
  try {
    assert.deepEqual(await s.callOk('update_snooze', ['0.2.0']), { ok: true });
    assert.equal((await s.callOk('update_check', [true])).newer, true);
    await s.kill('SIGTERM');
    const again = async () => {
      const stored = settingsOf(home);
      stored.update_checked = 0;
      writeFileSync(join(home, '.vorlane', 'settings.json'), JSON.stringify(stored));
      s = await startServer({ home, env: { VORLANE_UPDATE_URL: r.url } });
      const got = await s.callOk('update_check');
      await s.kill('SIGTERM');
      return got;
    };
    assert.equal((await again()).newer, false);
    r.manifest = offer('0.2.1');
    assert.equal((await again()).newer, true);
  } finally {
    await s.stop();
    await r.close();
  }
});

test('what is refused: a relay that is down, bad manifests, unsafe links and addresses', async () => {
  const r = await relay(offer());
  const s = await startServer({ env: { VORLANE_UPDATE_URL: r.url } });
  try {
    const offline = { enabled: true, newer: false, offline: true };
    const down = `http://127.0.0.1:${await freePort()}/version`;
    const check = async (address) => {
      await s.callOk('update_settings_set', [true]);
      const stored = settingsOf(s.home);
      writeFileSync(join(s.home, '.vorlane', 'settings.json'), JSON.stringify({ ...stored, update_url: address }));
      return s.callOk('update_check', [true]);
    };
    assert.deepEqual(await check(down), offline);
    assert.deepEqual(await check(r.url.replace('127.0.0.1', 'example.invalid')), offline);
    for (const bad of ['not json', JSON.stringify({ pad: 'x'.repeat(70000) }), '[1]']) {
      r.manifest = bad;
      assert.deepEqual(await check(r.url), offline, bad.slice(0, 20));
    }
    assert.equal(settingsOf(s.home).update_checked, undefined);
    r.manifest = { ...offer(), linux_url: 'http://example.com/get.html' };
    assert.equal((await check(r.url)).url, '');
    r.manifest = { ...offer(), linux_url: '' };
    assert.equal((await check(r.url)).newer, false);
  } finally {
    await s.stop();
    await r.close();
  }
});
