// share_check, final_copy and protect_copy over the developer server on one document.
// Prints "key value" lines for bench/share.sh.
//
//   node share_client.mjs <velmorant> <file.pdf> <work folder>
import { spawn } from 'node:child_process';
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { freePort } from '../tests/server/harness.mjs';

const [bin, source, work] = process.argv.slice(2);
const file = join(work, basename(source));
copyFileSync(source, file);

const home = mkdtempSync(join(tmpdir(), 'velmorant-bench-'));
const port = await freePort();
const child = spawn(bin, ['--serve', String(port)], {
  env: { ...process.env, HOME: home, DISPLAY: '' },
  stdio: ['ignore', 'pipe', 'inherit'],
});
try {
  await new Promise((resolve, reject) => {
    let banner = '';
    const timer = setTimeout(() => reject(new Error('server did not start')), 15000);
    child.stdout.on('data', (d) => {
      banner += d;
      if (banner.includes('\n')) { clearTimeout(timer); resolve(); }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`server exited ${code}`)); });
  });
  const call = async (name, args) => {
    const r = await fetch(`http://127.0.0.1:${port}/api/${name}`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args),
    });
    const a = await r.json();
    if (a.error) throw new Error(`${name}: ${a.error}`);
    return a;
  };
  const timed = async (name, args) => {
    const start = process.hrtime.bigint();
    const a = await call(name, args);
    return [Number(process.hrtime.bigint() - start) / 1e9, a];
  };
  await call('open_file', [file]);
  const [check, found] = await timed('share_check', [file]);
  const [final] = await timed('final_copy', [false]);
  const [protect] = await timed('protect_copy', ['bench-password']);
  console.log(`check_s ${check.toFixed(3)}`);
  console.log(`check_items ${found.items.length}`);
  console.log(`final_s ${final.toFixed(3)}`);
  console.log(`protect_s ${protect.toFixed(3)}`);
} finally {
  child.kill('SIGTERM');
  rmSync(home, { recursive: true, force: true });
}
