// The update check over the developer server of the build tree (a dev run: it offers the link,
// never installs), against a fake relay on 127.0.0.1.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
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

    // Within a day nothing is fetched again, unless forced, but what was found is still offered.
    assert.deepEqual(await s.callOk('update_check'), { ...got, skipped: true });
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

test('what a fetch found is offered at every start of the day, until it is put off or gone', async () => {
  const r = await relay(offer());
  const home = mkdtempSync(join(tmpdir(), 'velmorant-update-'));
  const start = async () => {
    const s = await startServer({ home, env: { VORLANE_UPDATE_URL: r.url } });
    try {
      return await s.callOk('update_check');
    } finally {
      await s.kill('SIGTERM');
    }
  };
  try {
    assert.equal((await start()).newer, true);
    const again = await start();
    assert.equal(again.newer, true);
    assert.equal(again.version, '0.2.0');
    assert.equal(again.skipped, true);
    assert.equal(r.gets, 1);

    const stored = settingsOf(home);
    stored.update_snoozed = { version: '0.2.0', at: Date.now() / 1000 - 60 };
    writeFileSync(join(home, '.vorlane', 'settings.json'), JSON.stringify(stored));
    assert.equal((await start()).newer, false);

    // A fetch that finds nothing newer forgets the offer.
    r.manifest = offer('0.1.0');
    const forgotten = settingsOf(home);
    forgotten.update_checked = 0;
    writeFileSync(join(home, '.vorlane', 'settings.json'), JSON.stringify(forgotten));
    assert.equal((await start()).newer, false);
    assert.equal(r.gets, 2);
    assert.equal(settingsOf(home).update_found, undefined);
    assert.deepEqual(await start(), { enabled: true, newer: false, skipped: true });
  } finally {
    rmSync(home, { recursive: true, force: true });
    await r.close();
  }
});

test('a time stamp after now counts as never: the check runs and the version shows', async () => {
  const r = await relay(offer());
  const home = mkdtempSync(join(tmpdir(), 'velmorant-update-'));
  const ahead = Date.now() / 1000 + 30 * 86400;
  const cases = [
    { name: 'checked in the future', settings: { update_checked: ahead } },
    { name: 'put off in the future', settings: { update_checked: 0, update_snoozed: { version: '0.2.0', at: ahead } } },
    { name: 'both', settings: { update_checked: ahead, update_snoozed: { version: '0.2.0', at: ahead } } },
  ];
  try {
    for (const c of cases) {
      mkdirSync(join(home, '.vorlane'), { recursive: true });
      writeFileSync(join(home, '.vorlane', 'settings.json'), JSON.stringify(c.settings));
      const before = r.gets;
      const s = await startServer({ home, env: { VORLANE_UPDATE_URL: r.url } });
      try {
        const got = await s.callOk('update_check');
        assert.equal(got.newer, true, c.name);
        assert.equal(got.skipped, undefined, c.name);
        assert.equal(r.gets, before + 1, c.name);
        assert.ok(settingsOf(home).update_checked <= Date.now() / 1000 + 1, c.name);
      } finally {
        await s.kill('SIGTERM');
      }
    }
  } finally {
    rmSync(home, { recursive: true, force: true });
    await r.close();
  }
});
