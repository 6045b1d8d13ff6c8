// SPDX-License-Identifier: AGPL-3.0-or-later
// Asking the document over the developer server with the fake AI service: a summary streams into
// its job and its turn survives a restart, a password-protected document keeps nothing, the
// letter card's deadline becomes a calendar file, and a scanned page is read here by Tesseract.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join } from 'node:path';
import { after, before, test } from '../timed.mjs';
import { lockPdf, startServer, writePdf } from './harness.mjs';
import { chatAnswer, startFakeAi, useFake } from './fake-ai.mjs';

const CHAT = '/v1/chat/completions';
let fake;
let work;

before(async () => {
  fake = await startFakeAi();
  work = mkdtempSync(join(tmpdir(), 'velmorant-ask-'));
});
after(async () => {
  await fake.close();
  rmSync(work, { recursive: true, force: true });
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function finished(server, job) {
  for (const end = Date.now() + 60_000; Date.now() < end;) {
    const s = await server.call('ai_status', [job]);
    if (s.done || s.error) return s;
    await sleep(10);
  }
  throw new Error('the answer never finished');
}

// A page that is only a picture of a line of text, as a scanner makes it.
function scanPdf(file, line) {
  const text = writePdf(join(work, 'line.pdf'), [{ text: line }]);
  const pgm = join(work, 'line.pgm');
  execFileSync('mutool', ['draw', '-q', '-r', '150', '-c', 'gray', '-o', pgm, text], { stdio: 'ignore' });
  const data = readFileSync(pgm);
  const header = /^P5\s+(\d+)\s+(\d+)\s+(\d+)\s/.exec(data.subarray(0, 40).toString('latin1'));
  const pixels = data.subarray(header[0].length);
  const parts = [];
  const offsets = [];
  let size = 0;
  const add = (chunk) => { const b = Buffer.isBuffer(chunk) ? chunk : Buffer.from(chunk, 'latin1'); parts.push(b); size += b.length; };
  add('%PDF-1.7\n');
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im1 5 0 R >> >> /Contents 4 0 R >>',
    '<< /Length 31 >>\nstream\nq 612 0 0 792 0 0 cm /Im1 Do Q\nendstream',
    null,
  ];
  objects.forEach((o, i) => {
    offsets.push(size);
    add(`${i + 1} 0 obj\n`);
    if (o) add(o);
    else {
      add(`<< /Type /XObject /Subtype /Image /Width ${header[1]} /Height ${header[2]} /ColorSpace /DeviceGray /BitsPerComponent 8 /Length ${pixels.length} >>\nstream\n`);
      add(pixels);
      add('\nendstream');
    }
    add('\nendobj\n');
  });
  const xref = size;
  add(`xref\n0 ${objects.length + 1}\n0000000000 65535 f \n` + offsets.map((o) => `${String(o).padStart(10, '0')} 00000 n \n`).join(''));
  add(`trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`);
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(file, Buffer.concat(parts));
  return file;
}

// A folder of stand-in programs: `xdg-open` writes what it was asked to open into opened.txt,
// `tesseract` counts its runs in runs.txt and hands over to the real one (while a file `hold`
// is there, only once `go` is, or after a minute, so a test sees the page being read).
function stubs(dir) {
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'xdg-open'), `#!/bin/sh\necho "$1" >> '${join(dir, 'opened.txt')}'\n`);
  writeFileSync(join(dir, 'tesseract'), `#!/bin/sh\necho run >> '${join(dir, 'runs.txt')}'
if [ -e '${join(dir, 'hold')}' ]; then i=0; while [ ! -e '${join(dir, 'go')}' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done; fi
exec /usr/bin/tesseract "$@"\n`);
  chmodSync(join(dir, 'xdg-open'), 0o755);
  chmodSync(join(dir, 'tesseract'), 0o755);
  return dir;
}
const lines = (file) => (existsSync(file) ? readFileSync(file, 'utf8').trim().split('\n').filter(Boolean) : []);

test('a summary streams into its job, and its turn is kept across a restart', async () => {
  const home = mkdtempSync(join(tmpdir(), 'velmorant-ask-home-'));
  const file = writePdf(join(work, 'three.pdf'), [{ text: 'Dear customer' }, { text: 'Please pay 50 pounds' }, { text: 'Yours, Acme' }]);
  let server = await startServer({ home });
  try {
    await useFake((n, a) => server.call(n, a), fake.url);
    fake.on('POST', CHAT, chatAnswer(['Acme ', 'asks for ', '50 pounds.'], { gapMs: 30 }));
    const opened = await server.call('open_file', [file]);
    const started = await server.tabCall(opened.tab, 'ai_ask', ['summary']);
    assert.match(started.job, /^[0-9a-f]{12}$/);
    assert.equal(started.pages, '1-3');
    const s = await finished(server, started.job);
    assert.equal(s.text, 'Acme asks for 50 pounds.');
    assert.equal(s.problem, null);
    const system = fake.to(CHAT).at(-1).body.messages[0].content;
    assert.match(system, /<document name="three.pdf" pages="3">/);
    await server.stop();

    server = await startServer({ home });
    const again = await server.call('open_file', [file]);
    const h = await server.tabCall(again.tab, 'ai_history');
    assert.equal(h.kept, true);
    assert.deepEqual(h.turns.map((t) => [t.mode, t.label, t.answer]), [['summary', 'Summarise this document', 'Acme asks for 50 pounds.']]);
    assert.ok(readFileSync(join(home, '.vorlane', 'log.txt'), 'utf8').includes('mode=summary pages=1-3'));
  } finally {
    await server.stop();
    rmSync(home, { recursive: true, force: true });
  }
});

