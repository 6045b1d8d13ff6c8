// Pictures from outside over the developer server: a header that lies about its size and a file
// that is no picture are refused by every operation that takes a picture, at once, and the
// program goes on working.
import { test, before, after } from '../timed.mjs';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';
import { startServer, writePdf, numbered } from './harness.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await server.stop(); });

const kPicture = "That file isn't a picture we can read - try a PNG or JPG.";
const kToolPicture = "One of the pictures couldn't be read - it may be damaged or not really a picture.";

// 29 bytes whose screen and frame claim 65535 x 65535.
function lyingGif() {
  return Buffer.from([
    ...Buffer.from('GIF89a'), 0xff, 0xff, 0xff, 0xff, 0, 0, 0,
    0x2c, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0x02, 0x02, 0x44, 0x01, 0, 0x3b,
  ]);
}

function crc32(buf) {
  let c = ~0;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type), data]);
  const crc = Buffer.alloc(4); crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}
// An RGB PNG whose header claims 100,000 x 100,000 pixels.
function lyingPng() {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(100000, 0); ihdr.writeUInt32BE(100000, 4);
  ihdr[8] = 8; ihdr[9] = 2;
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(Buffer.alloc(4096))), chunk('IEND', Buffer.alloc(0))]);
}

test('lying headers and files that are no pictures are refused by every picture operation', async () => {
  const folder = join(server.home, 'in');
  mkdirSync(folder, { recursive: true });
  const doc = writePdf(join(server.home, 'letter.pdf'), numbered(1));
  // A header past the pixel bound is told as a picture too big to open, with its size.
  const tooBig = (size) => `That picture is too big to open (${size} pixels).`;
  const files = {
    'claims.gif': [lyingGif(), tooBig('65,535 × 65,535')],
    'claims.png': [lyingPng(), tooBig('100,000 × 100,000')],
    'numbers.png': [Buffer.from('1,2,3\n4,5,6\n'), kPicture],
    'letter.png': [readFileSync(doc), kPicture],
  };
  const { tab } = await server.call('open_file', [doc]);
  for (const [name, [bytes, sentence]] of Object.entries(files)) {
    const toolSentence = sentence === kPicture ? kToolPicture : sentence;
    const path = join(folder, name);
    writeFileSync(path, bytes);
    assert.deepEqual(await server.call('image_info', [path]), { error: sentence }, name);
    const placed = await server.tabCall(tab, 'annotate', [0, 'image', { pt: [300, 300], path }, {}]);
    assert.deepEqual(placed, { error: sentence }, name);
    const info = await server.tabCall(tab, 'document_info', []);
    assert.equal(info.can_undo, false, name);
    assert.equal(info.dirty, false, name);
    for (const task of ['photos', 'pictures']) {
      const run = await server.runTask(task, [path], task === 'pictures' ? { format: 'PNG' } : { name: '' });
      assert.equal(run.state, 'error', `${task} ${name}: ${JSON.stringify(run)}`);
      assert.equal(run.error, toolSentence, `${task} ${name}`);
    }
  }
  // The program still works: a page is drawn.
  const page = await server.tabCall(tab, 'render_page', [0, 1.0]);
  assert.match(page.src, /^data:image\/png;base64,/);
});
