// SPDX-License-Identifier: AGPL-3.0-or-later
// Asking a long document over the developer server, with a fake chat-completions service on
// 127.0.0.1 that answers at once: ai_preview and ai_ask on a fresh document and again, and the
// time from ai_ask's answer to the first word in ai_status (polled every 10 ms). Prints
// "key value" lines.
//
//   node ask_client.mjs <velmorant> <pdf>
import http from 'node:http';
import { performance } from 'node:perf_hooks';
import { startServer } from '../tests/server/harness.mjs';

const [bin, pdf] = process.argv.slice(2);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const fake = http.createServer((req, res) => {
  req.resume();
  req.on('end', () => {
    res.writeHead(200, { 'Content-Type': 'text/event-stream' });
    res.end('data: {"choices":[{"index":0,"delta":{"content":"Answer"}}]}\n\n' +
      'data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]}\n\ndata: [DONE]\n\n');
  });
});
await new Promise((r) => fake.listen(0, '127.0.0.1', r));

const server = await startServer({ bin, stderr: 'inherit' });
const call = (name, args = []) => server.callOk(name, args);
async function timed(name, args) {
  const t = performance.now();
  const out = await call(name, args);
  return [out, (performance.now() - t) / 1000];
}

try {
  await call('ai_settings_set', [{ enabled: true, provider: 'custom', base_urls: { custom: `http://127.0.0.1:${fake.address().port}/v1` },
    models: { custom: 'bench' }, consent: { custom: true } }]);
  const opened = await call('open_file', [pdf]);
  console.log(`pages ${opened.pages.length}`);
  const ask = async (label, question) => {
    const [, preview] = await timed('ai_preview', ['ask', question]);
    const [job, asked] = await timed('ai_ask', ['ask', question]);
    const t = performance.now();
    let first = null;
    for (;;) {
      const s = await call('ai_status', [job.job]);
      if (first === null && s.text) first = (performance.now() - t) / 1000;
      if (s.done) break;
      await sleep(10);
    }
    console.log(`${label}_preview_s ${preview.toFixed(4)}`);
    console.log(`${label}_ask_s ${asked.toFixed(4)}`);
    console.log(`${label}_first_word_s ${first.toFixed(4)}`);
  };
  await ask('fresh', 'How is a linear model fitted?');
  await ask('again', 'What does the confidence interval mean?');
} finally {
  await server.stop();
  fake.close();
}