test('a password-protected document keeps no conversation; the deadline goes to the calendar', async () => {
  const bin = stubs(join(work, 'bin-calendar'));
  const server = await startServer({ env: { PATH: `${bin}:${process.env.PATH}` } });
  try {
    await useFake((n, a) => server.call(n, a), fake.url);
    fake.on('POST', CHAT, chatAnswer(['Kept nowhere.']));
    const plain = writePdf(join(work, 'plain.pdf'), [{ text: 'A secret letter' }]);
    const locked = lockPdf(plain, join(work, 'Secret::letter.pdf'), 'pw');
    await server.call('open_file', [locked]);
    const { tab } = await server.call('unlock', ['pw']);
    assert.ok(tab);
    const job = (await server.tabCall(tab, 'ai_ask', ['ask', 'What is this?'])).job;
    assert.equal((await finished(server, job)).text, 'Kept nowhere.');
    const h = await server.tabCall(tab, 'ai_history');
    assert.equal(h.kept, false);
    assert.equal(h.turns.length, 1);

    const card = { deadline: { date: '2026-12-02', text: '2 December 2026', page: 1 }, asks: [{ text: 'Pay '.repeat(30), page: 1 }] };
    const r = await server.tabCall(tab, 'ai_card_calendar', [card]);
    assert.equal(r.ok, true, r.error);
    assert.equal(basename(r.path), 'Secret letter - deadline.ics');  // a run of colons is one blank
    const ics = readFileSync(r.path, 'utf8');
    assert.ok(ics.split('\r\n').includes('DTSTART;VALUE=DATE:20261202'));
    for (const line of ics.split('\r\n')) assert.ok(Buffer.byteLength(line) <= 75, line);
    for (const end = Date.now() + 60_000; Date.now() < end && !lines(join(bin, 'opened.txt')).length;) await sleep(20);
    assert.deepEqual(lines(join(bin, 'opened.txt')), [r.path]);
    rmSync(dirname(r.path), { recursive: true, force: true });
    assert.equal((await server.tabCall(tab, 'ai_card_calendar', [{ deadline: { date: '2026-02-30' } }])).error,
      'This letter has no deadline to add.');
  } finally {
    await server.stop();
  }
});

test('a scanned page is read here once for a service that reads no pictures', async () => {
  const bin = stubs(join(work, 'bin-scan'));
  const server = await startServer({ env: { PATH: `${bin}:${process.env.PATH}` } });
  try {
    await useFake((n, a) => server.call(n, a), fake.url);
    const file = scanPdf(join(work, 'scan.pdf'), 'Invoice 4471 due 2 December 2026');
    const { tab } = await server.call('open_file', [file]);
    fake.on('POST', CHAT, chatAnswer(['It is invoice 4471.']));
    const preview = await server.tabCall(tab, 'ai_preview', ['summary']);
    assert.equal(preview.ocr, '1');
    writeFileSync(join(bin, 'hold'), '');
    const job = (await server.tabCall(tab, 'ai_ask', ['summary'])).job;
    let progress = '';
    for (const end = Date.now() + 60_000; Date.now() < end && !progress;) {
      progress = (await server.call('ai_status', [job])).progress;
      if (!progress) await sleep(5);
    }
    writeFileSync(join(bin, 'go'), '');
    assert.equal(progress, 'Reading page 1 on this PC (1 of 1)…');
    assert.equal((await finished(server, job)).text, 'It is invoice 4471.');
    assert.match(fake.to(CHAT).at(-1).body.messages[0].content, /Invoice 4471 due 2 December 2026/);
    await finished(server, (await server.tabCall(tab, 'ai_ask', ['todo'])).job);
    assert.equal(lines(join(bin, 'runs.txt')).length, 1, 'the second question reads nothing again');
  } finally {
    await server.stop();
  }
  // Without Tesseract: the sentence says what to install.
  const bare = join(work, 'bare');
  mkdirSync(bare, { recursive: true });
  const without = await startServer({ env: { PATH: bare } });
  try {
    await useFake((n, a) => without.call(n, a), fake.url);
    const { tab } = await without.call('open_file', [join(work, 'scan.pdf')]);
    const s = await finished(without, (await without.tabCall(tab, 'ai_ask', ['summary'])).job);
    assert.match(s.problem, /needs the free Tesseract add-on \(install the tesseract-ocr package\)/);
  } finally {
    await without.stop();
  }
});
