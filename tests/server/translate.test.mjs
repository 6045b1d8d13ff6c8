// SPDX-License-Identifier: AGPL-3.0-or-later
// Translating a document over the developer server with the fake AI service answering by the
// page its prompt names: a two-page job's requests and record, translations made before coming
// back at once and after a restart, Stop keeping what came, saving as text, and a
// password-protected document keeping nothing in the memory folder and its password in its PDF.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from '../timed.mjs';
import { lockPdf, startServer, writePdf } from './harness.mjs';
import { chatAnswer, startFakeAi, useFake } from './fake-ai.mjs';

const CHAT = '/v1/chat/completions';
let fake;
let work;

before(async () => {
  fake = await startFakeAi();
  work = mkdtempSync(join(tmpdir(), 'velmorant-translate-'));
});
after(async () => {
  await fake.close();
  rmSync(work, { recursive: true, force: true });
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const FRENCH = ['Bonjour un.', 'Bonjour deux.', 'Bonjour trois.'];

// The page number a translation request asks for.
function pageOf(request) {
  const m = /Translate page (\d+) of/.exec(JSON.stringify(request.body.messages.at(-1)));
  return m ? Number(m[1]) : 0;
}
// Answers each page with its French line, streamed in pieces `gapMs` apart.
const byPage = (gapMs = 0) => (request) => {
  const words = (FRENCH[pageOf(request) - 1] ?? 'Rien.').split(' ');
  return chatAnswer(words.map((w, i) => (i ? ' ' : '') + w), { gapMs });
};
const pagesAsked = (from) => fake.to(CHAT).slice(from).map(pageOf);

async function finished(server, job) {
  for (const end = Date.now() + 60_000; Date.now() < end;) {
    const s = await server.call('translate_status', [job]);
    if (s.done || s.error) return s;
    await sleep(10);
  }
  throw new Error('the translation never finished');
}

function two(name = 'two.pdf') {
  return writePdf(join(work, name), [{ text: 'Hello one.' }, { text: 'Hello two.' }]);
}

test('a two-page job translates both pages, comes back at once, and saves as text', async () => {
  const server = await startServer();
  try {
    await useFake((n, a) => server.call(n, a), fake.url);
    fake.on('POST', CHAT, byPage());
    const { tab } = await server.call('open_file', [two()]);
    const from = fake.to(CHAT).length;
    const started = await server.tabCall(tab, 'translate_start', [[1, 0, 1, 7], 'french', false]);
    assert.equal(started.pages, 2, started.error);
    assert.equal(started.language, 'French');
    assert.match(started.job, /^[0-9a-f]{12}$/);
    const s = await finished(server, started.job);
    assert.equal(s.done, true);
    assert.equal(s.problem, null);
    assert.equal(s.progress, '');
    assert.equal(s.current, null);
    assert.equal(s.cancelled, null);
    assert.deepEqual(s.pages, { 0: { text: 'Bonjour un.', done: true }, 1: { text: 'Bonjour deux.', done: true } });

    // No notes for two short pages; page 2 sees the end of page 1 and starts where it left off.
    const sent = fake.to(CHAT).slice(from);
    assert.deepEqual(sent.map(pageOf), [1, 2]);
    const [first, second] = sent.map((r) => r.body);
    assert.match(first.messages[0].content, /French/);
    assert.match(first.messages[0].content, /<document name="two.pdf" pages="2">/);
    assert.match(first.messages[0].content, /Hello one\./);
    assert.doesNotMatch(first.messages[0].content, /Hello two\./);
    const message = second.messages.at(-1).content;
    assert.match(message, /the end of page 1:\nHello one\./);
    assert.match(message, /Page 2 begins by finishing a sentence from page 1/);
    assert.doesNotMatch(message, /the start of page 3/);
    assert.doesNotMatch(message, /Notes about the whole document/);
    assert.equal(sent[0].headers['x-velmorant-job'], undefined);  // only the relay is told the job

    const cached = await server.tabCall(tab, 'translate_cached', ['French']);
    assert.deepEqual(cached, { language: 'French', pages: { 0: 'Bonjour un.', 1: 'Bonjour deux.' } });

    // Started again, nothing goes; `again` sends both.
    const quiet = await finished(server, (await server.tabCall(tab, 'translate_start', [[0, 1], 'Français'])).job);
    assert.equal(quiet.pages[1].text, 'Bonjour deux.');
    assert.deepEqual(pagesAsked(from + 2), []);
    await finished(server, (await server.tabCall(tab, 'translate_start', [[0, 1], 'French', true])).job);
    assert.deepEqual(pagesAsked(from + 2), [1, 2]);

    // Text: a byte-order mark, trailing white space gone, one line feed; ".doc" became ".txt".
    const D = join(work, 'D');
    mkdirSync(D);
    const saved = await server.tabCall(tab, 'translate_save', ['Bonjour un.\n\n  ', 'French', join(D, 'x.doc')]);
    assert.equal(saved.error, undefined, saved.error);
    assert.equal(saved.saved, join(D, 'x.txt'));
    assert.equal(saved.status, 'Saved x.txt.');
    assert.deepEqual(readFileSync(join(D, 'x.txt')), Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), Buffer.from('Bonjour un.\n')]));
    // x.txt exists now: another ".doc" path takes the unique name rather than replace a file nobody named.
    const second_save = await server.tabCall(tab, 'translate_save', ['Salut.', 'French', join(D, 'x.doc')]);
    assert.equal(second_save.saved, join(D, 'x (2).txt'));
    assert.equal(readFileSync(join(D, 'x.txt'), 'utf8'), '\ufeffBonjour un.\n');
    // A path the caller named with ".txt" is written as given.
    const named = await server.tabCall(tab, 'translate_save', ['Salut.', 'French', join(D, 'x.txt')]);
    assert.equal(named.saved, join(D, 'x.txt'));

    for (const [args, sentence] of [
      [['  \n', 'French', join(D, 'y.txt')], 'Nothing translated yet.'],
      [['Salut.', 'Frnch', join(D, 'y.txt')], 'Did you mean French?'],
      [['Salut.', '', join(D, 'y.txt')], 'Choose a language to translate into.'],
      [['Salut.', 'French', join(work, 'no-such-folder', 'y.txt')], /^There's no folder .+no-such-folder - choose another place to save it\.$/],
    ]) {
      const r = await server.tabCall(tab, 'translate_save', args);
      assert.match(r.error ?? '', typeof sentence === 'string' ? new RegExp(`^${sentence.replace(/[.?]/g, '\\$&')}$`) : sentence);
    }
    assert.deepEqual(await server.tabCall(tab, 'translate_save', ['Salut.', 'French']), { error: 'Saving needs the app window.' });
  } finally {
    await server.stop();
  }
});

