// Sharing over the developer server: a protected copy, the check before e-mailing and the
// blacked-out copy of a statement, and e-mail through a fake mail program that the desktop
// names as the one for mail links.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync, readFileSync, chmodSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { startServer, writePdf } from './harness.mjs';

const STATEMENT = 'BT /F1 12 Tf 72 720 Td (Statement for Sam) Tj 0 -14 Td (Card 4111 1111 1111 1111 paid) Tj ' +
  '0 -14 Td (Old card 4111 1111 1111 1112 lost) Tj 0 -14 Td (Thank you) Tj ET';

// A HOME whose desktop opens mail links with "Fake Mail", and a PATH whose xdg-email writes its
// arguments beside itself and exits with `code`.
function mailDesk(home, code, withApp = true) {
  const bin = join(home, 'bin');
  mkdirSync(bin, { recursive: true });
  for (const [name, exit] of [['xdg-email', code], ['xdg-open', 1]]) {
    const file = join(bin, name);
    // Written under another name and renamed, so a reader never sees half a list.
    writeFileSync(file, `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a"; done > "${bin}/${name}.args.part"\nmv "${bin}/${name}.args.part" "${bin}/${name}.args"\nexit ${exit}\n`);
    chmodSync(file, 0o755);
  }
  if (withApp) {
    mkdirSync(join(home, '.local/share/applications'), { recursive: true });
    writeFileSync(join(home, '.local/share/applications/fake-mail.desktop'),
      '[Desktop Entry]\nType=Application\nName=Fake Mail\nExec=true %u\nMimeType=x-scheme-handler/mailto;\n');
    mkdirSync(join(home, '.config'), { recursive: true });
    writeFileSync(join(home, '.config/mimeapps.list'), '[Default Applications]\nx-scheme-handler/mailto=fake-mail.desktop\n');
  }
  return {
    PATH: `${bin}:${process.env.PATH}`,
    XDG_DATA_HOME: join(home, '.local/share'),
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_DIRS: '/nonexistent',
    XDG_CONFIG_DIRS: '/nonexistent',
  };
}

async function waitFor(file) {
  const until = Date.now() + 60000;
  while (!existsSync(file) && Date.now() < until) await new Promise((r) => setTimeout(r, 20));
  return readFileSync(file, 'utf8');
}

test('a statement is checked, blacked out and protected; the open document stays as it was', async () => {
  const s = await startServer();
  try {
    const file = writePdf(join(s.home, 'docs', 'Bank.pdf'), [{ stream: STATEMENT }]);
    const { tab } = await s.call('open_file', [file]);
    const check = await s.tabCall(tab, 'share_check', [file]);
    assert.equal(check.checked, true);
    assert.deepEqual(check.items.map((i) => [i.kind, i.text]), [['card', '4111 1111 1111 1111']]);
    const copy = await s.tabCall(tab, 'share_redacted_copy', [file, check.items]);
    assert.equal(copy.status, 'Saved Bank_redacted.pdf with 1 number blacked out for good. Your document still has them.');
    const text = execFileSync('pdftotext', [copy.saved, '-'], { encoding: 'utf8' });
    assert.ok(!text.includes('4111 1111 1111 1111'), text);
    assert.ok(text.includes('Statement for Sam') && text.includes('Thank you'), text);

    const prot = await s.tabCall(tab, 'protect_copy', ['abcd']);
    assert.equal(prot.saved, join(s.home, 'docs', 'Bank_protected.pdf'));
    assert.throws(() => execFileSync('qpdf', ['--check', prot.saved], { stdio: 'pipe' }));
    assert.match(execFileSync('qpdf', ['--check', '--password=abcd', prot.saved], { encoding: 'utf8' }), /No syntax or stream encoding errors/);
    const info = await s.call('tab_call', [tab, 'document_info', []]);
    assert.equal(info.dirty, false);
    assert.equal(info.saved_to, null);
    assert.equal((await s.tabCall(tab, 'protect_copy', ['abc'])).error, 'Choose a password of at least 4 characters.');
  } finally {
    await s.stop();
  }
});

test('email goes to the mail program, or is left for the person to attach', async () => {
  for (const [code, withApp] of [[0, true], [0, false]]) {
    const probe = await startServer();
    const home = probe.home;
    await probe.kill('SIGTERM');
    const s = await startServer({ home, env: mailDesk(home, code, withApp) });
    try {
      const file = writePdf(join(home, 'docs', 'Letter.pdf'), [{ text: 'Hello' }]);
      const { tab } = await s.call('open_file', [file]);
      const r = await s.tabCall(tab, 'email_file', [null]);
      if (withApp) {
        assert.deepEqual(r, { how: 'app', status: 'Opening a new email in Fake Mail with Letter.pdf attached\u2026' });
        assert.equal(await waitFor(join(home, 'bin', 'xdg-email.args')), `--subject\nLetter\n--attach\n${file}\n`);
      } else {
        assert.deepEqual(r, { how: 'manual', path: file, status: "Open your email and attach the file - it's next to the original." });
      }
    } finally {
      await s.kill('SIGTERM');
    }
  }
});

test('my details without a keyring: nothing saved, and the sentence says why', async () => {
  const s = await startServer({ env: { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/bus' } });
  try {
    const r = await s.call('details_set', [{ first_name: 'Sam' }]);
    assert.match(r.error, /^There's no keyring on this PC to keep your details in, so nothing was saved\./);
    assert.equal((await s.call('details_get', [])).saved, false);
    assert.equal((await s.call('details_set', [{ date_of_birth: '07/03/1990' }])).error,
      'Enter the date of birth with the date picker (day, month, year).');
  } finally {
    await s.stop();
  }
});
