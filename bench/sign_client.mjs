// SPDX-License-Identifier: AGPL-3.0-or-later
// sign_document and verify_report over the developer server, each the first call of its kind in
// a fresh program (set-up included), on one document. Prints "key value" lines for
// bench/sign_bench.sh.
//
//   node sign_client.mjs <velmorant> <file.pdf>
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer } from '../tests/server/harness.mjs';

const [bin, file] = process.argv.slice(2);
const seconds = (start) => (Number(process.hrtime.bigint() - start) / 1e9).toFixed(3);
// No time stamps from the internet: the engine's figures are without one too.
const env = { VORLANE_TSA_URLS: 'http://127.0.0.1:9/' };

const home = mkdtempSync(join(tmpdir(), 'velmorant-sign-bench-'));
let signed;
let server = await startServer({ bin, stderr: 'inherit', env, home });
try {
  await server.callOk('identity_create', ['Bench Signer', '123456']);
  await server.callOk('open_file', [file]);
  const start = process.hrtime.bigint();
  signed = (await server.callOk('sign_document', [{ password: '123456', timestamp: false }])).signed;
  console.log(`server_sign_s ${seconds(start)}`);
} finally {
  await server.stop();
}
server = await startServer({ bin, stderr: 'inherit', env, home });
try {
  await server.callOk('open_file', [signed]);
  const start = process.hrtime.bigint();
  const report = await server.callOk('verify_report');
  console.log(`server_verify_s ${seconds(start)}`);
  console.log(`server_verify_level ${report.signatures.map((s) => s.level).join(',')}`);
} finally {
  await server.stop();
}
rmSync(home, { recursive: true, force: true });
