// SPDX-License-Identifier: AGPL-3.0-or-later
// A fake AI service on 127.0.0.1 (or 127.0.0.2) for the server and page tests, speaking the services' wire
// formats: chat completions' event stream ending with [DONE], the Messages API's event stream,
// and the relay's configuration. Each test scripts the answers per "METHOD /path" (each request
// takes the next; the last one stays; a function answers by looking at the request) and reads
// back every request the fake got.
import http from 'node:http';

const sse = (data, event) => (event ? `event: ${event}\n` : '') + `data: ${JSON.stringify(data)}\n\n`;

// A streamed chat completion of the pieces; `gapMs` before each piece.
export function chatAnswer(pieces, { finish = 'stop', gapMs = 0 } = {}) {
  const stream = pieces.map((p) => ({ data: sse({ choices: [{ index: 0, delta: { content: p } }] }), pauseMs: gapMs }));
  if (finish) stream.push({ data: sse({ choices: [{ index: 0, delta: {}, finish_reason: finish }], usage: { completion_tokens: 5 } }) });
  stream.push({ data: 'data: [DONE]\n\n' });
  return { status: 200, type: 'text/event-stream', stream };
}

// A streamed Messages API answer of the pieces, then the stop reason.
export function claudeAnswer(pieces, { stop = 'end_turn', gapMs = 0 } = {}) {
  const stream = [
    { data: sse({ type: 'message_start', message: { id: 'msg_1', type: 'message', role: 'assistant', content: [], usage: { input_tokens: 10, output_tokens: 1 } } }, 'message_start') },
    { data: sse({ type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }, 'content_block_start') },
    ...pieces.map((p) => ({ data: sse({ type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: p } }, 'content_block_delta'), pauseMs: gapMs })),
    { data: sse({ type: 'content_block_stop', index: 0 }, 'content_block_stop') },
    { data: sse({ type: 'message_delta', delta: { stop_reason: stop }, usage: { output_tokens: 7 } }, 'message_delta') },
    { data: sse({ type: 'message_stop' }, 'message_stop') },
  ];
  return { status: 200, type: 'text/event-stream', stream };
}

// A JSON answer, as services send their errors and the relay its configuration.
export function jsonAnswer(status, body) {
  return { status, type: 'application/json', body: JSON.stringify(body) };
}
export const failure = (status, message = 'refused') => jsonAnswer(status, { error: { message } });

// "1-2" of a request whose prompt says "These are pages 1-2 of a document", "" when none does.
export function pagesOf(request) {
  const m = JSON.stringify(request.body ?? '').match(/These are pages ([0-9, -]+) of a document/);
  return m ? m[1] : '';
}

// `host` 127.0.0.2 is not "this PC" to the at-once rule, so jobs send several requests at once.
export async function startFakeAi({ host = '127.0.0.1' } = {}) {
  const scripts = new Map();
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', async () => {
      const path = req.url.split('?')[0];
      let parsed = null;
      try { parsed = body ? JSON.parse(body) : null; } catch { parsed = body; }
      const seen = { method: req.method, path, headers: req.headers, body: parsed };
      requests.push(seen);
      const queue = scripts.get(`${req.method} ${path}`);
      if (!queue || !queue.length) { res.writeHead(404, { 'Content-Type': 'application/json' }); res.end('{"error":{"message":"not scripted"}}'); return; }
      let reply = queue.length > 1 ? queue.shift() : queue[0];
      if (typeof reply === 'function') reply = await reply(seen);
      if (reply.pauseMs) await new Promise((r) => setTimeout(r, reply.pauseMs));
      res.writeHead(reply.status, { 'Content-Type': reply.type });
      if (!reply.stream) { res.end(reply.body ?? ''); return; }
      for (const piece of reply.stream) {
        if (piece.pauseMs) await new Promise((r) => setTimeout(r, piece.pauseMs));
        if (piece.until) await piece.until;  // a test holds the rest of the answer back
        if (res.destroyed) return;
        res.write(piece.data);
      }
      res.end();
    });
  });
  await new Promise((r) => server.listen(0, host, r));
  const url = `http://${host}:${server.address().port}`;
  return {
    url,
    requests,
    on(method, path, replies) { scripts.set(`${method} ${path}`, Array.isArray(replies) ? [...replies] : [replies]); },
    to(path) { return requests.filter((r) => r.path === path); },
    close() { server.closeAllConnections?.(); return new Promise((r) => server.close(r)); },
  };
}

// Points the program at the fake as the given provider, switched on and agreed to.
export async function useFake(call, fakeUrl, { provider = 'custom', model = 'fake-model', path = '/v1', consent = true } = {}) {
  const patch = { enabled: true, provider, base_urls: { [provider]: fakeUrl + path }, models: { [provider]: model } };
  if (consent) patch.consent = { [provider]: true };
  const r = await call('ai_settings_set', [patch]);
  if (r.error) throw new Error(r.error);
  return r;
}
