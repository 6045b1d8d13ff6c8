// Webpages made into PDFs by the real WebKitGTK printer, on its own X server (no display here),
// from a fake website on 127.0.0.1.
import { test, before, after } from '../timed.mjs';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdirSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { BIN, startServer } from './harness.mjs';
import { startSite, pdfBytes } from './web-site.mjs';

const words = (n) => Array.from({ length: n }, (_, i) => `word${i}`).join(' ');
let s, site, downloads;
before(async () => {
  site = await startSite({
    '/print.html': (req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      // About three A4 pages of text, and a picture from a name of this computer, which the
      // guard must refuse while the page still prints.
      const paragraphs = Array.from({ length: 3 }, (_, i) =>
        `<h1 style="page-break-before:${i ? 'always' : 'auto'}">Chapter ${i + 1}</h1><p>${words(300)}</p>`).join('');
      res.end(`<!DOCTYPE html><html><head><title>Printing test</title></head><body>
        <img src="http://localhost:${site.port}/spy.png" alt="">${paragraphs}<p>Closing line.</p></body></html>`);
    },
    '/spy.png': (req, res) => { res.writeHead(200, { 'Content-Type': 'image/png' }); res.end(); },
    // A table of 40 columns, far wider than the paper.
    '/wide.html': (req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      const cells = (r) => Array.from({ length: 40 }, (_, c) => `<td>R${r}C${c + 1}</td>`).join('');
      const rows = Array.from({ length: 5 }, (_, r) => `<tr>${cells(r + 1)}</tr>`).join('');
      res.end(`<!DOCTYPE html><html><head><title>Wide</title><style>td{padding:4px 12px;border:1px solid #888;white-space:nowrap}</style></head>
        <body><table>${rows}</table></body></html>`);
    },
    // A PDF, sent as one and as something else: WebKit would show it in its own viewer.
    '/paper.pdf': (req, res) => { res.writeHead(200, { 'Content-Type': 'application/pdf' }); res.end(pdfBytes()); },
    '/paper': (req, res) => { res.writeHead(200); res.end(pdfBytes()); },
  });
  s = await startServer({ env: { VORLANE_TEST_LOOPBACK: '1' } });
  downloads = join(s.home, 'Downloads');
  mkdirSync(downloads);
});
after(async () => { await s.stop(); await site.stop(); });

test('a webpage printed to an A4 PDF with its words, within the margins, and tagged', async () => {
  const url = `${site.base}/print.html`;
  const r = await s.call('webpage_to_pdf', [url, 'Printing/test?']);
  assert.equal(r.status, 'Made a PDF of the webpage and saved it in Downloads as Printing test.pdf.', JSON.stringify(r));
  const info = execFileSync('pdfinfo', [r.path], { encoding: 'utf8' });
  assert.match(info, /Page size:\s+595(\.\d+)? x 842(\.\d+)? pts/);
  assert.match(info, /Pages:\s+3\n/);
  assert.match(info, /Title:\s+Printing test\n/);
  assert.match(info, new RegExp(`Subject:\\s+Made from the webpage ${url.replace(/[.?]/g, '\\$&')}\\n`));
  assert.match(info, /Creator:\s+Velmorant \(from a webpage\)\n/);
  const text = execFileSync('pdftotext', [r.path, '-'], { encoding: 'utf8' });
  for (const w of ['Chapter 1', 'Chapter 3', 'word299', 'Closing line.']) assert.ok(text.includes(w), w);
  const boxes = execFileSync('pdftotext', ['-bbox', r.path, '-'], { encoding: 'utf8' });
  for (const m of boxes.matchAll(/<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)"/g)) {
    const [x0, y0, x1, y1] = m.slice(1).map(Number);
    assert.ok(x0 >= 35 && y0 >= 35 && x1 <= 560 && y1 <= 807, `a word at ${m.slice(1)} is inside the margins`);
  }
  assert.ok(!site.requests.includes('/spy.png'), 'the picture on localhost was never fetched');
  assert.deepEqual(readdirSync(downloads).filter((f) => f.endsWith('.part') || f.startsWith('.')), []);
});

test('two prints at once both succeed, under their own names', async () => {
  const url = `${site.base}/page.html`;
  const [a, b] = await Promise.all([s.call('webpage_to_pdf', [url, 'Twice']), s.call('webpage_to_pdf', [url, 'Twice'])]);
  assert.deepEqual([a.error, b.error], [undefined, undefined]);
  assert.deepEqual([a.path, b.path].sort(), [join(downloads, 'Twice (2).pdf'), join(downloads, 'Twice.pdf')]);
});

