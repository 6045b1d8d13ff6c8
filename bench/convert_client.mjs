// open_file over the developer server on Word files: the first open (LibreOffice makes the copy),
// the open after closing the tab (the cached copy), and four files opened by four clients at
// once. Prints "key value" lines for bench/convert_bench.sh.
//
//   node convert_client.mjs <velmorant> <file.docx> <four-file.docx>...
import { startServer } from '../tests/server/harness.mjs';

const [bin, file, ...four] = process.argv.slice(2);
const server = await startServer({ bin, stderr: 'inherit' });
const post = (name, args) => server.call(name, args);

async function open(path) {
  const start = performance.now();
  const record = await post('open_file', [path]);
  const s = (performance.now() - start) / 1000;
  if (record.error) throw new Error(`${path}: ${record.error}`);
  return { s, record };
}

try {
  const first = await open(file);
  console.log(`first_s ${first.s}`);
  console.log(`pages ${first.record.pages.length}`);
  console.log(`via ${first.record.converted.via}`);
  let cached = Infinity;
  let tab = first.record.tab;
  for (let i = 0; i < 3; i++) {
    await post('tab_call', [tab, 'close_document', []]);
    const again = await open(file);
    cached = Math.min(cached, again.s);
    tab = again.record.tab;
  }
  console.log(`cached_s ${cached}`);

  const start = performance.now();
  const all = await Promise.all(four.map((f) => post('open_file', [f])));
  console.log(`four_s ${(performance.now() - start) / 1000}`);
  console.log(`four_ok ${all.filter((r) => !r.error && r.converted?.via === 'libreoffice').length}`);
} finally {
  await server.stop();
}