test('the panel is told what it can offer, and the Into box knows a language despite typing mistakes', async () => {
  const server = await startServer();
  try {
    const { tab } = await server.call('open_file', [two('offer.pdf')]);
    const off = await server.tabCall(tab, 'translate_options');
    assert.equal(off.ai, false);
    assert.equal(off.page_count, 2);
    assert.deepEqual(off.chars, ['Hello one.'.length, 'Hello two.'.length]);
    assert.ok(off.languages.includes('French'));
    assert.ok(off.others.length > 0);
    assert.match(off.ai_note, /^Translate uses the AI assistant/);
    assert.equal((await server.tabCall(tab, 'translate_start', [[0], 'French'])).error,
      'The AI assistant is switched off. Turn it on in Settings.');

    await useFake((n, a) => server.call(n, a), fake.url);
    const on = await server.tabCall(tab, 'translate_options');
    assert.equal(on.ai, true);
    assert.equal(on.model, 'fake-model');
    assert.equal(on.consent, true);
    assert.equal(on.page_gbp, null);
    assert.deepEqual(on.pictures, []);

    assert.deepEqual(await server.tabCall(tab, 'translate_language', ['frnch']), { suggest: ['French'], message: 'Did you mean French?' });
    assert.deepEqual(await server.tabCall(tab, 'translate_language', ['FRANÇAIS']), { language: 'French' });
    assert.deepEqual(await server.tabCall(tab, 'translate_language', ['  ']), { suggest: [], message: 'Choose a language to translate into.' });
    assert.equal((await server.tabCall(tab, 'translate_start', [[5, -1], 'French'])).error, 'Choose a page to translate.');
    assert.equal((await server.tabCall(tab, 'translate_cached', ['Frnch'])).error, 'Did you mean French?');
    assert.equal((await server.call('translate_status', ['000000000000'])).error, 'That job is no longer available.');
    assert.deepEqual(await server.call('translate_cancel', ['000000000000']), { ok: true });
  } finally {
    await server.stop();
  }
});