test('a page that never finishes loading is given up, leaving nothing', async () => {
  const before = readdirSync(downloads).sort();
  // The page call has the full minute; the printer's own mode is tried with a short limit.
  const out = join(s.home, 'held.pdf');
  let said = '', code = 0;
  try {
    await promisify(execFile)(BIN, ['--print-webpage', `${site.base}/hold`, out, '3'],
      { env: { ...process.env, HOME: s.home, DISPLAY: '', VORLANE_TEST_LOOPBACK: '1' }, encoding: 'utf8', timeout: 30000 });
  } catch (e) {
    said = e.stdout;
    code = e.code;
  }
  assert.equal(code, 1);
  assert.match(said, /The webpage took too long to load\.\n$/);
  assert.deepEqual(readdirSync(s.home).filter((f) => f.startsWith('held')), []);
  assert.deepEqual(readdirSync(downloads).sort(), before);
});

test('a wide page is shrunk to the paper, its last column kept', async () => {
  const r = await s.call('webpage_to_pdf', [`${site.base}/wide.html`, 'Wide']);
  assert.equal(r.error, undefined, JSON.stringify(r));
  const text = execFileSync('pdftotext', ['-layout', r.path, '-'], { encoding: 'utf8' });
  for (const cell of ['R1C1', 'R1C20', 'R1C40', 'R5C40']) assert.ok(text.includes(cell), `${cell} is printed`);
  const boxes = execFileSync('pdftotext', ['-bbox', r.path, '-'], { encoding: 'utf8' });
  for (const m of boxes.matchAll(/<word xMin="([\d.]+)" yMin="[\d.]+" xMax="([\d.]+)"/g))
    assert.ok(Number(m[2]) <= 560, `a word ending at ${m[2]} is on the paper`);
});

test('an address that is a PDF is refused as a file, whatever its type says', async () => {
  const before = readdirSync(downloads).sort();
  for (const path of ['/paper.pdf', '/paper']) {
    const r = await s.call('webpage_to_pdf', [site.base + path, 'Paper']);
    assert.equal(r.error, 'The webpage couldn\'t be loaded: it is a file, not a webpage.', path);
  }
  assert.deepEqual(readdirSync(downloads).sort(), before);
});

// The processes in the printer's process group: itself, its X server and WebKit's.
function printerGroup(home) {
  const lines = execFileSync('ps', ['-eo', 'pid=,pgid=,args='], { encoding: 'utf8' }).split('\n');
  const printer = lines.find((l) => l.includes('--print-webpage') && l.includes(home));
  if (!printer) return null;
  const pgid = printer.trim().split(/\s+/)[1];
  return { pgid, pids: lines.map((l) => l.trim().split(/\s+/)).filter((f) => f[1] === pgid).map((f) => f[0]) };
}

// Starts a print of the held page under a name, waits for the printer's processes, then kills
// the program outright and waits for the printer to be gone: the printer's group as it was.
async function killWhilePrinting(own, name) {
  const answer = own.call('webpage_to_pdf', [`${site.base}/hold`, name]).catch(() => null);
  let group = null;
  for (let i = 0; i < 2400 && !(group && group.pids.length >= 3); i++) {
    group = printerGroup(own.home);
    await new Promise((r) => setTimeout(r, 25));
  }
  assert.ok(group, 'the printer started');
  await own.kill('SIGKILL');
  await answer;
  for (let i = 0; i < 2400 && printerGroup(own.home) !== null; i++) await new Promise((r) => setTimeout(r, 25));
  return group;
}

test('a program killed outright while printing leaves no printer behind', async () => {
  const own = await startServer({ env: { VORLANE_TEST_LOOPBACK: '1' } });
  mkdirSync(join(own.home, 'Downloads'));
  const group = await killWhilePrinting(own, 'Held');
  const left = () => execFileSync('ps', ['-eo', 'pid=,pgid='], { encoding: 'utf8' }).split('\n')
    .map((l) => l.trim().split(/\s+/)).filter((f) => f[1] === group.pgid);
  for (let i = 0; i < 2400 && left().length; i++) await new Promise((r) => setTimeout(r, 25));
  assert.deepEqual(left(), [], 'nothing of the printer\'s group runs on');
});

test('a program killed outright while printing leaves no PDF under the name, and the next run clears what it left', async () => {
  const own = await startServer({ env: { VORLANE_TEST_LOOPBACK: '1' } });
  const folder = join(own.home, 'Downloads');
  mkdirSync(folder);
  await killWhilePrinting(own, 'Long page');
  assert.ok(!readdirSync(folder).includes('Long page.pdf'), `no PDF under the name: ${readdirSync(folder)}`);
  const next = await startServer({ home: own.home, env: { VORLANE_TEST_LOOPBACK: '1' } });
  try {
    const r = await next.call('webpage_to_pdf', [`${site.base}/print.html`, 'Long page']);
    assert.equal(r.path, join(folder, 'Long page.pdf'), JSON.stringify(r));
    assert.deepEqual(readdirSync(folder), ['Long page.pdf'], 'the partial file of the killed run is gone');
  } finally {
    await next.stop();
  }
});
