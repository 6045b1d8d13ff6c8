// The editor's page calls over the developer server: annotate, then the page as drawn.
import { test, before, after } from '../timed.mjs';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startServer, writePdf } from './harness.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await server.stop(); });

test('a highlight, a box and a redaction answer EditResults and redraw the page', async () => {
  const file = join(server.home, 'edit.pdf');
  writePdf(file, [{ w: 612, h: 792, rotate: 90, text: 'Hello world' }]);
  const opened = await server.call('open_file', [file]);
  const tab = opened.tab;
  const layout = await server.tabCall(tab, 'page_layout', [0]);
  const hello = layout.words.find((w) => w[4] === 'Hello');
  assert.ok(hello, JSON.stringify(layout.words));

  const before = await server.tabCall(tab, 'render_page', [0, 1]);
  const marked = await server.tabCall(tab, 'annotate', [0, 'highlight', { rects: [hello.slice(0, 4)] }]);
  assert.equal(marked.status, 'Highlighted.');
  assert.deepEqual(marked.changed, [0]);
  assert.equal(marked.dirty, true);
  assert.equal(typeof marked.xref, 'number');
  const afterHighlight = await server.tabCall(tab, 'render_page', [0, 1]);
  assert.notEqual(afterHighlight.src, before.src);

  const box = await server.tabCall(tab, 'annotate', [0, 'rect', { rect: [100, 100, 200, 160] }, { color: '#ff0000', width: 2 }]);
  assert.equal(box.status, 'Box added.');
  const kinds = (await server.tabCall(tab, 'page_layout', [0])).annots.map((a) => a.kind);
  assert.deepEqual(kinds, ['highlight', 'box']);

  const gone = await server.tabCall(tab, 'annotate', [0, 'redact', { rects: [hello.slice(0, 4)], text: true }]);
  assert.equal(gone.status, 'Removed for good - the hidden text is gone from the file, not just covered.');
  const words = (await server.tabCall(tab, 'page_layout', [0])).words.map((w) => w[4]);
  assert.deepEqual(words, ['world']);

  const refused = await server.tabCall(tab, 'annotate', [0, 'note', { pt: [10, 10], text: '  ' }]);
  assert.deepEqual(refused, { error: 'Type a note first.' });
  const undone = await server.tabCall(tab, 'undo', []);
  assert.equal(undone.can_undo, true);
  const back = (await server.tabCall(tab, 'page_layout', [0])).words.map((w) => w[4]);
  assert.deepEqual(back, ['Hello', 'world']);
});
