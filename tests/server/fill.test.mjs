// Filling a form from the saved details over the developer server, with the details in a real
// keyring and the AI a fake relay on this computer: the plan, the quick decisions (only box
// labels go), the fill as one undo step, and the saved file.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startKeyring, startServer, writePdf } from './harness.mjs';
import { jsonAnswer, startFakeAi } from './fake-ai.mjs';

let home, keyring, server, fake;
const DETAILS = { first_name: 'Sam', last_name: 'Quill', email: 'sam@example.org', phone: '020 7946 0958' };

const text = (x, y, t) => `BT /F1 12 Tf ${x} ${y} Td (${t}) Tj ET`;
const box = (name, rect, more = '') => `<< /Type /Annot /Subtype /Widget /FT /Tx /T (${name}) /Rect [${rect}] /F 4 ${more} >>`;

// The form of the checks: printed labels beside boxes, a name-only box and a read-only one.
function testForm(file) {
  return writePdf(file, [{
    stream: [text(72, 700, 'E-mail address'), text(72, 660, 'Print name'), text(72, 620, 'Policy number'),
      text(72, 580, 'Date'), text(72, 500, 'Surname')].join(' '),
    annots: [box('email', '200 695 400 715'), box('pn', '200 655 400 675'), box('policy', '200 615 400 635'),
      box('when', '200 575 400 595'), box('firstName', '300 100 500 120'), box('sn', '200 495 400 515', '/Ff 1')],
  }]);
}

before(async () => {
  home = mkdtempSync(join(tmpdir(), 'velmorant-fill-'));
  keyring = await startKeyring(home);
  server = await startServer({ home, env: keyring.env });
  fake = await startFakeAi();
});

after(async () => {
  await server?.kill('SIGTERM');
  keyring?.stop();
  await fake?.close();
  rmSync(home, { recursive: true, force: true });
});

test('a form is planned, filled in one step, undone and saved; the relay sees labels only', async () => {
  const call = (n, a) => server.call(n, a);
  let r = await call('details_set', [DETAILS]);
  assert.equal(r.status, 'Your details are saved in your keyring.');

  const code = 'relay-code-1';
  const invitation = 'VRI1.' + Buffer.from(JSON.stringify({ u: fake.url, c: code, n: 'Sam' })).toString('base64url');
  r = await call('ai_join', [invitation]);
  assert.equal(r.error, undefined, r.error);
  r = await call('ai_settings_set', [{ decide: { provider: 'relay' } }]);
  assert.equal(r.error, undefined, r.error);
  fake.requests.splice(0);  // joining read the relay's configuration

  const file = testForm(join(home, 'form.pdf'));
  r = await call('open_file', [file]);
  assert.equal(r.error, undefined, r.error);

  // Not agreed to yet: nothing goes, and the note says so.
  let plan = await call('fill_plan', [true]);
  assert.equal(plan.ai_used, false);
  assert.match(plan.ai_note, /^You haven't agreed to send documents to .+ yet\.$/);
  assert.equal(fake.requests.length, 0, 'the fake got nothing');

  plan = await call('fill_plan', [false]);
  const by = (label) => plan.items.find((it) => it.label === label);
  assert.deepEqual([by('E-mail address').match, by('E-mail address').source], ['email', 'rule']);
  assert.equal(by('Print name').match, 'full_name');
  assert.equal(by('Print name').value, 'Sam Quill');
  assert.equal(by('Policy number').match, null);
  assert.equal(by('Date').match, 'today');
  assert.equal(by('firstName').match, 'first_name');
  assert.equal(plan.items.some((it) => it.name === 'sn'), false, 'no read-only Surname');
  assert.equal(plan.items.length, 5);

  await call('ai_settings_set', [{ consent: { relay: true } }]);
  fake.on('POST', '/decisions', jsonAnswer(200, { answers: { b0: { choice: 'phone', probabilities: { phone: 0.7 } } } }));
  plan = await call('fill_plan', [true]);
  assert.equal(plan.ai_used, true);
  const sent = fake.to('/decisions');
  assert.equal(sent.length, 1);
  assert.equal(sent[0].headers.authorization, `Bearer ${code}`);
  assert.deepEqual(Object.keys(sent[0].body.questions), ['b0']);
  assert.deepEqual(sent[0].body.state.boxes.b0, { label: 'Policy number', printed_near_box: 'Policy number' });
  for (const v of Object.values(DETAILS)) assert.equal(JSON.stringify(sent[0].body).includes(v), false, `${v} was sent`);
  const policy = plan.items.find((it) => it.label === 'Policy number');
  assert.deepEqual([policy.match, policy.source, policy.value], ['phone', 'ai', '020 7946 0958']);

  const ticked = plan.items.filter((it) => it.value);
  r = await call('fill_apply', [ticked]);
  assert.equal(r.status, 'Filled 5 boxes. Check them, then Save. Ctrl+Z undoes the whole fill.');
  assert.equal(r.changed, null);
  r = await call('undo', []);
  assert.equal(r.can_undo, false, 'one step');
  assert.ok((await call('fill_plan', [false])).items.every((it) => it.current === ''));
  r = await call('fill_apply', [[]]);
  assert.equal(r.error, 'Nothing to fill - tick at least one box with a value.');
  assert.equal((await call('document_info', [])).can_redo, true, 'a refused fill leaves redo alone');

  r = await call('redo', []);
  r = await call('save', []);
  assert.equal(r.error, undefined, r.error);
  const objects = execFileSync('qpdf', ['--qdf', '--object-streams=disable', r.saved_to ?? r.path, '-']).toString('latin1');
  assert.match(objects, /\/V \(sam@example\.org\)/);
  assert.match(objects, /\/V \(Sam Quill\)/);
});
