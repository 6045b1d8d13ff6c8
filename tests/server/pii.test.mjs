// SPDX-License-Identifier: AGPL-3.0-or-later
// Personal details over the developer server: a phone number found on this computer, nothing
// sent to quick decisions the person hasn't agreed to, and removal that outlives saving.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { startServer, writePdf } from './harness.mjs';
import { startFakeAi } from './fake-ai.mjs';

const PHONE = 'BT /F1 12 Tf 72 720 Td (Dear Sam) Tj 0 -14 Td (Call us on 020 7946 0958 today) Tj 0 -14 Td (Thank you) Tj ET';

test('a phone number is found, not sent without agreement, and removed for good', async () => {
  const s = await startServer();
  const fake = await startFakeAi();
  try {
    const file = writePdf(join(s.home, 'docs', 'phone.pdf'), [{ stream: PHONE }, { text: 'Page two' }]);
    const { tab } = await s.call('open_file', [file]);
    const scan = await s.tabCall(tab, 'pii_scan', [false]);
    assert.equal(scan.items.length, 1, JSON.stringify(scan));
    const [phone] = scan.items;
    assert.equal(phone.text, '020 7946 0958');
    assert.equal(phone.kind, 'phone');
    assert.equal(phone.conf, 0.8);
    assert.equal(phone.context, 'Call us on 020 7946 0958 today');
    assert.equal(phone.page, 0);
    assert.equal(scan.ai_used, false);

    // Switched on and chosen, but never agreed to: nothing goes, and the note says why.
    const set = await s.call('ai_settings_set', [{ enabled: true, decide: { provider: 'relay' }, base_urls: { relay: fake.url } }]);
    assert.equal(set.error, undefined);
    const asked = await s.tabCall(tab, 'pii_scan', []);
    assert.equal(asked.ai_note, "You haven't agreed to send documents to Tavisk AI yet.");
    assert.equal(asked.items[0].conf, 0.8);
    assert.equal(fake.requests.length, 0);

    assert.deepEqual(await s.tabCall(tab, 'pii_redact', [[{ ...phone, page: 2 }]]), { error: "That page doesn't exist." });
    const removed = await s.tabCall(tab, 'pii_redact', [[phone]]);
    assert.equal(removed.status, 'Removed 1 item for good - the text is gone from the file, not just covered. Save to keep it.');
    assert.equal(removed.dirty, true);
    const saved = await s.tabCall(tab, 'save', []);
    assert.equal(saved.error, undefined, JSON.stringify(saved));
    const text = execFileSync('pdftotext', [saved.saved_to ?? saved.path, '-'], { encoding: 'utf8' });
    assert.doesNotMatch(text, /7946/);
    assert.match(text, /Dear Sam/);
    assert.match(text, /Thank you/);
  } finally {
    await fake.close();
    await s.stop();
  }
});
