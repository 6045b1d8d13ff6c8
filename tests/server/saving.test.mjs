// Saving and writing files over the developer server: the source renamed, deleted or saved over,
// the one writer (links replaced, pipes and folders refused), names and paths that are no file
// names, the regular-file check before every route, and a stop that doesn't wait for busy calls.
import { test, before, after } from '../timed.mjs';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import {
  existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, symlinkSync, unlinkSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer, writePdf, numbered } from './harness.mjs';

let server;
let temp;  // the server's own temporary folder (TMPDIR)
before(async () => {
  temp = mkdtempSync(join(tmpdir(), 'velmorant-tmp-'));
  // Job folders left by a program that was killed, and one of a program still running.
  mkdirSync(join(temp, 'vorlane_2147483-abcdef', 'pieces'), { recursive: true });
  mkdirSync(join(temp, `vorlane_${process.pid}-ghijkl`));
  mkdirSync(join(temp, 'vorlane_notours'));
  for (const kind of ['vm-ocr-', 'vm-xlsx-', 'vm-print-', 'vorlane_scan_']) mkdirSync(join(temp, `${kind}2147483-abcdef`));
  server = await startServer({ env: { TMPDIR: temp } });
});
after(async () => {
  await server.stop();
  rmSync(temp, { recursive: true, force: true });
});

const pages = (file) => Number(execFileSync('qpdf', ['--show-npages', file]).toString().trim());

test('stale job folders of a program that no longer runs are cleared at start', () => {
  assert.deepEqual(readdirSync(temp).filter((n) => n.startsWith('vorlane_') || n.startsWith('vm-')).sort(),
    [`vorlane_${process.pid}-ghijkl`, 'vorlane_notours']);
});

test('a document saves after a Save As over its own file, a rename and a deletion', async () => {
  const file = writePdf(join(server.home, 'Keep', 'A.pdf'), numbered(4));
  const { tab } = await server.callOk('open_file', [file]);
  await server.tabCall(tab, 'page_op', ['delete', 0]);
  assert.equal((await server.tabCall(tab, 'save_as', [file])).status, 'Saved as A.pdf.');
  await server.tabCall(tab, 'page_op', ['delete', 0]);
  assert.equal((await server.tabCall(tab, 'save', [])).status, 'Saved as A.pdf.');
  assert.equal(pages(file), 2);

  renameSync(file, join(server.home, 'Keep', 'B.pdf'));
  await server.tabCall(tab, 'page_op', ['rotate', 0, 90]);
  assert.equal((await server.tabCall(tab, 'save_as', ['C.pdf'])).saved, join(server.home, 'Keep', 'C.pdf'));
  unlinkSync(join(server.home, 'Keep', 'B.pdf'));
  await server.tabCall(tab, 'page_op', ['delete', 0]);
  assert.equal((await server.tabCall(tab, 'save_as', [join(server.home, 'Keep', 'D.pdf')])).status, 'Saved as D.pdf.');
  assert.equal(pages(join(server.home, 'Keep', 'D.pdf')), 1);
  mkdirSync(join(server.home, 'Keep', 'dir.pdf'));
  assert.deepEqual(await server.tabCall(tab, 'save_as', [join(server.home, 'Keep', 'dir.pdf')]),
    { error: "There's a folder called dir.pdf there - choose another name." });
  await server.tabCall(tab, 'close_document', []);
});

test('a document opened from another kind of file says where its PDF was saved', async () => {
  const file = join(server.home, 'Letters', 'note.txt');
  mkdirSync(join(server.home, 'Letters'), { recursive: true });
  writeFileSync(file, 'Dear Sam,\nSee you soon.\n');
  const { tab, converted } = await server.callOk('open_file', [file]);
  assert.equal(converted.from, 'note.txt');
  const cases = [
    { op: 'save', args: [], status: 'Saved as note_edited.pdf in the folder of note.txt.', saved: join(server.home, 'Letters', 'note_edited.pdf') },
    { op: 'save_as', args: [join(server.home, 'Out', 'Sam.pdf')], status: 'Saved as Sam.pdf in Out.', saved: join(server.home, 'Out', 'Sam.pdf') },
  ];
  mkdirSync(join(server.home, 'Out'), { recursive: true });
  for (const c of cases) {
    const got = await server.tabCall(tab, c.op, c.args);
    assert.equal(got.status, c.status, c.op);
    assert.equal(got.saved, c.saved, c.op);
    assert.ok(existsSync(c.saved), c.op);
  }
  await server.tabCall(tab, 'close_document', []);
});

