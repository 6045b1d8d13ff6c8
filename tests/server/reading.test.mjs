// Reading aids over the developer server: search, details, bookmarks and carry on reading.
import { test, before, after } from '../timed.mjs';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startServer, writePdf, numbered, lockPdf } from './harness.mjs';

let s;
before(async () => { s = await startServer(); });
after(async () => { await s.stop(); });

const inside = (r, page) => r[0] >= 0 && r[1] >= 0 && r[2] <= page.w && r[3] <= page.h && r[0] < r[2] && r[1] < r[3];

test('a hit across a line break, and hits on a turned page', async () => {
  const file = writePdf(join(s.home, 'search.pdf'), [
    { stream: 'BT /F1 20 Tf 72 700 Td (Please pay the total) Tj 0 -28 Td (amount due by Friday) Tj ET' },
    { rotate: 90, text: 'TOTAL amount' },
  ]);
  const opened = await s.call('open_file', [file]);
  const { hits } = await s.tabCall(opened.tab, 'search', ['total amount']);
  assert.equal(hits.length, 2);
  assert.equal(hits[0].page, 0);
  assert.equal(hits[0].rects.length, 2);
  assert.deepEqual(hits[0].snippet, { before: 'Please pay the ', match: 'total amount', after: ' due by Friday' });
  assert.equal(hits[1].page, 1);
  for (const h of hits) for (const r of h.rects) assert.ok(inside(r, opened.pages[h.page]), JSON.stringify(h));
  assert.ok(hits[1].rect[0] > opened.pages[1].w / 2, 'the turned page shows the words down its right side');

  const exact = await s.tabCall(opened.tab, 'search', ['TOTAL', { match_case: true }]);
  assert.deepEqual(exact.hits.map((h) => h.page), [1]);
  const whole = await s.tabCall(opened.tab, 'search', ['tot', { whole_words: true }]);
  assert.deepEqual(whole.hits, []);
});

test('document details', async () => {
  const letter = writePdf(join(s.home, 'letter.pdf'), [{ text: 'x' }]);
  let r = await s.call('open_file', [letter]);
  let rows = Object.fromEntries((await s.tabCall(r.tab, 'details')).rows.map((x) => [x.label, x.value]));
  assert.equal(rows['File name'], 'letter.pdf');
  assert.equal(rows['Pages'], '1');
  assert.equal(rows['Page size'], 'Letter (8.5 × 11 in)');
  assert.equal(rows['Password'], 'No');
  assert.equal(rows['Folder'], s.home);

  const mixed = writePdf(join(s.home, 'mixed.pdf'), [{ w: 842, h: 595 }, { w: 612, h: 792 }]);
  r = await s.call('open_file', [mixed]);
  rows = Object.fromEntries((await s.tabCall(r.tab, 'details')).rows.map((x) => [x.label, x.value]));
  assert.equal(rows['Page size'], 'A4 landscape (297 × 210 mm) (some pages differ)');

  const locked = lockPdf(letter, join(s.home, 'locked.pdf'), 'pw');
  await s.call('open_file', [locked]);
  r = await s.call('unlock', ['pw']);
  assert.equal(r.remembers, false);
  rows = Object.fromEntries((await s.tabCall(r.tab, 'details')).rows.map((x) => [x.label, x.value]));
  assert.equal(rows['Password'], 'Yes - needs a password to open');
  assert.deepEqual(await s.tabCall(r.tab, 'doc_remember', [{ page: 1 }]), { remembered: false });
});

test('bookmarks follow their pages and the home screen offers to carry on', async () => {
  const file = writePdf(join(s.home, 'book.pdf'), numbered(6));
  const r = await s.call('open_file', [file]);
  assert.equal(r.remembers, true);
  const remembered = await s.tabCall(r.tab, 'doc_remember', [{ page: 4, zoom: 1.25, fit: null, bookmarks: [1, 2, 5], spread: false }]);
  assert.equal(remembered.remembered, true);
  await s.tabCall(r.tab, 'page_op', ['delete', 2]);
  await s.tabCall(r.tab, 'page_op', ['move', 0, 3]);
  const { memory } = await s.tabCall(r.tab, 'doc_memory');
  assert.deepEqual(memory.bookmarks, [0, 4]);
  assert.equal(memory.page, 4);
  assert.equal(memory.fit, null);

  const card = (await s.call('startup')).carry_on;
  assert.deepEqual(card, { path: file, name: 'book.pdf', page: 4, pages: 6 });
  await s.call('forget_carry_on');
  assert.equal((await s.call('recent')).carry_on, null);
});
