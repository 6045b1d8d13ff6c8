// The words of a scan read over the developer server: open_file, scan_words_start with every
// scanned page, scan_words_status polled to its result, then save_as. Prints "key value" lines
// for bench/scanwords.sh.
//
//   node scanwords_client.mjs <velmorant> <scan.pdf> <saved.pdf>
import { startServer } from '../tests/server/harness.mjs';

const [bin, file, saved] = process.argv.slice(2);
const server = await startServer({ bin, stderr: 'inherit' });
const post = (name, args) => server.call(name, args);

try {
  const opened = await post('open_file', [file]);
  if (opened.error) throw new Error(opened.error);
  const tab = opened.tab;
  const call = (name, args = []) => post('tab_call', [tab, name, args]);
  const start = performance.now();
  const started = await call('scan_words_start', [null]);
  if (started.error) throw new Error(started.error);
  let result;
  while (!result) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    const status = await call('scan_words_status');
    if (status.error) throw new Error(status.error);
    result = status.result;
  }
  const read_s = (performance.now() - start) / 1000;
  if (result.error) throw new Error(result.error);
  const wrote = await call('save_as', [saved]);
  if (wrote.error) throw new Error(wrote.error);
  console.log(`words_s ${read_s}`);
  console.log(`total_s ${(performance.now() - start) / 1000}`);
  console.log(`pages ${started.total}`);
  console.log(`changed ${result.changed.length}`);
  console.log(`status ${result.status}`);
} finally {
  await server.stop();
}
