// Unsaved changes survive a crash: the program is killed after the keep delay, started again on
// the same config folder, and offers the changes back exactly as they were.
import { test, after } from '../timed.mjs';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer, writePdf } from './harness.mjs';

const home = mkdtempSync(join(tmpdir(), 'velmorant-kept-'));
after(() => rmSync(home, { recursive: true, force: true }));

const note = '<< /Type /Annot /Subtype /Text /Rect [100 600 120 620] /Contents (remember) >>';
const box = '<< /Type /Annot /Subtype /Square /Rect [200 200 300 260] /C [1 0 0] >>';

// The annotation kinds of each page of a PDF, read by MuPDF's own tool.
function annotations(file) {
  const script = join(home, 'annots.js');
  writeFileSync(script, `
    var doc = new PDFDocument(scriptArgs[0]);
    var out = [];
    for (var i = 0; i < doc.countPages(); i++)
      out.push(doc.loadPage(i).getAnnotations().map(function (a) { return a.getType(); }));
    print(JSON.stringify(out));`);
  return JSON.parse(execFileSync('mutool', ['run', script, file]).toString());
}

async function until(done, what) {
  for (const end = Date.now() + 60_000; Date.now() < end;) {
    if (done()) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.fail(`waited too long for ${what}`);
}

test('changes kept before a crash come back exactly, and undo goes back to the file', async () => {
  const file = writePdf(join(home, 'papers', 'Lease.pdf'), [
    { text: 'Page 1', annots: [note, box] }, { text: 'Page 2' }, { text: 'Page 3' },
  ]);
  const shape = (info) => info.pages.map((p) => [p.w, p.h, p.rot]);

  const first = await startServer({ home, env: { VORLANE_KEEP_AFTER: '0.5' } });
  let opened;
  try {
    opened = await first.call('open_file', [file]);
    assert.equal(opened.kept, null);
    const tab = opened.tab;
    await first.tabCall(tab, 'page_op', ['rotate', 0, 90]);
    await first.tabCall(tab, 'page_op', ['duplicate', 0]);
    const changed = await first.tabCall(tab, 'page_op', ['delete', 3]);
    assert.deepEqual(shape(changed), [[792, 612, 90], [792, 612, 90], [612, 792, 0]]);
    const kept = join(home, '.vorlane', 'kept');
    await until(() => existsSync(kept) && readdirSync(kept).some((f) => f.endsWith('.json')), 'the keep');
  } finally {
    await first.kill('SIGKILL');
  }

  const second = await startServer({ home });
  try {
    const again = await second.call('open_file', [file]);
    assert.equal(again.kept.name, 'Lease.pdf');
    assert.match(again.kept.when, /^today \d\d:\d\d$/);
    assert.deepEqual(shape(again), shape(opened));

    const back = await second.tabCall(again.tab, 'kept_restore');
    assert.equal(back.restored, true);
    assert.equal(back.dirty, true);
    assert.deepEqual(shape(back), [[792, 612, 90], [792, 612, 90], [612, 792, 0]]);

    const saved = await second.tabCall(again.tab, 'save');
    assert.deepEqual(annotations(saved.saved), [['Text', 'Square'], ['Text', 'Square'], []]);

    const undone = await second.tabCall(again.tab, 'undo');
    assert.deepEqual(shape(undone), shape(opened));
    assert.equal(undone.can_undo, false);
  } finally {
    await second.stop();
  }
});

test('nothing is offered for a file that changed since', async () => {
  const file = writePdf(join(home, 'other', 'Note.pdf'), [{ text: 'one' }, { text: 'two' }]);
  const s = await startServer({ home, env: { VORLANE_KEEP_AFTER: '0.2' } });
  try {
    const opened = await s.call('open_file', [file]);
    await s.tabCall(opened.tab, 'page_op', ['rotate', 1, 90]);
    await s.tabCall(opened.tab, 'close_document');
    writePdf(file, [{ text: 'one' }, { text: 'two' }, { text: 'three' }]);
    const again = await s.call('open_file', [file]);
    assert.equal(again.kept, null);
    assert.deepEqual(await s.tabCall(again.tab, 'kept_restore'), { error: "Those changes aren't kept any more." });
  } finally {
    await s.stop();
  }
});

test('stopping the server keeps unsaved changes at once', async () => {
  const own = mkdtempSync(join(tmpdir(), 'velmorant-stop-'));
  try {
    const file = writePdf(join(own, 'Notes.pdf'), [{ text: 'Page 1' }, { text: 'Page 2' }]);
    const first = await startServer({ home: own });  // the usual keep delay: the stop must not wait for it
    const opened = await first.call('open_file', [file]);
    await first.tabCall(opened.tab, 'page_op', ['rotate', 1, 90]);
    await first.kill('SIGTERM');
    const second = await startServer({ home: own });
    try {
      const again = await second.call('open_file', [file]);
      assert.equal(again.kept?.name, 'Notes.pdf');
    } finally {
      await second.stop();
    }
  } finally {
    rmSync(own, { recursive: true, force: true });
  }
});
