// open_file over a developer server started for the measurement, on Word files. "first": the
// first open of the program run (LibreOffice makes the copy), then the open after closing the tab
// (the cached copy), best of three. "four": four files opened by four clients at once, as the
// server's first work. Prints "key value" lines for bench/convert_bench.sh.
//
//   node convert_client.mjs <velmorant> first <file.docx>
//   node convert_client.mjs <velmorant> four <file.docx>...
import { startServer } from '../tests/server/harness.mjs';

const [bin, mode, ...files] = process.argv.slice(2);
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
  if (mode === 'first') {
    const first = await open(files[0]);
    console.log(`first_s ${first.s}`);
    console.log(`pages ${first.record.pages.length}`);
    console.log(`via ${first.record.converted.via}`);
    let cached = Infinity;
    let tab = first.record.tab;
    for (let i = 0; i < 3; i++) {
      await post('tab_call', [tab, 'close_document', []]);
      const again = await open(files[0]);
      cached = Math.min(cached, again.s);
      tab = again.record.tab;
    }
    console.log(`cached_s ${cached}`);
  } else {
    const start = performance.now();
    const all = await Promise.all(files.map((f) => post('open_file', [f])));
    console.log(`four_s ${(performance.now() - start) / 1000}`);
    console.log(`four_ok ${all.filter((r) => !r.error && r.converted?.via === 'libreoffice').length}`);
  }
} finally {
  await server.stop();
}