test('paths holding control characters are refused before anything is written', async () => {
  const file = writePdf(join(server.home, 'Nul', 'Doc.pdf'), numbered(1));
  const { tab } = await server.callOk('open_file', [file]);
  const sheet = { kind: 'table', name: 'T', columns: [{ key: 'a', label: 'A' }], rows: [{ cells: ['1'], page: 1 }] };
  const sentence = "That name holds a character a file name can't have (a control character). Type the name again.";
  const nul = join(server.home, 'Nul', 'a\u0000b.csv');
  const calls = [
    ['extract_save', ['csv', [sheet], nul]],
    ['translate_save', ['Bonjour.', 'French', join(server.home, 'Nul', 'a\u0000.txt')]],
    ['export_notes', ['md', join(server.home, 'Nul', 'a\u0000b.md')]],
    ['identity_export', [join(server.home, 'Nul', 'a\u0000.cer')]],
    ['save_as', [join(server.home, 'Nul', 'line\nbreak.pdf')]],
    ['open_file', [join(server.home, 'Nul', 'Doc.pdf\u0000.txt')]],
  ];
  for (const [name, args] of calls) assert.deepEqual(await server.tabCall(tab, name, args), { error: sentence }, name);
  assert.deepEqual(readdirSync(join(server.home, 'Nul')), ['Doc.pdf']);
  await server.tabCall(tab, 'close_document', []);
});

test('writers replace a link instead of writing through it, refuse a pipe, and start in the document folder', async () => {
  const dir = join(server.home, 'Links');
  const file = writePdf(join(dir, 'Letter.pdf'), numbered(1));
  writeFileSync(join(dir, 'precious.txt'), 'precious');
  symlinkSync(join(dir, 'precious.txt'), join(dir, 'out.csv'));
  const { tab } = await server.callOk('open_file', [file]);
  const sheet = { kind: 'table', name: 'T', columns: [{ key: 'a', label: 'A' }], rows: [{ cells: ['1'], page: 1 }] };
  assert.equal((await server.tabCall(tab, 'extract_save', ['csv', [sheet], 'out.csv'])).saved, join(dir, 'out.csv'));
  assert.equal(readFileSync(join(dir, 'precious.txt'), 'utf8'), 'precious');
  assert.match(readFileSync(join(dir, 'out.csv'), 'utf8'), /^\uFEFFA,Page/);
  assert.equal((await server.tabCall(tab, 'translate_save', ['Bonjour.', 'French', 'fr.txt'])).saved, join(dir, 'fr.txt'));

  execFileSync('mkfifo', [join(dir, 'pipe.md')]);
  assert.deepEqual(await server.tabCall(tab, 'export_notes', ['md', join(dir, 'pipe.md')]),
    { error: "pipe.md isn't a file that can be replaced - choose another name." });
  assert.equal((await server.tabCall(tab, 'export_notes', ['json', 'n.json'])).saved, join(dir, 'n.json'));
  assert.deepEqual(readdirSync(dir).filter((n) => n.endsWith('.tmp')), []);
  await server.tabCall(tab, 'close_document', []);
});

test('a pipe or a folder named like a document is refused at once, whatever its kind', async () => {
  const dir = join(server.home, 'Odd');
  mkdirSync(join(dir, 'folder.txt'), { recursive: true });
  mkdirSync(join(dir, 'dir.docx'));
  mkdirSync(join(dir, 'scan.pdf'));
  execFileSync('mkfifo', [join(dir, 'pipe.txt')]);
  execFileSync('mkfifo', [join(dir, 'pipe.docx')]);
  for (const name of ['folder.txt', 'dir.docx', 'scan.pdf']) {
    assert.deepEqual(await server.call('open_file', [join(dir, name)]),
      { error: `${name} is a folder, not a file - choose a file inside it.` }, name);
  }
  for (const name of ['pipe.txt', 'pipe.docx']) {
    assert.deepEqual(await server.call('open_file', [join(dir, name)]),
      { error: "This file doesn't look like a PDF we can read - it may be damaged." }, name);
  }
  const file = writePdf(join(dir, 'Doc.pdf'), numbered(1));
  const { tab } = await server.callOk('open_file', [file]);
  assert.deepEqual(await server.tabCall(tab, 'insert_from_files', [0, [join(dir, 'scan.pdf')]]),
    { error: 'scan.pdf is a folder, not a file - choose a file inside it.' });
  await server.tabCall(tab, 'close_document', []);
});

test('files whose names hold a newline or a tab open, save and go through a batch as they are', async () => {
  const dir = join(server.home, 'Odd names');
  const odd = writePdf(join(dir, 'two\nlines.pdf'), numbered(2));
  const tabbed = writePdf(join(dir, 'tab\there.pdf'), numbered(1));
  const plain = writePdf(join(dir, 'plain.pdf'), numbered(1));
  const { tab, name } = await server.callOk('open_file', [odd]);
  assert.equal(name, 'two\nlines.pdf');
  await server.tabCall(tab, 'page_op', ['rotate', 0, 90]);
  assert.equal((await server.tabCall(tab, 'save', [])).saved, join(dir, 'two\nlines_edited.pdf'));
  // Save As over an existing file keeps its name; a name still to be made is typed again.
  assert.equal((await server.tabCall(tab, 'save_as', [tabbed])).saved, tabbed);
  assert.equal(pages(tabbed), 2);
  await server.tabCall(tab, 'close_document', []);
  const numbers = await server.finished((await server.call('task_run', ['numbers', [odd, tabbed, plain], {}])).job);
  assert.equal(numbers.state, 'done', JSON.stringify(numbers));
  assert.deepEqual(numbers.outputs.map((o) => o.name).sort(),
    ['plain_numbered.pdf', 'tab\there_numbered.pdf', 'two\nlines_numbered.pdf']);
  const prepared = await server.call('task_prepare', ['rename', [odd, plain]]);
  assert.equal(prepared.rejected, null);
  assert.equal(prepared.files.length, 2);
});

