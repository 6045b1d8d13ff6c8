// Tasks over the developer server: each run is task_run then task_status polled until the job
// ends, timed from the call to the answer that says it ended; the better of `passes` runs.
// Every pass saves its results into a folder of its own, <out>/<key>-<pass>.
// Prints "<key>_s <seconds>" and "<key>_outputs <count>" lines for bench/tasks.sh.
//
//   node tasks_client.mjs <velmorant> <runs.json> <out-folder>
//   runs.json: [{ "key": "...", "task": "...", "paths": [...], "opts": {...}, "passes": 2 }, ...]
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startServer } from '../tests/server/harness.mjs';

const [bin, runsFile, out] = process.argv.slice(2);
const runs = JSON.parse(readFileSync(runsFile, 'utf8'));
const server = await startServer({ bin, stderr: 'inherit' });
const post = (name, args) => server.call(name, args);

async function runOnce(run, folder) {
  mkdirSync(folder, { recursive: true });
  const start = performance.now();
  const started = await post('task_run', [run.task, run.paths, { ...run.opts, save_to: folder }]);
  if (started.error) throw new Error(`${run.key}: ${started.error}`);
  for (;;) {
    const s = await post('task_status', [started.job]);
    if (s.state !== 'running') {
      const seconds = (performance.now() - start) / 1000;
      if (s.state !== 'done') throw new Error(`${run.key}: ${s.error}`);
      return { seconds, outputs: s.outputs.length };
    }
    await new Promise((r) => setTimeout(r, 10));
  }
}

try {
  for (const run of runs) {
    let best = Infinity;
    let outputs = 0;
    for (let pass = 1; pass <= (run.passes ?? 2); pass++) {
      const r = await runOnce(run, join(out, `${run.key}-${pass}`));
      best = Math.min(best, r.seconds);
      outputs = r.outputs;
    }
    console.log(`${run.key}_s ${best}`);
    console.log(`${run.key}_outputs ${outputs}`);
  }
} finally {
  await server.stop();
}
