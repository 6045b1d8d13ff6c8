// The developer server as the page and a browser see it.
import { test, before, after } from '../timed.mjs';
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, readFileSync, statSync, watch } from 'node:fs';
import { join } from 'node:path';
import net from 'node:net';
import { startServer, raw, writePdf, numbered, lockPdf } from './harness.mjs';

let s;
before(async () => { s = await startServer(); });
after(async () => { await s.stop(); });

test('the banner names the program and the page address', () => {
  assert.match(s.banner, new RegExp(`Velmorant.*http://127\\.0\\.0\\.1:${s.port}/index\\.html.*Ctrl\\+C`));
});

test('tabs with an empty body answers the empty record', async () => {
  const r = await raw(s.port, { method: 'POST', path: '/api/tabs', headers: { 'Content-Type': 'application/json' } });
  assert.equal(r.status, 200);
  assert.match(r.headers['content-type'], /^application\/json/);
  assert.deepEqual(JSON.parse(r.body), { tabs: [], active: null });
});

test('private, unknown and misplaced names answer 404', async () => {
  for (const path of ['/api/_info', '/api/update_on_exit', '/api/decide', '/other/tabs', '/api/no_such', '/api/']) {
    const r = await raw(s.port, { method: 'POST', path, headers: { 'Content-Type': 'application/json' }, body: '[]' });
    assert.equal(r.status, 404, path);
  }
});

test('requests from elsewhere are refused', async () => {
  const json = { 'Content-Type': 'application/json' };
  const cases = [
    { headers: { ...json, Host: 'evil.example' }, status: 403 },
    { headers: { ...json, Host: `127.0.0.1:${s.port + 1}` }, status: 403 },
    { headers: { ...json, Origin: 'http://evil.example' }, status: 403 },
    { headers: { 'Content-Type': 'text/plain' }, status: 415 },
    { headers: {}, status: 415 },
    { headers: { ...json, Origin: `http://127.0.0.1:${s.port}` }, status: 200 },
  ];
  for (const c of cases) {
    const r = await raw(s.port, { method: 'POST', path: '/api/tabs', headers: c.headers, body: '[]' });
    assert.equal(r.status, c.status, JSON.stringify(c.headers));
  }
  const rebound = await raw(s.port, { path: '/index.html', headers: { Host: 'attacker.example:80' } });
  assert.equal(rebound.status, 403, 'a renamed host cannot read the page either');
});

test('arguments must be a JSON list, and a body that is not one gets a JSON error', async () => {
  const deep = (n) => '['.repeat(n) + ']'.repeat(n);
  for (const body of ['{"a":1}', '["\\ud800"]', '[1,', deep(1_000_000), '{'.repeat(1_000_000)]) {
    const r = await raw(s.port, { method: 'POST', path: '/api/tabs', headers: { 'Content-Type': 'application/json' }, body });
    assert.equal(r.status, 400, body.slice(0, 20));
    assert.match(r.headers['content-type'], /^application\/json/);
    assert.deepEqual(JSON.parse(r.body), { error: 'The request was not understood.' });
  }
  assert.deepEqual(await s.call('tabs'), { tabs: [], active: null }, 'the server is still there');
});

// The exact bytes of a request, for one fetch and node:http would always give a length or a body.
function exchange(port, text) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => socket.write(text));
    let data = '';
    socket.on('data', (d) => (data += d));
    socket.on('end', () => resolve(data));
    socket.on('error', reject);
  });
}

test('a call sent with no body at all has no arguments', async () => {
  const answer = await exchange(s.port, `POST /api/tabs HTTP/1.1\r\nHost: 127.0.0.1:${s.port}\r\n` +
    'Content-Type: application/json\r\nConnection: close\r\n\r\n');
  assert.match(answer, /^HTTP\/1\.1 200 /);
  assert.match(answer, /\{"active":null,"tabs":\[\]\}$/);
});

test('a call of megabytes is read whole, and a length past the cap or unreadable is refused', async () => {
  // Twelve megabytes of arguments arrive whole: a cut body would not parse (400), this one does
  // and is refused as the wrong arguments (200 with the error record).
  assert.deepEqual(await s.call('tabs', ['x'.repeat(12 * 1024 * 1024)]), { error: 'The request was not understood.' });
  for (const length of ['999999999999', '12abc', '-5']) {
    const answer = await exchange(s.port, `POST /api/tabs HTTP/1.1\r\nHost: 127.0.0.1:${s.port}\r\n` +
      `Content-Type: application/json\r\nContent-Length: ${length}\r\nConnection: close\r\n\r\n[]`);
    assert.doesNotMatch(answer, /^HTTP\/1\.1 200 /, length);
  }
  // Asked on a connection of its own: the pooled one from the first call may be the one the
  // server is closing after its second of idleness.
  const still = await exchange(s.port, `POST /api/tabs HTTP/1.1\r\nHost: 127.0.0.1:${s.port}\r\n` +
    'Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n[]');
  assert.match(still, /^HTTP\/1\.1 200 /, 'the server is still there');
});

