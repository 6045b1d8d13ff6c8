// render_page over the developer server as the page asks for it, on the picture road (the PNG's
// own bytes, the record in a header): one client, then four at once with the pages split among
// them; then the same on the JSON road (the PNG as a base64 data URL), as other callers get it.
// Each client is a thread of its own, as four browser tabs would be: in one thread, four clients
// wait on the one JavaScript loop that reads the answers.
// Prints "key value" lines for bench/run.
//
//   node render_client.mjs <velmorant> <file.pdf> <zoom> <page>...   (pages 0-based)
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';
import { startServer } from '../tests/server/harness.mjs';

const PNG = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];

async function renderPages(base, zoom, pages, road) {
  let bytes = 0;
  for (const i of pages) {
    if (road === 'picture') {
      const r = await fetch(`${base}/api/tab_call`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Accept: 'image/*, application/json' },
        body: JSON.stringify([null, 'render_page', [i, zoom]]),
      });
      const body = new Uint8Array(await r.arrayBuffer());
      if (r.status !== 200) throw new Error(`render_page: HTTP ${r.status}`);
      const record = JSON.parse(r.headers.get('X-Answer') || 'null');
      if (!PNG.every((b, k) => body[k] === b) || record?.page !== i)
        throw new Error(`render_page ${i}: no PNG in the answer: ${new TextDecoder().decode(body.slice(0, 200))}`);
      bytes += body.length;
      continue;
    }
    const r = await fetch(`${base}/api/render_page`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify([i, zoom]),
    });
    const text = await r.text();
    if (r.status !== 200) throw new Error(`render_page: HTTP ${r.status}`);
    bytes += text.length;
    const a = JSON.parse(text);
    if (typeof a.src !== 'string' || !a.src.startsWith('data:image/png;base64,iVBORw0KGgo'))
      throw new Error(`render_page ${i}: no PNG in the answer: ${text.slice(0, 200)}`);
  }
  return bytes;
}

if (!isMainThread) {
  parentPort.on('message', async ({ pages, road }) => {
    try {
      parentPort.postMessage({ bytes: await renderPages(workerData.base, workerData.zoom, pages, road) });
    } catch (e) {
      parentPort.postMessage({ error: String(e) });
    }
  });
} else {
const [bin, file, zoomArg, ...pageArgs] = process.argv.slice(2);
const zoom = Number(zoomArg);
const pages = pageArgs.map(Number);

const server = await startServer({ bin, stderr: 'inherit' });

try {
  const { base } = server;
  let bytes = 0;
  const call = async (name, args, encoding) => {
    const headers = { 'Content-Type': 'application/json' };
    if (encoding) headers['Accept-Encoding'] = encoding;
    const r = await fetch(`${base}/api/${name}`, { method: 'POST', headers, body: JSON.stringify(args) });
    const text = await r.text();
    if (r.status !== 200) throw new Error(`${name}: HTTP ${r.status}`);
    bytes += text.length;
    return JSON.parse(text);
  };
  const render = async (i, encoding) => {
    const a = await call('render_page', [i, zoom], encoding);
    if (typeof a.src !== 'string' || !a.src.startsWith('data:image/png;base64,iVBORw0KGgo'))
      throw new Error(`render_page ${i}: no PNG in the answer: ${JSON.stringify(a).slice(0, 200)}`);
  };

  const opened = await call('open_file', [file]);
  if (!Array.isArray(opened.pages)) throw new Error(`open_file: ${JSON.stringify(opened).slice(0, 200)}`);
  await render(pages[0]);  // first use: contexts, fonts, the thread pool

  const workers = Array.from({ length: 4 }, () => new Worker(new URL(import.meta.url), { workerData: { base, zoom } }));
  const ask = (w, share, road) =>
    new Promise((resolve, reject) => {
      w.once('message', (m) => (m.error ? reject(new Error(m.error)) : resolve(m.bytes)));
      w.postMessage({ pages: share, road });
    });
  await Promise.all(workers.map((w) => ask(w, [pages[0]], 'picture')));  // each thread's first fetch

  const timed = async (clients, road, some = pages, passes = 2) => {
    let best = Infinity;
    for (let pass = 0; pass < passes; ++pass) {
      const shares = Array.from({ length: clients }, (_, c) => some.filter((_, k) => k % clients === c));
      const start = process.hrtime.bigint();
      const sizes = await Promise.all(shares.map((share, c) => ask(workers[c], share, road)));
      best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e9);
      bytes = sizes.reduce((a, b) => a + b, 0);
    }
    return best;
  };

  const one = await timed(1, 'picture');
  const kb = bytes / pages.length / 1024;
  const four = await timed(4, 'picture');
  const jsonOne = await timed(1, 'json');
  const jsonKb = bytes / pages.length / 1024;
  const jsonFour = await timed(4, 'json');
  console.log(`pages ${pages.length}`);
  console.log(`one_s ${one.toFixed(4)}`);
  console.log(`four_s ${four.toFixed(4)}`);
  console.log(`answer_kb_per_page ${kb.toFixed(1)}`);
  console.log(`json_one_s ${jsonOne.toFixed(4)}`);
  console.log(`json_four_s ${jsonFour.toFixed(4)}`);
  console.log(`json_kb_per_page ${jsonKb.toFixed(1)}`);
  await Promise.all(workers.map((w) => w.terminate()));
} finally {
  await server.stop();
}
}
