// SPDX-License-Identifier: AGPL-3.0-or-later
// pii_scan [false] over the developer server on one document, with ten saved details in the
// keyring of the session bus it runs under. Prints "key value" lines for bench/pii.sh.
//
//   node pii_client.mjs <velmorant> <file.pdf> <details.json>
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freePort } from '../tests/server/harness.mjs';

const [bin, file, detailsFile] = process.argv.slice(2);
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
  await call('details_set', [JSON.parse(readFileSync(detailsFile, 'utf8'))]);
  await call('open_file', [file]);
  const start = process.hrtime.bigint();
  const scan = await call('pii_scan', [false]);
  console.log(`scan_s ${(Number(process.hrtime.bigint() - start) / 1e9).toFixed(3)}`);
  console.log(`scan_items ${scan.items.length}`);
  console.log(`details_saved ${scan.details_saved}`);
  const kinds = {};
  for (const item of scan.items) kinds[item.kind] = (kinds[item.kind] || 0) + 1;
  console.log(`scan_kinds ${Object.entries(kinds).map(([k, n]) => `${k}=${n}`).join(',')}`);
} finally {
  child.kill('SIGTERM');
  rmSync(home, { recursive: true, force: true });
}
