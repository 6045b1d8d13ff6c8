// SPDX-License-Identifier: AGPL-3.0-or-later
// pii_scan [false] over the developer server on one document, with ten saved details in the
// keyring of the session bus it runs under. Prints "key value" lines for bench/pii.sh.
//
//   node pii_client.mjs <velmorant> <file.pdf> <details.json>
import { readFileSync } from 'node:fs';
import { startServer } from '../tests/server/harness.mjs';

const [bin, file, detailsFile] = process.argv.slice(2);
const server = await startServer({ bin, stderr: 'inherit' });
try {
  const call = (name, args) => server.callOk(name, args);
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
  await server.stop();
}
