// A fake website on 127.0.0.1 for the web-link tests: PDFs, pages, redirects, failures, and a
// log of every request it answered.
import http from 'node:http';

export function pdfBytes(pages = 1, words = 'Hello from the test site') {
  const objects = ['<< /Type /Catalog /Pages 2 0 R >>'];
  const kids = Array.from({ length: pages }, (_, i) => `${4 + 2 * i} 0 R`).join(' ');
  objects.push(`<< /Type /Pages /Kids [${kids}] /Count ${pages} >>`);
  objects.push('<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>');
  for (let i = 0; i < pages; i++) {
    const content = `BT /F1 18 Tf 72 720 Td (${words} ${i + 1}) Tj ET`;
    objects.push(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> /Contents ${5 + 2 * i} 0 R >>`);
    objects.push(`<< /Length ${content.length} >>\nstream\n${content}\nendstream`);
  }
  let out = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((o, i) => { offsets.push(out.length); out += `${i + 1} 0 obj\n${o}\nendobj\n`; });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += `${String(o).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

const MiB = 1048576;

// Routes: a map of path -> handler(req, res, site). The defaults below cover the common cases.
export async function startSite(extra = {}) {
  const site = { requests: [], port: 0, held: new Set() };
  const routes = {
    '/a.pdf': (req, res) => { res.writeHead(200, { 'Content-Type': 'application/pdf' }); res.end(pdfBytes()); },
    '/files/download.php': (req, res) => {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
      res.end(pdfBytes(2));
    },
    '/announced-150.pdf': (req, res) => {
      res.writeHead(200, { 'Content-Type': 'application/pdf', 'Content-Length': String(150 * MiB) });
      res.write(pdfBytes());
      res.write(Buffer.alloc(64 * 1024));
      site.held.add(res);
    },
    '/stream-101.pdf': (req, res) => {
      res.writeHead(200, { 'Content-Type': 'application/pdf' });
      res.write(pdfBytes());
      const chunk = Buffer.alloc(MiB, 0x20);
      let sent = 0;
      const more = () => {
        while (sent < 101) {
          sent++;
          if (!res.write(chunk)) return res.once('drain', more);
        }
        res.end();
      };
      res.on('close', () => { sent = 1000; });
      more();
    },
    '/drop.pdf': (req, res) => {
      res.writeHead(200, { 'Content-Type': 'application/pdf', 'Content-Length': '200000' });
      res.write(pdfBytes());
      res.write(Buffer.alloc(20000));
      setTimeout(() => res.socket.destroy(), 100);
    },
    '/photo.jpg': (req, res) => {
      res.writeHead(200, { 'Content-Type': 'image/jpeg' });
      res.end(Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), Buffer.alloc(2000)]));
    },
    '/page.html': (req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end('<!DOCTYPE html><html><head><title>Opening hours &amp; prices</title></head><body><p>Open daily.</p></body></html>');
    },
    '/untitled': (req, res) => {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
      res.end('  <html><body>No title at all.</body></html>');
    },
    '/hold': (req, res) => { site.held.add(res); },
  };
  for (const code of [401, 403, 404, 429, 500, 503]) {
    routes[`/status/${code}`] = (req, res) => { res.writeHead(code, { 'Content-Type': 'text/plain' }); res.end('no'); };
  }
  Object.assign(routes, extra);
  const server = http.createServer((req, res) => {
    site.requests.push(req.url);
    const path = req.url.split('?')[0];
    if (path.startsWith('/redirect/')) {
      res.writeHead(302, { Location: decodeURIComponent(path.slice('/redirect/'.length)) });
      return res.end();
    }
    const route = routes[path];
    if (route) return route(req, res, site);
    res.writeHead(404);
    res.end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  site.port = server.address().port;
  site.base = `http://127.0.0.1:${site.port}`;
  site.stop = () => new Promise((resolve) => {
    for (const r of site.held) r.destroy();
    server.closeAllConnections?.();
    server.close(resolve);
  });
  return site;
}
