// Pictures on a page over the developer server, pinned to their tab.
import { test, before, after } from '../timed.mjs';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startServer, writePdf } from './harness.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await server.stop(); });

// 32 x 24 pixels, red on the left half, blue on the right.
const W = 32, H = 24;
const hex = Array.from({ length: W * H }, (_, p) => ((p % W) < W / 2 ? 'FF0000' : '0000FF')).join('');

function picturePdf(file, content) {
  return writePdf(file, [{ stream: content, images: [{ name: 'Im1', w: W, h: H, hex }] }]);
}

test('a mirrored picture comes out as PNG and the page road answers for its own tab', async () => {
  const mirrored = picturePdf(join(server.home, 'mirrored.pdf'), 'q -128 0 0 96 228 500 cm /Im1 Do Q');
  const first = await server.call('open_file', [mirrored]);
  const other = await server.call('open_file', [writePdf(join(server.home, 'other.pdf'), [{ text: 'No pictures' }])]);
  const layout = await server.tabCall(first.tab, 'page_layout', [0]);
  assert.equal(layout.images.length, 1);
  assert.deepEqual(layout.images[0].rect, [100, 196, 228, 292]);
  const got = await server.tabCall(first.tab, 'picture_get', [0, 0, layout.images[0].xref]);
  assert.equal(got.mime, 'image/png');
  assert.deepEqual([got.w, got.h, got.dpi, got.inline, got.smaller], [W, H, 18, false, false]);
  const none = await server.tabCall(other.tab, 'picture_get', [0, 0]);
  assert.deepEqual(none, { error: 'That picture is no longer on the page.' });

  const copied = await server.tabCall(first.tab, 'picture_copy', [0, 0]);
  assert.deepEqual(copied, { error: "Copying pictures isn't available on this computer - use Save picture instead." });
  const noPath = await server.tabCall(first.tab, 'picture_save', [0, 0]);
  assert.deepEqual(noPath, { error: 'Saving a picture needs the app window.' });
  const folder = join(server.home, 'D');
  mkdirSync(folder);
  const saved = await server.tabCall(first.tab, 'picture_save', [0, 0, null, join(folder, 'x.gif')]);
  assert.equal(saved.saved, join(folder, 'x.png'));
  assert.equal(saved.status, 'Picture saved as x.png.');
  assert.match(execFileSync('file', [saved.saved]).toString(), /PNG image data, 32 x 24/);
  assert.ok(!existsSync(join(folder, 'x.gif')));
});

test('replacing and undoing leaves the image object as it was', async () => {
  const file = picturePdf(join(server.home, 'Report.pdf'), 'q 128 0 0 96 100 500 cm /Im1 Do Q');
  const { tab } = await server.call('open_file', [file]);
  const xref = (await server.tabCall(tab, 'page_layout', [0])).images[0].xref;
  const show = (pdf) => execFileSync('mutool', ['show', pdf, 'trailer/Root/Pages/Kids/1/Resources/XObject/Im1']).toString();
  const before = show((await server.tabCall(tab, 'save_as', [join(server.home, 'before.pdf')])).saved);
  const ppm = Buffer.concat([Buffer.from('P6\n40 30\n255\n'), Buffer.alloc(40 * 30 * 3, 0x20)]);
  const photo = join(server.home, 'new.png');
  writeFileSync(photo, execFileSync('pnmtopng', { input: ppm }));
  const replaced = await server.tabCall(tab, 'picture_replace', [0, 0, photo, xref]);
  assert.equal(replaced.status, 'Picture replaced.');
  assert.equal(replaced.can_undo, true);
  const moved = await server.tabCall(tab, 'picture_replace', [0, 0, photo, xref]);
  assert.deepEqual(moved, { error: 'That picture is no longer on the page.' });
  const undone = await server.tabCall(tab, 'undo', []);
  assert.equal(undone.can_undo, false);
  const saved = await server.tabCall(tab, 'save_as', [join(server.home, 'after.pdf')]);
  assert.equal(show(saved.saved), before);
  assert.match(before, /\/Width 32/);
});
