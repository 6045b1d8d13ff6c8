// Digital signing over HTTP: the identity, signed copies beside the document, the report on
// the file on disk, trusting another signer, and the status a signed file shows on opening.
import { test, before, after } from '../timed.mjs';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startServer, writePdf, numbered } from './harness.mjs';

let s;
const env = { VORLANE_TSA_URLS: 'http://127.0.0.1:9/' };  // no time stamps from the internet in tests

before(async () => { s = await startServer({ env }); });
after(async () => { await s.stop(); });

const pdfsig = (file) => {
  try {
    return execFileSync('pdfsig', ['-nocert', file], { encoding: 'utf8' });
  } catch (e) {
    return String(e.stdout);
  }
};

async function open(file) {
  const r = await s.call('open_file', [file]);
  assert.ok(r.tab, JSON.stringify(r));
  return r.tab;
}

test('setting up an identity: refusals, then the summary', async () => {
  assert.equal((await s.call('identity_get')).exists, false);
  assert.equal((await s.call('identity_create', ['  ', '123456'])).error,
    "Type your name as you'd like it to appear on signatures.");
  assert.equal((await s.call('identity_create', ['Sam Example', '12345'])).error,
    "Choose a password of at least 6 characters - you'll type it each time you sign.");
  const made = await s.call('identity_create', ['Sam Example', '123456', 'sam@example.com']);
  assert.equal(made.status, 'Signing identity set up for Sam Example.');
  assert.equal(made.initials, 'SE');
  assert.equal(made.reason, 'I approve this document');
  assert.match(made.expires, /^[A-Z][a-z]{2} \d{4}$/);
  for (const f of ['my_certificate.pfx', 'my_certificate.cer']) {
    assert.equal(statSync(join(s.home, '.vorlane', f)).mode & 0o777, 0o600, f);
  }
  const exported = await s.call('identity_export', [join(s.home, 'Keys.txt')]);
  assert.equal(exported.saved, join(s.home, 'Keys.cer'));
  assert.ok(existsSync(join(s.home, 'Keys.cer')));
});

