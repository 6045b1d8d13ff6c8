// Web links over the developer server, against a fake website on 127.0.0.1: downloads into
// Downloads, the questions before the own network, the sentences for failures, and the tour.
import { test, before, after } from '../timed.mjs';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { startServer } from './harness.mjs';
import { startSite, pdfBytes } from './web-site.mjs';

let s, site, downloads;
const loopback = { VORLANE_TEST_LOOPBACK: '1' };
// Resolves once the check answers true, looking again whenever `poke` fires or a little later.
async function until(check, what) {
  for (let i = 0; i < 2400; i++) {
    if (check()) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error('never happened: ' + what);
}

before(async () => {
  site = await startSite({
    '/report.pdf': (req, res) => { res.writeHead(200, { 'Content-Type': 'application/pdf' }); res.end(pdfBytes()); },
    // The start of a PDF, then nothing more for as long as the test wants.
    '/slow/report.pdf': (req, res) => {
      res.writeHead(200, { 'Content-Type': 'application/pdf', 'Content-Length': '500000' });
      res.write(pdfBytes());
      res.write(Buffer.alloc(4000, 0x20));
      site.held.add(res);
    },
    // Two gigabytes announced, then a byte a second: the headers alone must decide.
    '/announced-2g.pdf': (req, res) => {
      res.writeHead(200, { 'Content-Type': 'application/pdf', 'Content-Length': String(2048 * 1048576) });
      res.write('%');
      const drip = setInterval(() => res.write(' '), 1000);
      res.on('close', () => clearInterval(drip));
      site.held.add(res);
    },
    '/gzip.pdf': (req, res) => {
      const body = pdfBytes(2);
      if (/\bgzip\b/.test(req.headers['accept-encoding'] ?? '')) {
        res.writeHead(200, { 'Content-Type': 'application/pdf', 'Content-Encoding': 'gzip' });
        res.end(gzipSync(body));
      } else {
        res.writeHead(200, { 'Content-Type': 'application/pdf' });
        res.end(body);
      }
    },
    '/latin1': (req, res) => {
      res.writeHead(200, { 'Content-Type': 'application/pdf', 'Content-Disposition': "attachment; filename*=iso-8859-1''r%E9sum%E9.pdf" });
      res.end(pdfBytes());
    },
  });
  s = await startServer({ env: loopback });
  downloads = join(s.home, 'Downloads');
  mkdirSync(downloads);
});
after(async () => { await s.stop(); await site.stop(); });

const files = () => readdirSync(downloads).sort();

test('a PDF link is saved in Downloads under a free name, whatever its type says', async () => {
  const url = `${site.base}/files/download.php`;
  const first = await s.call('fetch_link', [url]);
  assert.equal(first.status, 'Downloaded to Downloads as download.pdf.', JSON.stringify(first));
  assert.equal(first.path, join(downloads, 'download.pdf'));
  assert.ok(readFileSync(first.path).subarray(0, 5).equals(Buffer.from('%PDF-')));
  const second = await s.call('fetch_link', [url]);
  assert.equal(second.status, 'Downloaded to Downloads as download (2).pdf.');
  const opened = await s.call('open_file', [second.path]);
  assert.equal(opened.pages.length, 2);
  const log = readFileSync(join(s.home, '.vorlane', 'log.txt'), 'utf8');
  assert.match(log, /WARNING VORLANE_TEST_LOOPBACK=1/);
  assert.match(log, new RegExp(`INFO downloaded .*download \\(2\\)\\.pdf \\(\\d+ bytes\\) from ${site.base}/files/download\\.php`));
});

test('a webpage answers its title, or its host when it has none', async () => {
  assert.deepEqual(await s.call('fetch_link', [`${site.base}/page.html`]),
    { webpage: true, url: `${site.base}/page.html`, title: 'Opening hours & prices' });
  const bare = await s.call('fetch_link', [`${site.base}/untitled`]);
  assert.equal(bare.title, '127.0.0.1');
});

test('too big, broken off and the wrong kind leave nothing behind', async () => {
  const before = files();
  const cases = [
    ['/announced-150.pdf', 'That PDF is too big to download here (150 MB; the limit is 100 MB).'],
    ['/stream-101.pdf', 'That PDF is too big to download here (the limit is 100 MB).'],
    ['/drop.pdf', "That link couldn't be opened - check the address, and that this computer is online."],
    ['/photo.jpg', 'That link is a photo, not a PDF or a webpage. Download it, then open it with Choose a file.'],
    ['/status/401', "That website won't share the file without signing in - download it in your browser, then open it here."],
    ['/status/403', "That website won't share the file without signing in - download it in your browser, then open it here."],
    ['/status/404', "There's nothing at that address (the website says it can't be found)."],
    ['/status/429', 'The website is busy - try again in a minute.'],
    ['/status/500', "The website couldn't give us that file (it answered 500)."],
    ['/status/503', "The website couldn't give us that file (it answered 503)."],
  ];
  for (const [path, sentence] of cases) {
    const r = await s.call('fetch_link', [site.base + path]);
    assert.equal(r.error, sentence, path);
  }
  assert.deepEqual(files(), before, 'no partial file and no target');
});

test('redirects onto the own network ask first and reach nothing', async () => {
  const hosts = [
    ['http://10.0.0.1/', '10.0.0.1'],
    ['http://[::ffff:192.168.1.1]/', '::ffff:192.168.1.1'],
    [`http://localhost:${site.port}/a.pdf`, 'localhost'],
  ];
  for (const [target, host] of hosts) {
    const seen = site.requests.length;
    const r = await s.call('fetch_link', [`${site.base}/redirect/${encodeURIComponent(target)}`]);
    assert.equal(r.ask_private, true, JSON.stringify(r));
    assert.equal(r.host, host);
    assert.equal(site.requests.slice(seen).filter((u) => u === '/a.pdf').length, 0);
  }
  const agreed = await s.call('fetch_link', [`${site.base}/redirect/${encodeURIComponent(`http://localhost:${site.port}/a.pdf`)}`, true]);
  assert.match(agreed.status ?? '', /^Downloaded to Downloads as a( \(\d+\))?\.pdf\.$/, JSON.stringify(agreed));
});

test('pasted text that is no web link is refused before any request', async () => {
  const seen = site.requests.length;
  assert.equal((await s.call('fetch_link', ['  '])).error, 'Paste a web address first.');
  assert.equal((await s.call('fetch_link', ['ftp://example.com/a.pdf'])).error, 'Only web addresses (starting https://) can be opened this way.');
  assert.equal((await s.call('fetch_link', ['report'])).error, "That doesn't look like a web address - check it and try again.");
  assert.equal((await s.call('fetch_link', ['https://no-such-host.invalid/a.pdf'])).error,
    "That website can't be found - check the address, and that this computer is online.");
  assert.equal(site.requests.length, seen);
});

test('without the test switch, this computer is asked about first', async () => {
  const plain = await startServer();
  try {
    mkdirSync(join(plain.home, 'Downloads'));
    const seen = site.requests.length;
    const url = `${site.base}/a.pdf`;
    assert.deepEqual(await plain.call('fetch_link', [url]), { ask_private: true, host: '127.0.0.1' });
    assert.deepEqual(await plain.call('webpage_to_pdf', [`${site.base}/page.html`, 'Hours']), { ask_private: true, host: '127.0.0.1' });
    assert.equal(site.requests.length, seen, 'the site saw nothing');
    const r = await plain.call('fetch_link', [url, true]);
    assert.equal(r.status, 'Downloaded to Downloads as a.pdf.');
  } finally {
    await plain.stop();
  }
});

test('the tour is a fresh copy in the config folder, saved to Documents', async () => {
  const a = await s.call('sample_path');
  const b = await s.call('sample_path');
  assert.equal(a.path, join(s.home, '.vorlane', 'sample', 'Welcome to Velmorant.pdf'));
  assert.equal(b.path, a.path);
  mkdirSync(join(s.home, 'Documents'), { recursive: true });
  const opened = await s.call('open_file', [a.path]);
  assert.ok(opened.pages.length >= 3);
  await s.tabCall(opened.tab, 'page_op', ['rotate', 0, 90]);
  const saved = await s.tabCall(opened.tab, 'save');
  assert.equal(saved.status, 'Saved as Welcome to Velmorant_edited.pdf.', JSON.stringify(saved));
  assert.ok(existsSync(join(s.home, 'Documents', 'Welcome to Velmorant_edited.pdf')));
});

test('a compressed PDF is decoded, and a name in Latin-1 comes out right', async () => {
  const zipped = await s.call('fetch_link', [`${site.base}/gzip.pdf`]);
  assert.match(zipped.status ?? '', /^Downloaded to Downloads as gzip( \(\d+\))?\.pdf\.$/, JSON.stringify(zipped));
  assert.equal((await s.call('open_file', [zipped.path])).pages.length, 2);
  const named = await s.call('fetch_link', [`${site.base}/latin1`]);
  assert.equal(named.status, 'Downloaded to Downloads as résumé.pdf.', JSON.stringify(named));
});

test('a PDF announced past the limit is refused on its headers, while it trickles', async () => {
  const r = await s.call('fetch_link', [`${site.base}/announced-2g.pdf`]);
  assert.equal(r.error, 'That PDF is too big to download here (2048 MB; the limit is 100 MB).');
  assert.ok(!files().some((f) => f.startsWith('announced-2g')), files().join(', '));
});

test('a partial file in the way: another program\'s means the next name, a killed run\'s goes', async () => {
  const own = await startServer({ env: loopback });
  try {
    const folder = join(own.home, 'Downloads');
    mkdirSync(folder);
    // A process id that no longer runs: a shell that has ended.
    const gone = execFileSync('sh', ['-c', 'echo $$'], { encoding: 'utf8' }).trim();
    writeFileSync(join(folder, `report.pdf.${gone}.part`), 'half of a download');
    writeFileSync(join(folder, 'a.pdf.part'), 'a browser is still at it');
    const cases = [
      ['/report.pdf', 'Downloaded to Downloads as report.pdf.'],
      ['/a.pdf', 'Downloaded to Downloads as a (2).pdf.'],
      ['/a.pdf', 'Downloaded to Downloads as a (3).pdf.'],
    ];
    for (const [path, status] of cases) assert.equal((await own.call('fetch_link', [site.base + path])).status, status, path);
    assert.deepEqual(readdirSync(folder).sort(), ['a (2).pdf', 'a (3).pdf', 'a.pdf.part', 'report.pdf']);
  } finally {
    await own.stop();
  }
});

test('a download killed half way leaves no file under its name, and the next one takes it', async () => {
  const first = await startServer({ env: loopback });
  const folder = join(first.home, 'Downloads');
  mkdirSync(folder);
  const answer = first.call('fetch_link', [`${site.base}/slow/report.pdf`]).catch(() => null);
  await until(() => readdirSync(folder).some((f) => f.endsWith('.part')), 'a partial file');
  await first.kill('SIGKILL');
  await answer;
  assert.ok(!readdirSync(folder).includes('report.pdf'), 'the name appears only with the whole file');
  const second = await startServer({ home: first.home, env: loopback });
  try {
    const r = await second.call('fetch_link', [`${site.base}/report.pdf`]);
    assert.equal(r.status, 'Downloaded to Downloads as report.pdf.', JSON.stringify(r));
    assert.deepEqual(readdirSync(folder), ['report.pdf'], 'the killed run\'s partial file was cleared');
  } finally {
    await second.stop();
  }
});
