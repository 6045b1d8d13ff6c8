// The picture, scan, spreadsheet, QR and text tools over the developer server, as the page runs them.
import { test, before, after } from '../timed.mjs';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startServer, writePdf } from './harness.mjs';

let server;
before(async () => { server = await startServer(); });
after(async () => { await server.stop(); });

// A page of big words drawn as a picture, as a phone or scanner would give it.
function picture(file, words, dpi = 150) {
  const pdf = `${file}.pdf`;
  writePdf(pdf, [{ stream: `BT /F1 40 Tf 72 600 Td (${words}) Tj ET` }]);
  execFileSync('mutool', ['draw', '-q', '-r', String(dpi), '-o', file, pdf, '1']);
  return file;
}

function size(file) {
  const out = execFileSync('pdfinfo', ['-f', '1', '-l', '9', file]).toString();
  return [...out.matchAll(/size:\s+([\d.]+) x ([\d.]+) pts/g)].map((m) => `${m[1]} x ${m[2]}`);
}

test('pictures change format and size, and keep the name when it would not change', async () => {
  const folder = join(server.home, 'photos');
  mkdirSync(folder, { recursive: true });
  const png = picture(join(folder, 'photo.png'), 'Holiday', 300);  // 2550 x 3300
  const toJpg = await server.runTask('pictures', [png], { format: 'JPG', max_px: 'Medium (1600 px)' });
  assert.equal(toJpg.state, 'done', JSON.stringify(toJpg));
  assert.equal(toJpg.outputs[0].name, 'photo.jpg');
  assert.match(toJpg.log.join('\n'), /photo\.png -> photo\.jpg {2}\(12\d\dx1600\)/);
  const again = await server.runTask('pictures', [join(folder, 'photo.jpg')], { format: 'JPG' });
  assert.equal(again.outputs[0].name, 'photo_converted.jpg');
  assert.ok(existsSync(join(folder, 'photo_converted.jpg')));

  execFileSync('heif-enc', ['-q', '80', '-o', join(folder, 'snap.heic'), png]);
  const heic = await server.runTask('pictures', [join(folder, 'snap.heic')], { max_px: 'Medium (1600 px)' });
  assert.equal(heic.state, 'done', JSON.stringify(heic));
  assert.equal(heic.outputs[0].name, 'snap.jpg');
  assert.match(heic.log.join('\n'), /\(12\d\dx1600\)/);

  const pdf = await server.runTask('photos', [join(folder, 'photo.jpg'), png], { name: '' });
  assert.equal(pdf.state, 'done', JSON.stringify(pdf));
  assert.equal(pdf.outputs[0].name, 'Photos.pdf');
  const pages = size(join(folder, 'Photos.pdf'));
  assert.equal(pages.length, 2);
  assert.match(pages[0], / x 768$/);  // 1600 pixels at 150 dpi
  assert.equal(pages[1], '1224 x 1584');
});

test('a scan becomes a searchable PDF of letter pages the words can be copied from', async () => {
  const folder = join(server.home, 'scans');
  mkdirSync(folder, { recursive: true });
  const a = picture(join(folder, 'one.png'), 'Quarterly invoice');
  const b = picture(join(folder, 'two.png'), 'Payment reminder');
  const scan = await server.runTask('photos', [a, b], { name: 'scan' });
  assert.equal(scan.state, 'done', JSON.stringify(scan));
  const file = join(folder, 'scan.pdf');
  assert.deepEqual(size(file), ['612 x 792', '612 x 792']);

  const read = await server.runTask('ocr', [file], { output: 'Searchable PDF' });
  assert.equal(read.state, 'done', JSON.stringify(read));
  assert.equal(read.outputs[0].name, 'scan_searchable.pdf');
  const made = join(folder, 'scan_searchable.pdf');
  assert.deepEqual(size(made), ['612 x 792', '612 x 792']);
  const words = execFileSync('pdftotext', [made, '-']).toString();
  assert.match(words, /Quarterly invoice/);
  assert.match(words, /Payment reminder/);

  const wrong = await server.runTask('ocr', [file], { output: 'Searchable PDF', lang: 'zzz' });
  assert.equal(wrong.state, 'error');
  assert.equal(wrong.error, "Tesseract couldn't read page 1 of scan.pdf - is the language 'zzz' installed?");

  const text = await server.runTask('ocr', [a]);
  assert.equal(text.outputs[0].name, 'one.txt');
  assert.match(readFileSync(join(folder, 'one.txt'), 'utf8'), /Quarterly invoice/);
});

test('CSV files become workbooks and workbooks CSV files; a QR code goes to the Desktop', async () => {
  const folder = join(server.home, 'sheets');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'prices.csv'), 'name,price\nTea,3.50\n=HYPERLINK("http://x"),-12\n');
  const book = await server.runTask('csv_excel', [join(folder, 'prices.csv')]);
  assert.equal(book.state, 'done', JSON.stringify(book));
  assert.equal(book.outputs[0].name, 'prices.xlsx');
  const back = await server.runTask('excel_csv', [join(folder, 'prices.xlsx')]);
  assert.equal(back.state, 'done', JSON.stringify(back));
  assert.equal(back.outputs[0].name, 'prices (2).csv');
  assert.equal(readFileSync(join(folder, 'prices (2).csv'), 'utf8'),
    '\ufeffname,price\r\nTea,3.5\r\n"\'=HYPERLINK(""http://x"")",-12\r\n');
  const latin = join(folder, 'latin.csv');
  writeFileSync(latin, Buffer.from([0x63, 0x61, 0x66, 0xe9, 0x0a]));
  const refused = await server.runTask('csv_excel', [latin]);
  assert.equal(refused.error, "latin.csv isn't UTF-8 text - save it as CSV UTF-8 and try again.");

  mkdirSync(join(server.home, 'Desktop'), { recursive: true });
  const qr = await server.runTask('qr', [], { text: 'https://example.com/menu' });
  assert.equal(qr.state, 'done', JSON.stringify(qr));
  assert.equal(qr.outputs[0].path, join(server.home, 'Desktop', 'QR code - example_com_menu.png'));
  assert.equal(execFileSync('zbarimg', ['-q', '--raw', qr.outputs[0].path]).toString(), 'https://example.com/menu\n');
  const empty = await server.call('task_run', ['qr', [], { text: ' ' }]);
  assert.equal((await server.finished(empty.job)).error, 'Type the web address or text to put in the QR code.');
});

test('text is cleaned at once by the labels the box shows', async () => {
  const r = await server.call('text_transform', ['hello. world! yes', 'Sentence case']);
  assert.deepEqual(r, { text: 'Hello. World! Yes' });
  const link = await server.call('text_transform', ['https://shop.example/item?id=4&utm_source=mail#top', 'Remove tracking from links']);
  assert.equal(link.text, 'https://shop.example/item?id=4');
  assert.deepEqual(await server.call('text_transform', ['', 'Count words']), { text: '0 words, 0 characters, 0 lines' });
});
