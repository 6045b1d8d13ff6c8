// share_check, final_copy and protect_copy over the developer server on one document.
// Prints "key value" lines for bench/share.sh.
//
//   node share_client.mjs <velmorant> <file.pdf> <work folder>
import { copyFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { startServer } from '../tests/server/harness.mjs';

const [bin, source, work] = process.argv.slice(2);
const file = join(work, basename(source));
copyFileSync(source, file);

const server = await startServer({ bin, stderr: 'inherit' });
try {
  const call = (name, args) => server.callOk(name, args);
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
  await server.stop();
}