test('six hundred idle connections do not keep a real call from its answer', async () => {
  const idle = await Promise.all(Array.from({ length: 600 }, () => new Promise((resolve) => {
    const socket = net.connect(s.port, '127.0.0.1', () => resolve(socket));
    socket.on('error', () => resolve(socket));
  })));
  try {
    // Before, the call waited behind every idle connection for over a minute.
    let timer;
    const answer = await Promise.race([
      s.call('tabs'),
      new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('no answer in 45 s')), 45_000); }),
    ]);
    clearTimeout(timer);
    assert.deepEqual(answer, { tabs: [], active: null });
  } finally {
    for (const socket of idle) socket.destroy();
  }
});

test('GET serves only the page folder', async () => {
  const ok = await raw(s.port, { path: '/index.html' });
  assert.equal(ok.status, 200);
  assert.match(ok.headers['content-type'], /text\/html; charset=utf-8/);
  for (const path of ['/../CMakeLists.txt', '/%2e%2e/CMakeLists.txt', '/..%2fCMakeLists.txt', '/nothing.html', '/js/../../README.md']) {
    const r = await raw(s.port, { path });
    assert.equal(r.status, 404, path);
  }
});

test('opening, pictures, page operations, undo and saving over HTTP', async () => {
  const file = writePdf(join(s.home, 'docs', 'Lease.pdf'), numbered(5));
  const opened = await s.call('open_file', [file]);
  assert.equal(opened.tab, 't2');
  assert.equal(opened.pages.length, 5);
  assert.deepEqual(opened.pages[0], { w: 612, h: 792, rot: 0 });

  const pic = await s.tabCall('t2', 'render_page', [0, 20]);
  assert.equal(pic.zoom, 8);
  assert.match(pic.src, /^data:image\/png;base64,/);

  let r = await s.tabCall('t2', 'page_op', ['rotate', 0, 90]);
  assert.equal(r.status, 'Page 1 turned right.');
  assert.deepEqual(r.pages[0], { w: 792, h: 612, rot: 90 });
  r = await s.tabCall('t2', 'page_op', ['move', 0, 99]);
  assert.equal(r.status, 'Page 1 moved to position 5.');
  r = await s.tabCall('t2', 'undo');
  assert.equal(r.status, 'Undone.');
  assert.equal(r.pages[0].rot, 90);

  const saved = await s.tabCall('t2', 'save');
  assert.equal(saved.status, 'Saved as Lease_edited.pdf.');
  assert.ok(existsSync(join(s.home, 'docs', 'Lease_edited.pdf')));
  assert.equal(saved.dirty, false);

  const asPdf = await s.tabCall('t2', 'save_as', [join(s.home, 'docs', 'Report.final')]);
  assert.equal(asPdf.saved, join(s.home, 'docs', 'Report.pdf'));

  const recent = await s.call('recent');
  assert.deepEqual(recent.recent.map((e) => e.name), ['Report.pdf', 'Lease_edited.pdf', 'Lease.pdf']);

  const closed = await s.tabCall('t2', 'close_document');
  assert.deepEqual(closed, { ok: true, tabs: [] });
  const gone = await s.tabCall('t2', 'render_page', [0, 1]);
  assert.deepEqual(gone, { error: 'That document was closed.', closed: true });
});