test('signing writes _signed copies beside the document and the report reads them', async () => {
  assert.equal((await s.call('sign_document', [{ password: '123456' }])).error, 'No document is open.');
  const file = writePdf(join(s.home, 'docs', 'Report_edited.pdf'), numbered(2));
  const tab = await open(file);
  assert.equal((await s.tabCall(tab, 'sign_document', [{ password: 'nope' }])).error,
    "That password doesn't match your signing identity. Check Caps Lock and try again.");
  const first = await s.tabCall(tab, 'sign_document', [{ password: '123456', timestamp: false, reason: 'Agreed' }]);
  assert.equal(first.status, 'Signed and saved as Report_signed.pdf.');
  assert.equal((await s.call('identity_get')).reason, 'Agreed');
  const second = await s.tabCall(tab, 'sign_document', [{ password: '123456' }]);
  assert.equal(second.name, 'Report_signed (2).pdf');
  assert.equal(second.timestamped, false);
  assert.match(second.status, /\(No internet timestamp - the PC's clock was used\.\)$/);
  assert.match(pdfsig(first.signed), /Signature is Valid/);
  // An empty reason is kept empty, so the usual one is offered again.
  assert.equal((await s.call('identity_get')).reason, 'I approve this document');

  const signed = await open(first.signed);
  const report = await s.tabCall(signed, 'verify_report');
  assert.equal(report.file, 'Report_signed.pdf');
  assert.equal(report.unsaved_edits, false);
  assert.equal(report.signatures.length, 1);
  assert.equal(report.signatures[0].level, 'ok');
  assert.equal(report.signatures[0].trusted, true);
  assert.equal(report.signatures[0].sentence, 'Valid. Signed by Sam Example and not changed since.');
  const st = await s.tabCall(signed, 'signature_status');
  assert.deepEqual(st.signatures.map((x) => [x.signer, x.ok, x.trusted, x.error]), [['Sam Example', true, true, null]]);
  assert.equal((await s.tabCall(tab, 'signature_status')).signatures.length, 0);

  // A change not yet saved: the report is about the file on disk.
  await s.tabCall(signed, 'page_op', ['rotate', 0, 90]);
  assert.equal((await s.tabCall(signed, 'verify_report')).unsaved_edits, true);
  // A visible signature on a page the document lacks.
  assert.equal((await s.tabCall(signed, 'sign_document', [{ password: '123456', page: 7, rect: [0, 0, 100, 50] }])).error,
    "That page doesn't exist.");
});

test('a signer this PC does not know can be trusted once; a broken one cannot', async () => {
  const file = writePdf(join(s.home, 'docs', 'letter.pdf'), [{ text: 'Hello', rotate: 90 }]);
  const tab = await open(file);
  const signed = (await s.tabCall(tab, 'sign_document', [{ password: '123456', timestamp: false, rect: [100, 100, 300, 160] }])).signed;
  assert.match(pdfsig(signed), /Signature is Valid/);
  // A new identity: the old one's signatures are intact but no longer known.
  await s.call('identity_create', ['Someone Else', '654321']);
  const copy = await open(signed);
  const before = (await s.tabCall(copy, 'verify_report')).signatures[0];
  assert.equal(before.level, 'ok');
  assert.equal(before.can_trust, true);
  assert.match(before.sentence, /^Not changed since Sam Example signed it\. Your PC doesn't know Sam Example yet/);
  const trusted = await s.tabCall(copy, 'trust_signer', [0]);
  assert.equal(trusted.status, 'Sam Example is now trusted on this PC.');
  assert.equal(trusted.signatures[0].trusted, true);
  assert.deepEqual(readdirSync(join(s.home, '.vorlane', 'trusted')), ['Sam Example.cer']);
  assert.equal((await s.tabCall(copy, 'trust_signer', [3])).error, "That signature isn't in the file any more.");
});

test('a visible signature can carry the kept hand signature faintly behind it', async () => {
  const file = writePdf(join(s.home, 'docs', 'form.pdf'), numbered(1));
  const tab = await open(file);
  assert.equal((await s.call('identity_get')).has_signature_image, false);
  const kept = await s.call('signature_set', [{ type: 'ink', strokes: [[[0.1, 0.5], [0.9, 0.5]]], colour: '#1a237e' }]);
  assert.ok(!kept.error, JSON.stringify(kept));
  assert.equal((await s.call('identity_get')).has_signature_image, true);
  const opts = { password: '654321', timestamp: false, rect: [100, 100, 300, 160] };
  const plain = (await s.tabCall(tab, 'sign_document', [opts])).signed;
  const pictured = (await s.tabCall(tab, 'sign_document', [{ ...opts, with_image: true }])).signed;
  const images = (f) => (readFileSync(f, 'latin1').match(/\/Subtype\s*\/Image/g) || []).length;
  assert.ok(images(pictured) > images(plain), "the art and its transparency are in the appearance");
  assert.match(pdfsig(pictured), /Signature is Valid/);
});

test('signing again, with or without edits: earlier signatures keep checking out, changes are named', async () => {
  await s.call('identity_create', ['Sam Example', '123456']);
  const file = writePdf(join(s.home, 'docs', 'lease.pdf'), numbered(2));
  const first = (await s.tabCall(await open(file), 'sign_document', [{ password: '123456', timestamp: false }])).signed;
  const levels = async (f) => (await s.tabCall(await open(f), 'verify_report')).signatures.map((x) => [x.level, x.sentence]);

  // The person's own second signature is no change to the first.
  const again = (await s.tabCall(await open(first), 'sign_document', [{ password: '123456', timestamp: false, rect: [100, 100, 300, 160] }])).signed;
  assert.deepEqual((await levels(again)).map(([l]) => l), ['ok', 'ok']);

  // A note added and signed without saving first: written after the signed bytes.
  const noted = await open(first);
  assert.ok(!(await s.tabCall(noted, 'annotate', [0, 'note', { pt: [300, 300], text: 'Checked' }])).error);
  const withNote = (await s.tabCall(noted, 'sign_document', [{ password: '123456', timestamp: false }])).signed;
  assert.equal((pdfsig(withNote).match(/Signature is Valid/g) || []).length, 2, pdfsig(withNote));
  assert.deepEqual(await levels(withNote), [
    ['warn', 'The signature is intact, but someone added changes (such as form entries or notes) afterwards.'],
    ['ok', 'Valid. Signed by Sam Example and not changed since.'],
  ]);

  // A page turned after signing changes what the signed page shows.
  const turned = await open(first);
  await s.tabCall(turned, 'page_op', ['rotate', 1, 90]);
  const withTurn = (await s.tabCall(turned, 'sign_document', [{ password: '123456', timestamp: false }])).signed;
  const [was] = await levels(withTurn);
  assert.deepEqual(was, ['bad', "The pages were changed after this was signed - what they show now isn't what was signed."]);
  const status = (await s.tabCall(await open(withTurn), 'signature_status')).signatures;
  assert.deepEqual(status.map((x) => x.ok), [false, true]);

  // A signature that no longer checks out: the person is asked before signing over it.
  const bytes = readFileSync(first, 'latin1');
  const broken = join(s.home, 'docs', 'broken.pdf');
  writeFileSync(broken, bytes.replace('(Page 1)', '(Page X)'), 'latin1');
  const tab = await open(broken);
  await s.tabCall(tab, 'annotate', [0, 'note', { pt: [300, 300], text: 'Hm' }]);
  const asked = await s.tabCall(tab, 'sign_document', [{ password: '123456', timestamp: false }]);
  assert.equal(asked.needs_confirm, true);
  assert.match(asked.message, /earlier digital signatures won't check out any more/);
  assert.ok((await s.tabCall(tab, 'sign_document', [{ password: '123456', timestamp: false, break_signatures: true }])).signed);
});