test('Stop keeps what came; kept pages return after a restart and a changed page goes again', async () => {
  const home = mkdtempSync(join(tmpdir(), 'velmorant-translate-home-'));
  const file = writePdf(join(work, 'three.pdf'), [{ text: 'Hello one.' }, { text: 'Hello two.' }, { text: 'Hello three.' }]);
  let server = await startServer({ home });
  try {
    await useFake((n, a) => server.call(n, a), fake.url);
    fake.on('POST', CHAT, byPage());
    let { tab } = await server.call('open_file', [file]);
    await finished(server, (await server.tabCall(tab, 'translate_start', [[0], 'French'])).job);

    // Page 2's first word comes and the rest is held back until it is stopped; page 3 never starts.
    let release;
    const held = new Promise((r) => (release = r));
    fake.on('POST', CHAT, (request) => {
      const reply = byPage()(request);
      for (const piece of reply.stream.slice(1)) piece.until = held;
      return reply;
    });
    const { job } = await server.tabCall(tab, 'translate_start', [[1, 2], 'French']);
    let s;
    try {
      for (const end = Date.now() + 60_000; Date.now() < end; await sleep(10)) {
        s = await server.call('translate_status', [job]);
        if (s.pages[1]?.text) break;
      }
      assert.equal(s.current, 1);
      assert.match(s.progress, /^Translating page 2 \(0 of 2 done\)…$/);
      await server.call('translate_cancel', [job]);
      s = await finished(server, job);
    } finally {
      release();
    }
    assert.equal(s.problem, 'Stopped.');
    assert.equal(s.cancelled, true);
    assert.equal(s.pages[1].done, false);
    assert.ok(s.pages[1].text.startsWith('Bonjour'), s.pages[1].text);
    assert.deepEqual(s.pages[2], { text: '', done: true, empty: true });
    await server.stop();

    server = await startServer({ home });
    ({ tab } = await server.call('open_file', [file]));
    assert.deepEqual((await server.tabCall(tab, 'translate_cached', ['French'])).pages, { 0: 'Bonjour un.' });
    // With the first page gone, page 1 holds other words: it goes again, under its new number.
    assert.equal((await server.tabCall(tab, 'page_op', ['delete', 0])).error, undefined);
    fake.on('POST', CHAT, byPage());
    const from = fake.to(CHAT).length;
    const again = await finished(server, (await server.tabCall(tab, 'translate_start', [[0], 'French'])).job);
    assert.deepEqual(pagesAsked(from), [1]);
    assert.equal(again.pages[0].text, 'Bonjour un.');
    assert.match(readFileSync(join(home, '.vorlane', 'log.txt'), 'utf8'), /translate custom fake-model French pages=1 sent=1 at_once=1 notes=0 problem=false \d+\.\ds/);
  } finally {
    await server.stop();
    rmSync(home, { recursive: true, force: true });
  }
});

test('a password-protected document keeps its translations for this run only', async () => {
  const home = mkdtempSync(join(tmpdir(), 'velmorant-translate-home-'));
  const server = await startServer({ home });
  try {
    await useFake((n, a) => server.call(n, a), fake.url);
    fake.on('POST', CHAT, byPage());
    const locked = lockPdf(two('plain.pdf'), join(work, 'Secret.pdf'), 'pw');
    await server.call('open_file', [locked]);
    const { tab } = await server.call('unlock', ['pw']);
    const s = await finished(server, (await server.tabCall(tab, 'translate_start', [[0, 1], 'French'])).job);
    assert.equal(s.pages[0].text, 'Bonjour un.');
    assert.deepEqual((await server.tabCall(tab, 'translate_cached', ['French'])).pages, { 0: 'Bonjour un.', 1: 'Bonjour deux.' });
    const docs = join(home, '.vorlane', 'docs');
    assert.deepEqual(existsSync(docs) ? readdirSync(docs) : [], []);
    // Its translated PDF keeps the document's password.
    const pdf = join(work, 'Secret - French.pdf');
    const saved = await server.tabCall(tab, 'translate_save_pdf', [{ 0: s.pages[0].text, 1: s.pages[1].text }, 'French', pdf]);
    assert.equal(saved.saved, pdf, saved.error);
    assert.match(execFileSync('qpdf', ['--password=pw', '--show-encryption', pdf]).toString(), /^R = 6$/m);
    assert.throws(() => execFileSync('qpdf', ['--check', pdf], { stdio: 'pipe' }));
  } finally {
    await server.stop();
    rmSync(home, { recursive: true, force: true });
  }
});
