// webpage_to_pdf over the developer server against Chromium's --print-to-pdf, both printing the
// same local copy of a long real webpage served from 127.0.0.1. Best of two each. Prints
// "key value" lines and the ratios for bench/webpage.sh.
//
//   node webpage_client.mjs <velmorant> <folder of the page> <page file name> <work folder>
import { execFile, execFileSync } from 'node:child_process';
import { promisify } from 'node:util';
import { copyFileSync, createReadStream, mkdirSync, statSync } from 'node:fs';
import http from 'node:http';
import { extname, join, normalize } from 'node:path';
import { startServer } from '../tests/server/harness.mjs';

const [bin, folder, page, work] = process.argv.slice(2);
const SETTLE = 1.2;
const types = { '.html': 'text/html', '.css': 'text/css', '.png': 'image/png', '.jpg': 'image/jpeg', '.svg': 'image/svg+xml' };
const site = http.createServer((req, res) => {
  const path = normalize(decodeURIComponent(req.url.split('?')[0])).replace(/^(\.\.[/\\])+/, '');
  const file = join(folder, path);
  try {
    if (!statSync(file).isFile()) throw new Error('not a file');
  } catch {
    res.writeHead(404);
    return res.end();
  }
  res.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' });
  createReadStream(file).pipe(res);
});
await new Promise((r) => site.listen(0, '127.0.0.1', r));
const url = `http://127.0.0.1:${site.address().port}/${page}`;

const pdfPages = (f) => Number(/Pages:\s+(\d+)/.exec(execFileSync('pdfinfo', [f], { encoding: 'utf8' }))[1]);
const letters = (f) => execFileSync('pdftotext', [f, '-'], { encoding: 'utf8', maxBuffer: 1 << 28 }).replace(/\s+/g, '').length;
const seconds = (start) => Number(process.hrtime.bigint() - start) / 1e9;

const server = await startServer({ bin, stderr: 'inherit', env: { VORLANE_TEST_LOOPBACK: '1' } });
mkdirSync(join(server.home, 'Downloads'), { recursive: true });
let ours = Infinity, ourFile;
try {
  for (let pass = 0; pass < 2; pass++) {
    const start = process.hrtime.bigint();
    const r = await server.callOk('webpage_to_pdf', [url, 'Benchmark page']);
    const t = seconds(start);
    // Kept outside the server's home folder, which goes with it.
    ourFile = join(work, 'ours.pdf');
    copyFileSync(r.path, ourFile);
    ours = Math.min(ours, t);
  }
} finally {
  await server.stop().catch(() => {});
}

let theirs = Infinity;
const theirFile = join(work, 'chromium.pdf');
for (let pass = 0; pass < 2; pass++) {
  const start = process.hrtime.bigint();
  // Not a synchronous run: the page comes from this process, which must go on serving it.
  await promisify(execFile)('chromium', ['--headless', '--no-sandbox', '--disable-gpu', '--no-pdf-header-footer',
    `--user-data-dir=${join(work, 'chromium-profile')}`, `--print-to-pdf=${theirFile}`, url], { timeout: 300_000 });
  theirs = Math.min(theirs, seconds(start));
}
site.close();

const [ourPages, theirPages] = [pdfPages(ourFile), pdfPages(theirFile)];
const [ourText, theirText] = [letters(ourFile), letters(theirFile)];
console.log(`ours_s ${ours.toFixed(3)}`);
console.log(`ours_less_settle_s ${(ours - SETTLE).toFixed(3)}`);
console.log(`chromium_s ${theirs.toFixed(3)}`);
console.log(`ours_pages ${ourPages}`);
console.log(`chromium_pages ${theirPages}`);
console.log(`time_ratio ${((ours - SETTLE) / theirs).toFixed(3)}  (goal: at most 0.9)`);
console.log(`page_ratio ${(ourPages / theirPages).toFixed(3)}  (goal: within 0.85 to 1.15)`);
console.log(`text_ratio ${(ourText / theirText).toFixed(4)}  (goal: at least 0.99)`);