test('every writer answers a path it cannot write with a sentence and writes nothing elsewhere', async () => {
  const dir = join(server.home, 'Writers');
  const file = writePdf(join(dir, 'Letter.pdf'), numbered(1));
  const { tab } = await server.callOk('open_file', [file]);
  const sheet = { kind: 'table', name: 'T', columns: [{ key: 'a', label: 'A' }], rows: [{ cells: ['1'], page: 1 }] };
  const before = existsSync(join(server.home, 'Documents')) ? readdirSync(join(server.home, 'Documents')) : [];
  for (const target of ['/proc/self/mem', '-o/tmp/x.pdf', join(dir, 'gone', 'mine.md')]) {
    const answers = {};
    for (const [name, args] of [
      ['export_notes', ['md', target]],
      ['extract_save', ['csv', [sheet], target]],
      ['translate_save', ['Bonjour.', 'French', target]],
      ['save_as', [target]],
    ]) {
      const r = await server.tabCall(tab, name, args);
      assert.ok(r.error, `${name} ${target}: ${JSON.stringify(r)}`);
      assert.match(r.error, /\.$/);
      answers[name] = r.error;
    }
    // One rule: the notes answer as Save As and the data export do (the translation words its own).
    assert.equal(answers.export_notes, answers.save_as, target);
    assert.equal(answers.export_notes, answers.extract_save, target);
  }
  const afterwards = existsSync(join(server.home, 'Documents')) ? readdirSync(join(server.home, 'Documents')) : [];
  assert.deepEqual(afterwards, before);
  assert.ok(!existsSync('/tmp/x.md') && !existsSync(join(dir, '-o')));
  await server.tabCall(tab, 'close_document', []);
});

test('a combined file is named by the name typed, never placed by it', async () => {
  const dir = join(server.home, 'Combine');
  const a = writePdf(join(dir, 'a.pdf'), numbered(2));
  const b = writePdf(join(dir, 'b.pdf'), numbered(1));
  const cases = [
    ['/tmp/x', '_tmp_x.pdf'],
    ['../../escape', '.._.._escape.pdf'],
    ['sub/dir', 'sub_dir.pdf'],
    ['   ', 'Combined.pdf'],
    ['..', '_.pdf'],
    ['Tab\there', 'Tabhere.pdf'],
  ];
  for (const [name, expected] of cases) {
    const done = await server.finished((await server.call('task_run', ['combine', [a, b], { name }])).job);
    assert.equal(done.state, 'done', name);
    assert.deepEqual(done.outputs.map((o) => o.path), [join(dir, expected)], name);
    assert.equal(pages(join(dir, expected)), 3);
  }
  // Eight runs at once take eight names, each counted from the name asked for.
  const jobs = await Promise.all(Array.from({ length: 8 }, () => server.call('task_run', ['watermark', [a], { text: 'DRAFT' }])));
  const names = [];
  for (const { job } of jobs) names.push(...(await server.finished(job)).outputs.map((o) => o.name));
  assert.deepEqual(names.sort(), ['a_watermarked.pdf', ...Array.from({ length: 7 }, (_, i) => `a_watermarked (${i + 2}).pdf`)].sort());
});

test('a stop during a long call ends the program in time and keeps the changes', async () => {
  const home = mkdtempSync(join(tmpdir(), 'velmorant-stop-'));
  try {
    const file = writePdf(join(home, 'Long.pdf'), Array.from({ length: 1500 }, (_, i) => ({ text: `Page ${i + 1} of a long one` })));
    const s = await startServer({ home, env: { VORLANE_KEEP_AFTER: '0.2', TMPDIR: temp } });
    const { tab } = await s.callOk('open_file', [file]);
    await s.tabCall(tab, 'page_op', ['rotate', 0, 90]);
    const kept = join(home, '.vorlane', 'kept');
    for (const end = Date.now() + 60_000; Date.now() < end && !(existsSync(kept) && readdirSync(kept).some((f) => f.endsWith('.pdf')));)
      await new Promise((r) => setTimeout(r, 100));
    await s.tabCall(tab, 'page_op', ['rotate', 1, 90]);
    // Busy for long: many searches, each over every page.
    const busy = Array.from({ length: 40 }, () => s.tabCall(tab, 'search', ['zzz']).catch(() => null));
    // One answered: the others wait their turn behind the one now under way.
    await Promise.race(busy);
    const asked = Date.now();
    await s.kill('SIGTERM');
    const took = (Date.now() - asked) / 1000;
    await Promise.all(busy);
    assert.ok(took < 3, `ended after ${took} s`);
    assert.ok(readdirSync(kept).some((f) => f.endsWith('.pdf')));
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});
