// SPDX-License-Identifier: AGPL-3.0-or-later
// extract_save of a workbook over the developer server: the sheets as the page sends them, the
// body made before the clock starts, the first call in a fresh program and a second one. Prints
// "key value" lines for bench/extract_bench.sh.
//
//   node extract_client.mjs <velmorant> <sheets.json> <work folder>
import { readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { startServer } from '../tests/server/harness.mjs';

const [bin, sheetsFile, work] = process.argv.slice(2);
const sheets = readFileSync(sheetsFile, 'utf8');
// Node loads its fetch on the first call (about 0.1 s), which a page's browser never pays: it is
// loaded against a server of this script's own, so the program under test still sees its first call.
const warm = createServer((req, res) => res.end('ok'));
await new Promise((resolve) => warm.listen(0, '127.0.0.1', resolve));
await (await fetch(`http://127.0.0.1:${warm.address().port}/`, { method: 'POST', body: 'x' })).text();
warm.closeAllConnections?.();
await new Promise((resolve) => warm.close(resolve));
const server = await startServer({ bin, stderr: 'inherit' });
try {
  const times = [];
  for (const pass of [1, 2]) {
    const target = join(work, `server-${pass}.xlsx`);
    const body = `["xlsx",${sheets},${JSON.stringify(target)}]`;
    const start = process.hrtime.bigint();
    const r = await fetch(`${server.base}/api/extract_save`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body,
    });
    const answer = await r.json();
    times.push(Number(process.hrtime.bigint() - start) / 1e9);
    if (answer.saved !== target) throw new Error(`extract_save: ${JSON.stringify(answer)}`);
    if (statSync(target).size < 1000) throw new Error('extract_save wrote an empty workbook');
  }
  console.log(`server_first_s ${times[0].toFixed(3)}`);
  console.log(`server_s ${Math.min(...times).toFixed(3)}`);
  console.log(`body_bytes ${sheets.length}`);
} finally {
  await server.stop();
}
