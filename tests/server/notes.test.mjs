// Notes, their export, the comments list and the page tools over the developer server.
import { test, before, after } from '../timed.mjs';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startServer, writePdf, numbered } from './harness.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await server.stop(); });

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const today = () => { const d = new Date(); return `${d.getDate()} ${MONTHS[d.getMonth()]} ${d.getFullYear()}`; };

test('a document without notes exports its heading and one line', async () => {
  const file = join(server.home, 'Letter.pdf');
  writePdf(file, [{ text: 'Dear Sam' }]);
  const { tab } = await server.call('open_file', [file]);
  const r = await server.tabCall(tab, 'export_notes', ['md']);
  assert.equal(r.status, 'Exported your notes as Letter - notes.md.');
  assert.equal(readFileSync(join(server.home, 'Letter - notes.md'), 'utf8'),
    ['# Notes: Letter.pdf', '', `Exported from Velmorant on ${today()}.`, '', '(No notes, highlights or bookmarks yet.)'].join('\n') + '\n');
});

test('a noted highlight shows in the comments and the export; pages go in and come out', async () => {
  const file = join(server.home, 'Lease.pdf');
  writePdf(file, [{ w: 595, h: 842, text: 'Rent due monthly' }, { w: 595, h: 842, text: 'End' }]);
  const { tab } = await server.call('open_file', [file]);
  const words = (await server.tabCall(tab, 'page_layout', [0])).words;
  const rent = words.find((w) => w[4] === 'Rent');
  const marked = await server.tabCall(tab, 'annotate', [0, 'highlight', { rects: [rent.slice(0, 4)] }]);
  const noted = await server.tabCall(tab, 'annot_note', [0, marked.xref, 'Ask about it']);
  assert.equal(noted.status, 'Note added. Point at the highlight to read it.');
  const same = await server.tabCall(tab, 'annot_note', [0, marked.xref, ' Ask about it ']);
  assert.equal(same.status, 'Nothing changed.');
  assert.equal(same.changed, null);
  const list = await server.tabCall(tab, 'comments', []);
  assert.equal(list.count, 1);
  assert.deepEqual([list.pages[0].items[0].kind, list.pages[0].items[0].text, list.pages[0].items[0].note],
    ['highlight', 'Rent', 'Ask about it']);
  const exported = await server.tabCall(tab, 'export_notes', ['json']);
  assert.equal(exported.status, 'Exported 1 highlight as Lease - notes.json.');
  const record = JSON.parse(readFileSync(exported.saved, 'utf8'));
  assert.deepEqual(Object.keys(record), ['app', 'document', 'exported', 'notes', 'bookmarks', 'pages']);

  const three = join(server.home, 'three.pdf');
  writePdf(three, numbered(3));
  const photo = join(server.home, 'wide.png');
  const ppm = Buffer.concat([Buffer.from('P6\n400 300\n255\n'), Buffer.alloc(400 * 300 * 3, 0x80)]);
  writePng(ppm, photo);
  const added = await server.tabCall(tab, 'insert_from_files', [0, [three, photo]]);
  assert.equal(added.status, 'Added 4 pages from 2 files after page 1.');
  assert.deepEqual([added.first, added.added, added.pages.length], [1, 4, 6]);
  const saved = await server.tabCall(tab, 'save', []);
  const pages = execFileSync('mutool', ['pages', saved.saved]).toString();
  assert.equal((pages.match(/<page /g) || []).length, 6);
  assert.match(pages, /<MediaBox l="0" b="0" r="842" t="595" \/>/);

  const picture = await server.tabCall(tab, 'page_picture', [0, 1000]);
  assert.equal(picture.status, 'Page 1 saved as Lease_page1.png.');
  assert.match(execFileSync('file', [picture.saved]).toString(), /4959 x 7017/);
});

function writePng(ppm, target) {
  execFileSync('sh', ['-c', `pnmtopng > "${target}"`], { input: ppm });
}