// The page asks for its pictures as pictures: the same PNG as the data URL, the rest of the
// record in a header, and every answer without a picture as JSON.
test('page pictures come as their own bytes to a call that accepts them', async () => {
  const opened = await s.call('open_file', [writePdf(join(s.home, 'pictures.pdf'), numbered(2))]);
  const picture = (args) => fetch(`${s.base}/api/tab_call`, {
    method: 'POST', headers: { 'Content-Type': 'application/json', Accept: 'image/*, application/json' },
    body: JSON.stringify(args),
  });
  const asJson = await s.tabCall(opened.tab, 'render_page', [1, 20]);
  let r = await picture([opened.tab, 'render_page', [1, 20]]);
  assert.equal(r.status, 200);
  assert.equal(r.headers.get('content-type'), 'image/png');
  assert.deepEqual(JSON.parse(r.headers.get('x-answer')), { page: 1, zoom: 8 });
  const bytes = Buffer.from(await r.arrayBuffer());
  assert.ok(bytes.equals(Buffer.from(asJson.src.split(',')[1], 'base64')), 'the same picture either way');

  r = await picture([opened.tab, 'thumbnail', [0, 120]]);
  assert.equal(r.headers.get('content-type'), 'image/jpeg');
  assert.deepEqual(JSON.parse(r.headers.get('x-answer')), { page: 0 });
  assert.equal((await r.arrayBuffer()).byteLength > 100, true);

  const answers = [
    [[opened.tab, 'render_page', [7, 1]], { error: "That page doesn't exist." }],
    [[opened.tab, 'document_info', []], null],
    [['t999', 'render_page', [0, 1]], { error: 'That document was closed.', closed: true }],
  ];
  for (const [args, want] of answers) {
    r = await picture(args);
    assert.equal(r.status, 200);
    assert.match(r.headers.get('content-type'), /^application\/json/, JSON.stringify(args));
    assert.equal(r.headers.get('x-answer'), null);
    const record = await r.json();
    if (want) assert.deepEqual(record, want);
    else assert.equal(record.tab, opened.tab);
  }
  await s.tabCall(opened.tab, 'close_document');
});

// Writing a long document takes seconds; only taking its copy holds up the other tabs. The other
// page is drawn large, so that held up until the save's end it would answer after the save.
test('another tab is drawn while a long document is being written', async () => {
  const long = join(s.home, 'manual.pdf');
  copyFileSync('/usr/share/doc/r-doc-pdf/manual/refman.pdf', long);
  const big = await s.call('open_file', [long]);
  const small = await s.call('open_file', [writePdf(join(s.home, 'note.pdf'), numbered(1))]);
  await s.tabCall(big.tab, 'page_op', ['rotate', 0, 90]);
  const order = [];
  // The save writes into a fresh file beside its target once it holds its copy and has let go
  // of the lock: the other tab is drawn from then on. Watched before the save is asked for.
  let watcher;
  const writing = new Promise((resolve) => {
    watcher = watch(s.home, (_, name) => { if (name && /^manual_edited\.pdf\..+\.tmp$/.test(name)) resolve(); });
  });
  const saving = s.tabCall(big.tab, 'save').then((r) => (order.push('saved'), r));
  // A save that ends first leaves the order to say so.
  await Promise.race([writing, saving]).finally(() => watcher.close());
  const drawn = await s.tabCall(small.tab, 'render_page', [0, 4]);
  order.push('drawn');
  assert.match(drawn.src, /^data:image\/png;base64,/);
  const saved = await saving;
  assert.equal(saved.status, 'Saved as manual_edited.pdf.');
  assert.equal(saved.dirty, false);
  assert.deepEqual(order, ['drawn', 'saved']);
});

test('the password road over HTTP', async () => {
  const plain = writePdf(join(s.home, 'p.pdf'), numbered(2));
  const locked = lockPdf(plain, join(s.home, 'locked.pdf'), 'letmein');
  assert.deepEqual(await s.call('open_file', [locked]), { needs_password: true, name: 'locked.pdf' });
  assert.deepEqual(await s.call('unlock', ['nope']), { needs_password: true, wrong: true, name: 'locked.pdf' });
  const opened = await s.call('unlock', ['letmein']);
  assert.equal(opened.locked, true);
  assert.equal((await s.call('unlock', ['letmein'])).error, "There's no locked file waiting - open it again.");
});

test('saving a document from the config folder goes to the home folder', async () => {
  const file = writePdf(join(s.home, '.vorlane', 'opened', 'copy.pdf'), numbered(1));
  const opened = await s.call('open_file', [file]);
  const saved = await s.tabCall(opened.tab, 'save');
  assert.equal(saved.saved, join(s.home, 'copy_edited.pdf'));
});

test('settings and the log stay private to their owner', async () => {
  await s.call('theme_set', ['dark']);
  for (const f of ['settings.json', 'log.txt']) {
    const mode = statSync(join(s.home, '.vorlane', f)).mode & 0o077;
    assert.equal(mode, 0, f);
  }
  assert.equal(statSync(join(s.home, '.vorlane')).mode & 0o077, 0);
  assert.match(readFileSync(join(s.home, '.vorlane', 'log.txt'), 'utf8'), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO /m);
});

test('a stop asked for straight after the banner ends the server', async () => {
  // The stop used to be lost when it came before the server ran, and the server never ended.
  for (let k = 0; k < 3; k++) {
    const s = await startServer();
    const ended = s.stop();
    let timer;
    const late = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`run ${k}: still running after 60 s`)), 60_000); });
    await Promise.race([ended, late]);
    clearTimeout(timer);
  }
});
