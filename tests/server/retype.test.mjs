// The retyping calls through tab_call on a page stored turned a quarter.
import { test, before, after } from '../timed.mjs';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { execFileSync } from 'node:child_process';
import { startServer, writePdf } from './harness.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await server.stop(); });

const stream = 'BT /F1 12 Tf 1 0 0 1 72 700 Tm (Hello there my friend) Tj 1 0 0 1 72 685.6 Tm (a second line of words) Tj ' +
  '1 0 0 1 72 600 Tm (Far below) Tj ET';

test('text_info, fix_text, paragraph_fit and edit_paragraph on a turned page', async () => {
  const file = join(server.home, 'turned.pdf');
  writePdf(file, [{ rotate: 90, stream }]);
  const { tab } = await server.call('open_file', [file]);
  const words = (await server.tabCall(tab, 'page_layout', [0])).words;
  const at = (word) => {
    const w = words.find((x) => x[4] === word);
    assert.ok(w, word);
    return [(w[0] + w[2]) / 2, (w[1] + w[3]) / 2];
  };
  const [hx, hy] = at('Hello');
  const info = await server.tabCall(tab, 'text_info', [0, hx, hy]);
  assert.equal(info.span.text, 'Hello there my friend');
  assert.equal(info.block.text, 'Hello there my friend a second line of words');
  assert.equal(info.font.kind, 'standard');
  assert.equal(info.font.fallback, 'Arial, Helvetica, sans-serif');
  assert.deepEqual(await server.tabCall(tab, 'text_info', [0, 5, 5]), { none: true });

  const fixed = await server.tabCall(tab, 'fix_text', [0, hx, hy, 'Howdy there my friend']);
  assert.equal(fixed.status, "Line replaced using built-in helv (original 'Helvetica' not available).");
  assert.equal(fixed.can_undo, true);

  const [fx, fy] = at('Far');
  const fit = await server.tabCall(tab, 'paragraph_fit', [0, fx, fy, 'Far off', 12]);
  assert.equal(fit.fits, true);
  assert.equal(fit.used, 12);
  const times = await server.tabCall(tab, 'edit_paragraph', [0, fx, fy, 'Far off', 12, null, 'Times Bold']);
  assert.equal(times.status, 'Paragraph replaced using Times Bold.');
  assert.deepEqual(await server.tabCall(tab, 'edit_paragraph', [0, fx, fy, 'x', 12, null, 'Papyrus']), { error: 'Unknown font.' });

  const saved = await server.tabCall(tab, 'save', []);
  assert.ok(!saved.error, JSON.stringify(saved));
  const text = execFileSync('pdftotext', [saved.path, '-']).toString();
  assert.match(text, /Howdy there my friend/);
  assert.match(text, /Far off/);
  assert.match(text, /a second line of words/);
  assert.doesNotMatch(text, /Hello/);
});
