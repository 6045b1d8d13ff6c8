// Stopping the developer server with SIGTERM while long jobs run their programs: the server
// ends, the programs (and what they started) end with it, its job folders go, and unsaved
// changes are kept. A stand-in tesseract that never finishes plays the slow reader.
import { test } from '../timed.mjs';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer, writePdf } from './harness.mjs';

// Resolves once the check answers true, looking again a little later each time.
async function until(check, what, tries = 2400) {
  for (let i = 0; i < tries; i++) {
    if (check()) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error('never happened: ' + what);
}

const running = (pid) => {
  try {
    const state = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1]?.[0];
    return state !== 'Z';
  } catch {
    return false;
  }
};

// A folder of its own for the server's temporary folders, and a tesseract that writes its own
// process id and its child's into `pids`, then waits for ever.
function setting() {
  const root = mkdtempSync(join(tmpdir(), 'velmorant-stopping-'));
  const bin = join(root, 'bin');
  const temp = join(root, 'tmp');
  mkdirSync(bin);
  mkdirSync(temp);
  const pids = join(root, 'pids');
  const tesseract = join(bin, 'tesseract');
  writeFileSync(tesseract, `#!/bin/sh
case "$1" in --version|--list-langs) echo "tesseract 5.3.0"; echo eng; exit 0;; esac
sleep 600 &
echo "$$ $!" > '${pids}.new' && mv '${pids}.new' '${pids}'
wait
`);
  chmodSync(tesseract, 0o755);
  const env = { PATH: `${bin}:${process.env.PATH}`, TMPDIR: temp };
  return { root, temp, pids, env, readers: () => readFileSync(pids, 'utf8').trim().split(' ').map(Number) };
}

// The server ended on SIGTERM: its readers are gone and none of its folders is left.
async function endedCleanly(server, place) {
  await until(() => existsSync(place.pids), 'tesseract started');
  const readers = place.readers();
  await server.kill('SIGTERM');
  for (const pid of readers) await until(() => !running(pid), `reader ${pid} ended`);
  assert.deepEqual(readdirSync(place.temp), [], 'no job folder is left behind');
}

test('SIGTERM while words in a scan are read ends the readers and keeps the changes', async () => {
  const place = setting();
  const home = mkdtempSync(join(tmpdir(), 'velmorant-server-'));
  try {
    const file = writePdf(join(home, 'Scan.pdf'), [{ text: 'Page 1' }, { text: 'Page 2' }]);
    const server = await startServer({ home, env: place.env });
    const opened = await server.call('open_file', [file]);
    await server.tabCall(opened.tab, 'page_op', ['rotate', 1, 90]);
    const started = await server.call('scan_words_start', [[0, 1]]);
    assert.equal(started.running, true, JSON.stringify(started));
    await endedCleanly(server, place);
    const again = await startServer({ home, env: place.env });
    try {
      assert.equal((await again.call('open_file', [file])).kept?.name, 'Scan.pdf');
    } finally {
      await again.stop();
    }
  } finally {
    rmSync(home, { recursive: true, force: true });
    rmSync(place.root, { recursive: true, force: true });
  }
});

test('SIGTERM during a task ends its programs and removes its temporary folders', async () => {
  const place = setting();
  const server = await startServer({ env: place.env });
  try {
    const picture = join(server.home, 'photo.png');
    // A 1 x 1 grey PNG.
    writeFileSync(picture, Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAAAAAA6fptVAAAACklEQVR4nGNgAAAAAgABSK+kcQAAAABJRU5ErkJggg==', 'base64'));
    const started = await server.call('task_run', ['ocr', [picture], {}]);
    assert.ok(started.job, JSON.stringify(started));
    await until(() => readdirSync(place.temp).length > 0 && existsSync(place.pids), 'the task made its folder and started tesseract');
    await endedCleanly(server, place);
  } finally {
    rmSync(server.home, { recursive: true, force: true });
    rmSync(place.root, { recursive: true, force: true });
  }
});
