// The rename, duplicates, zip and video tasks over the developer server, as the page runs them.
import { test, before, after } from '../timed.mjs';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, lstatSync, mkdirSync, readdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startServer } from './harness.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await server.stop(); });

test('rename: the preview shows what will happen, the run does it', async () => {
  const dir = join(server.home, 'trip');
  mkdirSync(dir);
  const files = ['b.jpg', 'A.jpg', 'c.png'].map((n) => { writeFileSync(join(dir, n), n); return join(dir, n); });
  const opts = { mode: 'Number them 001, 002…', text: 'Trip ', start: 9 };
  const preview = await server.call('rename_preview', [files, opts]);
  assert.deepEqual(preview.rows.map((r) => `${r.old}>${r.new}`), ['A.jpg>Trip 009.jpg', 'b.jpg>Trip 010.jpg', 'c.png>Trip 011.png']);
  assert.equal(preview.changes, 3);
  assert.equal(preview.rejected, null);
  const done = await server.runTask('rename', files, opts);
  assert.equal(done.state, 'done');
  assert.deepEqual(done.outputs.map((o) => o.name), ['Trip 009.jpg', 'Trip 010.jpg', 'Trip 011.png']);
  assert.equal(readFileSync(join(dir, 'Trip 009.jpg'), 'utf8'), 'A.jpg');
});

test('zip and unzip: a folder goes in whole, and a hostile zip unpacks only what is safe inside its folder', async () => {
  const photos = join(server.home, 'Photos');
  mkdirSync(join(photos, 'sub'), { recursive: true });
  writeFileSync(join(photos, 'one.txt'), 'one');
  writeFileSync(join(photos, 'sub', 'two.txt'), 'two');
  const zipped = await server.runTask('zip', [photos]);
  assert.equal(zipped.state, 'done', JSON.stringify(zipped));
  assert.equal(zipped.outputs[0].name, 'Photos.zip');
  const listed = execFileSync('unzip', ['-Z1', join(server.home, 'Photos.zip')]).toString().trim().split('\n').sort();
  assert.deepEqual(listed, ['Photos/one.txt', 'Photos/sub/two.txt']);

  // A zip holding a link to the home folder and a file "through" it, made by zip itself.
  const hostile = join(server.home, 'hostile');
  mkdirSync(hostile);
  symlinkSync(server.home, join(hostile, 'home'));
  execFileSync('zip', ['-q', '--symlinks', join(server.home, 'evil.zip'), 'home'], { cwd: hostile });
  writeFileSync(join(hostile, 'note.txt'), 'safe');
  execFileSync('zip', ['-q', join(server.home, 'evil.zip'), 'note.txt'], { cwd: hostile });
  const unzipped = await server.runTask('unzip', [join(server.home, 'evil.zip')]);
  assert.equal(unzipped.state, 'done', JSON.stringify(unzipped));
  const out = join(server.home, 'evil');
  assert.deepEqual(readdirSync(out), ['note.txt']);
  assert.ok(unzipped.log.includes('skip home: a link'));
  assert.equal(readFileSync(join(out, 'note.txt'), 'utf8'), 'safe');
});

test('duplicates: a link beside its photo never moves the real photo', async () => {
  const dir = join(server.home, 'album');
  mkdirSync(dir);
  writeFileSync(join(dir, 'zz photo.jpg'), 'the only real photo');
  symlinkSync(join(dir, 'zz photo.jpg'), join(dir, 'a.jpg'));
  const done = await server.runTask('duplicates', [dir], { move: true });
  assert.equal(done.state, 'done', JSON.stringify(done));
  assert.equal(done.outputs[0].name, 'duplicates_report.txt');
  assert.match(done.log.join('\n'), /0 duplicate group\(s\), 0\.0 MB recoverable/);
  assert.equal(readFileSync(join(dir, 'zz photo.jpg'), 'utf8'), 'the only real photo');
  assert.ok(lstatSync(join(dir, 'a.jpg')).isSymbolicLink());
  assert.equal(existsSync(join(dir, '_duplicates')), false);
});

test('cut a clip: the part asked for, its streams copied', async () => {
  const clip = join(server.home, 'song.mp3');
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'sine=duration=5', '-c:a', 'libmp3lame', clip]);
  const done = await server.runTask('media_trim', [clip], { start: '1', end: '0:03' });
  assert.equal(done.state, 'done', JSON.stringify(done));
  assert.equal(done.outputs[0].name, 'song_trimmed.mp3');
  const seconds = Number(execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0',
    join(server.home, 'song_trimmed.mp3')]).toString());
  assert.ok(Math.abs(seconds - 2) < 0.3, `${seconds} s`);
});
