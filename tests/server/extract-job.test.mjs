// SPDX-License-Identifier: AGPL-3.0-or-later
// Pulling out data with the AI over the developer server, the fake service answering by the
// pages each request names: own fields to the end, parts sent several at once, and a stop.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from '../timed.mjs';
import { startServer, writePdf } from './harness.mjs';
import { chatAnswer, pagesOf, startFakeAi, useFake } from './fake-ai.mjs';

const CHAT = '/v1/chat/completions';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let s, dir;

before(async () => { s = await startServer(); dir = mkdtempSync(join(tmpdir(), 'vm-extract-job-')); });
after(async () => { await s.stop(); rmSync(dir, { recursive: true, force: true }); });

async function finished(tab, job, seen = []) {
  // Bounded only so that a job that never ends fails the test; a busy machine may take a while.
  for (const until = Date.now() + 60000; Date.now() < until; ) {
    const st = await s.tabCall(tab, 'extract_status', [job]);
    if (st.progress) seen.push(st.progress);
    if (st.done || st.error) return st;
    await sleep(10);
  }
  throw new Error('the job never finished');
}

test('own fields of a two-page document, started and polled through tab_call', async () => {
  const fake = await startFakeAi();
  try {
    await useFake((n, a) => s.call(n, a), fake.url, { consent: false });
    fake.on('POST', CHAT, () => chatAnswer([
      '{"fields": {"policy_number": {"value": "PN-7", "page": 2}, ',
      '"policy_number_2": "x"}, "doubts": ["one"]}',
    ]));
    const doc = await s.call('open_file', [writePdf(join(dir, 'policy.pdf'), [{ text: 'Insurance schedule' }, { text: 'Policy number PN-7' }])]);
    const started = await s.tabCall(doc.tab, 'extract_start',
      ['own', { labels: ['Policy number', 'Policy  number', 'policy number'], list: false, one: '' }]);
    assert.equal(started.parts, 1);
    assert.equal(started.provider, '127.0.0.1');
    assert.match(started.job, /^[0-9a-f]{12}$/);
    const st = await finished(doc.tab, started.job);
    assert.equal(st.done, true);
    assert.equal(st.problem, null);
    assert.deepEqual(st.result.fields.policy_number, { value: 'PN-7', page: 2 });
    assert.deepEqual(st.result.fields.policy_number_2, { value: 'x', page: 0 });
    assert.equal(fake.to(CHAT).length, 1);
    assert.equal((await s.call('ai_settings_get')).cfg.consent.custom, true);
    assert.equal((await s.tabCall(doc.tab, 'extract_status', ['000000000000'])).error, 'That job is no longer available.');
  } finally {
    await fake.close();
  }
});

test('a statement in parts: several at once, joined in page order', async () => {
  const fake = await startFakeAi({ host: '127.0.0.2' });
  try {
    await useFake((n, a) => s.call(n, a), fake.url);
    let open = 0, most = 0;
    fake.on('POST', CHAT, async (req) => {
      const pages = pagesOf(req);
      open++;
      most = Math.max(most, open);
      await sleep(150);
      open--;
      const first = Number(pages.split('-')[0]);
      return chatAnswer([JSON.stringify({
        fields: { opening_balance: first === 1 ? { value: '100.00', page: 1 } : '' },
        rows: [{ date: `${first} May`, description: `Shop ${first}`, money_out: '1.00', page: first }],
        doubts: [],
      })]);
    });
    const pages = Array.from({ length: 12 }, (_, i) => ({ text: `Statement page ${i + 1} Shop` }));
    const doc = await s.call('open_file', [writePdf(join(dir, 'statement.pdf'), pages)]);
    const started = await s.tabCall(doc.tab, 'extract_start', ['bank_statement', null]);
    assert.equal(started.parts, 3);
    const seen = [];
    const st = await finished(doc.tab, started.job, seen);
    assert.equal(st.problem, null, JSON.stringify(st));
    assert.deepEqual(st.result.rows.map((r) => r.page), [1, 5, 9]);
    assert.equal(st.result.template.id, 'bank_statement');
    assert.ok(Array.isArray(st.result.checks));
    assert.ok(most >= 2, `at most ${most} at once`);
    assert.ok(seen.some((p) => /^Reading pages? .*\(\d of 3 parts read\)…$/.test(p)), seen.join(' | '));
  } finally {
    await fake.close();
  }
});

test('stopping a job mid-answer', async () => {
  const fake = await startFakeAi();
  try {
    await useFake((n, a) => s.call(n, a), fake.url);
    // The answer streams for six seconds: stopped as soon as the service has the request.
    let asked;
    const arrived = new Promise((r) => (asked = r));
    fake.on('POST', CHAT, () => {
      asked();
      return chatAnswer(['{"fields": {', ...Array(300).fill(' ')], { gapMs: 20 });
    });
    const doc = await s.call('open_file', [writePdf(join(dir, 'stop.pdf'), [{ text: 'Name Ann' }])]);
    const started = await s.tabCall(doc.tab, 'extract_start', ['own', { labels: ['Name'], list: false, one: '' }]);
    await arrived;
    assert.deepEqual(await s.tabCall(doc.tab, 'extract_cancel', [started.job]), { ok: true });
    const st = await finished(doc.tab, started.job);
    assert.equal(st.problem, 'Stopped.');
    assert.equal(st.cancelled, true);
    assert.equal(st.result, null);
    assert.deepEqual(await s.tabCall(doc.tab, 'extract_cancel', ['000000000000']), { ok: true });
  } finally {
    await fake.close();
  }
});
