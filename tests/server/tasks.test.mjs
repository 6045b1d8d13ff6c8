// Tasks over the developer server: prepare, run, status, and the files they leave.
import { test, before, after } from '../timed.mjs';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer, writePdf, numbered } from './harness.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await server.stop(); });

test('the task list has its groups and tasks in order', async () => {
  const r = await server.call('task_list', []);
  assert.equal(r.groups.length, 6);
  assert.equal(r.tasks.length, 21);
  assert.deepEqual(r.tasks.filter((t) => t.home).map((t) => t.id), ['combine', 'convert', 'smaller', 'photos', 'ocr']);
});

test('prepare names what it leaves out; a combine and a split leave their files beside the sources', async () => {
  const a = join(server.home, 'a.pdf');
  const b = join(server.home, 'b.pdf');
  writePdf(a, numbered(3));
  writePdf(b, numbered(2));
  writeFileSync(join(server.home, 'notes.txt'), 'words');
  const prepared = await server.call('task_prepare', ['combine', [a, a, join(server.home, 'notes.txt'), join(server.home, 'gone.pdf')]]);
  assert.equal(prepared.rejected, 'notes.txt was left out - this works with PDFs. gone.pdf can\'t be found any more.');
  assert.deepEqual(prepared.files.map((f) => f.name), ['a.pdf']);
  assert.equal(prepared.options[0].default, 'a combined');

  const { job } = await server.call('task_run', ['combine', [a, b], { name: 'Annual' }]);
  const done = await server.finished(job);
  assert.equal(done.state, 'done');
  assert.equal(done.progress, 'Done.');
  assert.equal(done.outputs[0].name, 'Annual.pdf');
  assert.equal(execFileSync('qpdf', ['--show-npages', join(server.home, 'Annual.pdf')]).toString().trim(), '5');

  const split = await server.finished((await server.call('task_run', ['split', [a], { mode: 'Every page as its own file' }])).job);
  assert.equal(split.outputs[0].name, 'a_pages');
  for (const n of ['a_p001.pdf', 'a_p002.pdf', 'a_p003.pdf']) assert.ok(existsSync(join(server.home, 'a_pages', n)), n);
  assert.deepEqual(await server.call('task_status', ['000000000000']), { error: 'That job has finished and been forgotten - run it again.' });
});

// Whether the process runs (a zombie waiting to be reaped counts as gone).
function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch {
    return false;
  }
}

test('a program a job started ends when the server does', async () => {
  const bin = mkdtempSync(join(tmpdir(), 'velmorant-bin-'));
  const pids = join(bin, 'pids');
  writeFileSync(join(bin, 'soffice'), `#!/bin/sh\necho $$ >> '${pids}'\nsleep 600 &\necho $! >> '${pids}'\nwait\n`);
  chmodSync(join(bin, 'soffice'), 0o755);
  const other = await startServer({ env: { PATH: `${bin}:${process.env.PATH}` } });
  try {
    const txt = join(other.home, 'letter.txt');
    writeFileSync(txt, 'Dear reader');
    const { job } = await other.call('task_run', ['convert', [txt]]);
    assert.ok(job);
    let started = [];
    for (const end = Date.now() + 60_000; Date.now() < end && started.length < 2;) {
      await new Promise((r) => setTimeout(r, 50));
      started = existsSync(pids) ? readFileSync(pids, 'utf8').trim().split('\n').filter(Boolean) : [];
    }
    assert.equal(started.length, 2, 'the fake LibreOffice and its helper started');
    await other.stop();
    for (const pid of started) {
      for (const end = Date.now() + 60_000; Date.now() < end && alive(pid);) await new Promise((r) => setTimeout(r, 20));
      assert.equal(alive(pid), false, `process ${pid} outlived the server`);
    }
  } finally {
    await other.stop();
    rmSync(bin, { recursive: true, force: true });
  }
});
