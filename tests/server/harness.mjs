// Starts the built program's developer server with a home folder of its own, and talks to it.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import net from 'node:net';
import http from 'node:http';

export const BIN = process.env.VELMORANT_BIN ?? new URL('../../build/velmorant', import.meta.url).pathname;

export async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

// Options: `home`, a folder to use as HOME again (kept when the server stops, so that a second
// server can start on the same config folder), `env`, more environment variables, `bin`, the
// program to start, and `stderr` ('inherit' shows the server's own errors, as the benchmarks do).
export async function startServer({ home: given, env = {}, bin = BIN, stderr = 'pipe' } = {}) {
  const home = given ?? mkdtempSync(join(tmpdir(), 'velmorant-server-'));
  const port = await freePort();
  const child = spawn(bin, ['--serve', String(port)], {
    env: { ...process.env, HOME: home, DISPLAY: '', ...env },
    stdio: ['ignore', 'pipe', stderr],
  });
  let banner = '';
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('server did not start: ' + banner)), 60_000);
    child.stdout.on('data', (d) => {
      banner += d;
      if (banner.includes('\n')) { clearTimeout(timer); resolve(); }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error('server exited ' + code)); });
  });
  const base = `http://127.0.0.1:${port}`;
  return {
    home, port, base, banner,
    async call(name, args = []) {
      const r = await fetch(`${base}/api/${name}`, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args),
      });
      if (r.status !== 200) throw new Error(`${name}: HTTP ${r.status}`);
      return r.json();
    },
    // The same call for a caller with no use for an error record: it becomes a thrown error.
    async callOk(name, args = []) {
      const a = await this.call(name, args);
      if (a.error) throw new Error(`${name}: ${a.error}`);
      return a;
    },
    tabCall(tab, name, args = []) { return this.call('tab_call', [tab, name, args]); },
    // A task job's last status, once it is no longer running (task_status polled).
    async finished(job) {
      for (let i = 0; i < 1200; i++) {
        const s = await this.call('task_status', [job]);
        if (s.state !== 'running') return s;
        await new Promise((r) => setTimeout(r, 50));
      }
      throw new Error('the job did not finish');
    },
    // Starts a task on the paths and answers its last status.
    async runTask(task, paths, opts = {}) {
      const started = await this.call('task_run', [task, paths, opts]);
      if (!started.job) throw new Error(`task_run: ${JSON.stringify(started)}`);
      return this.finished(started.job);
    },
    async stop() {
      await this.kill('SIGTERM');
      if (!given) rmSync(home, { recursive: true, force: true });
    },
    // Ends the process with the signal (SIGKILL: as a crash) and leaves its home folder alone.
    async kill(signal) {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const gone = new Promise((r) => child.on('exit', r));
      child.kill(signal);
      await gone;
    },
  };
}

// A raw request, for headers fetch won't let us set (Host).
export function raw(port, { method = 'GET', path = '/', headers = {}, body = '' }) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, headers, setHost: !('Host' in headers) }, (res) => {
      let data = '';
      res.on('data', (d) => (data += d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// A small PDF, one page per entry: { w, h, rotate, text, stream, annots }: `stream` is a raw
// content stream in place of the one line of `text`; `annots` a list of annotation
// dictionaries ("<< /Type /Annot ... >>"), each written as an object of its own.
export function writePdf(file, pages) {
  mkdirSync(dirname(file), { recursive: true });
  const objects = [];
  const add = (body) => objects.push(body);
  add(''); add('');
  add('<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>');
  const kids = [];
  for (const p of pages) {
    const stream = p.stream ?? (p.text ? `BT /F1 24 Tf 72 720 Td (${p.text}) Tj ET` : '');
    add(`<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`);
    const contents = objects.length;
    const annots = (p.annots ?? []).map((a) => { add(a); return `${objects.length} 0 R`; });
    // Pictures: {name, w, h, hex} of 8-bit RGB samples, drawn by the page's own stream.
    const images = (p.images ?? []).map((im) => {
      add(`<< /Type /XObject /Subtype /Image /Width ${im.w} /Height ${im.h} /ColorSpace /DeviceRGB ` +
          `/BitsPerComponent 8 /Filter /ASCIIHexDecode /Length ${im.hex.length + 1} >>\nstream\n${im.hex}>\nendstream`);
      return `/${im.name} ${objects.length} 0 R`;
    });
    const xobjects = images.length ? ` /XObject << ${images.join(' ')} >>` : '';
    add(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${p.w ?? 612} ${p.h ?? 792}] ` +
        `/Resources << /Font << /F1 3 0 R >>${xobjects} >> /Contents ${contents} 0 R` + (p.rotate ? ` /Rotate ${p.rotate}` : '') +
        (annots.length ? ` /Annots [${annots.join(' ')}]` : '') + ' >>');
    kids.push(objects.length);
  }
  objects[0] = '<< /Type /Catalog /Pages 2 0 R >>';
  objects[1] = `<< /Type /Pages /Kids [${kids.map((k) => `${k} 0 R`).join(' ')}] /Count ${kids.length} >>`;
  let out = '%PDF-1.7\n';
  let size = Buffer.byteLength(out);  // kept as it grows: measuring the whole text each time is quadratic
  const offsets = [];
  objects.forEach((o, i) => {
    const part = `${i + 1} 0 obj\n${o}\nendobj\n`;
    offsets.push(size);
    out += part;
    size += Buffer.byteLength(part);
  });
  const xref = size;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += `${String(o).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  writeFileSync(file, out);
  return file;
}

export const numbered = (n) => Array.from({ length: n }, (_, i) => ({ text: `Page ${i + 1}` }));

// The same PDF behind a password (qpdf, AES-256).
export function lockPdf(plain, locked, password) {
  execFileSync('qpdf', ['--encrypt', password, password, '256', '--', plain, locked]);
  return locked;
}

// A private session bus with an unlocked GNOME Keyring in `dir`, for a server of the test's
// own: the environment to start it with, and `stop`.
export async function startKeyring(dir) {
  const env = { HOME: dir, XDG_RUNTIME_DIR: join(dir, 'run'), XDG_DATA_HOME: join(dir, '.local/share') };
  mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
  const all = { ...process.env, ...env };
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { env: all, stdio: ['ignore', 'pipe', 'ignore'] });
  all.DBUS_SESSION_BUS_ADDRESS = await new Promise((resolve) => {
    let text = '';
    bus.stdout.on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.trim());
    });
  });
  env.DBUS_SESSION_BUS_ADDRESS = all.DBUS_SESSION_BUS_ADDRESS;
  execFileSync('sh', ['-c', 'printf test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null'], { env: all });
  // The keyring answers once it holds its name on the bus.
  for (const end = Date.now() + 60_000; Date.now() < end;) {
    const owned = execFileSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
      'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'], { env: all, encoding: 'utf8' });
    if (owned.includes('boolean true')) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  return { env, stop: () => bus.kill('SIGTERM') };
}
