// Signatures and initials over the developer server: keeping, showing, previewing and removing
// them, placing one on a page through tab_call, and where to sign.
import { test, before, after } from '../timed.mjs';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { statSync, existsSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { startServer, writePdf } from './harness.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await server.stop(); });

const ink = { type: 'ink', strokes: [[[0.1, 0.5], [0.9, 0.5]]], colour: '#1a237e' };
const isPng = (url) => typeof url === 'string' && url.startsWith('data:image/png;base64,');

test('the five signature calls keep owner-only files and answer as they should', async () => {
  const config = join(server.home, '.vorlane');
  assert.deepEqual(await server.call('signature_get', ['initials']), { signature: null });
  assert.deepEqual(await server.call('signature_get', ['stamp']), { error: 'Unknown signature kind.' });

  const kept = await server.call('signature_set', [ink]);
  assert.equal(kept.signature.type, 'ink');
  assert.equal(kept.signature.colour, '#1a237e');
  assert.equal(kept.signature.name, null);
  assert.ok(isPng(kept.preview));
  assert.ok(kept.aspect > 1, String(kept.aspect));
  assert.equal(statSync(join(config, 'signature.json')).mode & 0o777, 0o600);
  assert.equal(statSync(config).mode & 0o777, 0o700);
  assert.deepEqual(await server.call('signature_get', []), kept);

  const typed = await server.call('signature_set', [{ type: 'typed', name: '  A. L.  ', font: 'Not A Font', colour: '#000000' }, 'initials']);
  assert.equal(typed.signature.type, 'typed');
  assert.equal(typed.signature.name, 'A. L.');
  assert.equal(statSync(join(config, 'initials.json')).mode & 0o777, 0o600);

  const preview = await server.call('signature_preview', [{ type: 'ink', strokes: [[[0.5, 0.1], [0.5, 0.9]]] }]);
  assert.ok(isPng(preview.preview));
  assert.ok(preview.aspect < 1, 'an upright stroke is taller than wide');
  assert.deepEqual(await server.call('signature_preview', [{ type: 'ink', strokes: [[[0.2, 0.2]]] }]),
    { error: 'Draw your signature first.' });
  assert.deepEqual(await server.call('signature_preview', [{ type: 'typed', name: ' ' }]), { error: 'Type your name first.' });
  assert.deepEqual(await server.call('signature_preview', [{ type: 'paint' }]), { error: 'Unknown signature type.' });

  const { fonts } = await server.call('signature_fonts', []);
  assert.ok(fonts.length <= 8);
  assert.ok(fonts.some((f) => f.label === 'DancingScript-Regular'), JSON.stringify(fonts.map((f) => f.label)));
  for (const f of fonts) {
    assert.equal(f.id, f.label);
    assert.ok(f.url.startsWith('data:font/ttf;base64,'));
  }

  assert.deepEqual(await server.call('signature_clear', ['initials']), { signature: null, status: 'Saved initials removed.' });
  assert.ok(!existsSync(join(config, 'initials.json')));
  assert.deepEqual(await server.call('signature_clear', ['initials']), { signature: null, status: 'Saved initials removed.' });
});

test('a kept signature placed by a click is a stamp 160 points wide in the saved file', async () => {
  await server.call('signature_set', [ink]);
  await server.call('signature_clear', ['initials']);
  const file = join(server.home, 'form.pdf');
  writePdf(file, [{ text: 'Signature: ____________' }, { text: 'Page two' }]);
  const { tab } = await server.call('open_file', [file]);

  const places = (await server.tabCall(tab, 'sign_places', [])).places;
  assert.equal(places.length, 1, JSON.stringify(places));
  const [place] = places;
  assert.equal(place.page, 0);
  assert.equal(place.kind, 'signature');
  assert.equal(place.label, 'Signature');
  assert.equal(place.source, 'line');
  assert.ok(place.rect[2] - place.rect[0] <= 200);
  const blank = (await server.tabCall(tab, 'page_layout', [0])).words.find((w) => w[4] === '____________');
  assert.ok(Math.abs(place.rect[3] - (blank[3] + 3)) < 0.06, `${place.rect} under ${blank}`);

  assert.deepEqual(await server.tabCall(tab, 'annotate', [0, 'signature', { pt: [200, 300], slot: 'initials' }, {}]),
    { error: 'Set up your initials first.' });
  assert.deepEqual(await server.tabCall(tab, 'annotate', [5, 'signature', { pt: [200, 300] }, {}]),
    { error: "That page doesn't exist." });
  assert.equal((await server.tabCall(tab, 'document_info', [])).can_undo, false);
  const placed = await server.tabCall(tab, 'annotate', [0, 'signature', { pt: [200, 300] }, {}]);
  assert.equal(placed.status, 'Signature added. To move or resize, click it with Select.');
  assert.ok(Number.isInteger(placed.xref));
  assert.equal(placed.can_undo, true);

  const saved = await server.tabCall(tab, 'save', []);
  assert.ok(!saved.error, JSON.stringify(saved));
  const objects = execFileSync('mutool', ['show', saved.path, 'grep']).toString().split('\n');
  const stamps = objects.filter((o) => o.includes('/Subtype/Stamp'));
  assert.equal(stamps.length, 1, stamps.join('\n'));
  assert.match(stamps[0], /\/Subj\(Signature\)/);
  const rect = stamps[0].match(/\/Rect\[([-\d. ]+)\]/)[1].trim().split(/\s+/).map(Number);
  assert.ok(Math.abs(rect[2] - rect[0] - 160) < 0.5, String(rect));
});
