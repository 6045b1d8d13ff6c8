// Pulling out data without the AI: tables found on this computer, and the checks run again
// on values the person edited.
import { test, before, after } from '../timed.mjs';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, readFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer, writePdf } from './harness.mjs';

const BOOKTABS = '/usr/share/doc/texlive-doc/latex/booktabs/booktabs.pdf';
const TRUTH = new URL('../data/tables/', import.meta.url).pathname;

let s, dir;
before(async () => { s = await startServer(); dir = mkdtempSync(join(tmpdir(), 'vm-extract-')); });
after(async () => { await s.stop(); rmSync(dir, { recursive: true, force: true }); });

// A ruled grid with a heading row: Item, Qty, Amount.
function grid(rows, top = 700) {
  const xs = [72, 250, 350, 450];
  const ys = rows.map((_, i) => top - 20 * i).concat([top - 20 * rows.length]);
  let out = 'BT /F1 10 Tf 72 740 Td (Order of stationery for the office) Tj ET\n0.5 w\n';
  for (const y of ys) out += `72 ${y} m 450 ${y} l S\n`;
  for (const x of xs) out += `${x} ${ys[0]} m ${x} ${ys.at(-1)} l S\n`;
  rows.forEach((r, i) => r.forEach((c, j) => { out += `BT /F1 10 Tf ${xs[j] + 4} ${ys[i] - 14} Td (${c}) Tj ET\n`; }));
  return out;
}

const SCAN = 'q 400 0 0 500 100 150 cm BI /W 2 /H 2 /BPC 8 /CS /G ID \x10\xf0\xf0\x10 EI Q';

function cellsOf(result) {
  const keys = result.template.rows.columns.map((c) => c.key);
  return result.rows.map((r) => keys.map((k) => r.cells[k]));
}

test('tables as they are: none open, a scan, a real document', async () => {
  assert.deepEqual(await s.call('extract_tables'), { error: 'No document is open.' });
  const scan = await s.call('open_file', [writePdf(join(dir, 'scan.pdf'), [{ stream: SCAN }, { stream: SCAN }])]);
  assert.deepEqual(await s.tabCall(scan.tab, 'extract_tables'),
    { error: "No tables were found on this document's pages. Try a template instead." });
  if (!existsSync(BOOKTABS)) return;
  const doc = await s.call('open_file', [BOOKTABS]);
  const r = await s.tabCall(doc.tab, 'extract_tables');
  assert.equal(r.status, '3 tables found - read on this PC, nothing sent.');
  const truth = JSON.parse(readFileSync(join(TRUTH, 'booktabs_page_2.json'), 'utf8'));
  assert.equal(r.results.length, truth.length);
  r.results.forEach((res, k) => {
    assert.equal(res.template.id, 'table');
    assert.equal(res.template.label, `Table ${k + 1} · page 2`);
    assert.deepEqual(res.template.rows.columns.map((c) => c.label), truth[k].columns);
    assert.deepEqual(res.template.rows.columns.map((c) => c.key), truth[k].columns.map((_, j) => `c${j + 1}`));
    assert.deepEqual(cellsOf(res), truth[k].rows);
    assert.ok(res.rows.every((row) => row.page === 2));
    assert.deepEqual([res.fields, res.doubts, res.checks, res.provider], [{}, [], [], '']);
  });
});

test('tables follow the document as it is edited', async () => {
  const rows = [['Item', 'Qty', 'Amount'], ['Pens', '3', '1.02'], ['Paper', '1', '98.98']];
  const file = writePdf(join(dir, 'order.pdf'), [{ text: 'A cover page with nothing in a table on it at all' }, { stream: grid(rows) }]);
  const doc = await s.call('open_file', [file]);
  let r = await s.tabCall(doc.tab, 'extract_tables');
  assert.equal(r.status, '1 table found - read on this PC, nothing sent.');
  assert.equal(r.results[0].template.label, 'Table 1 · page 2');
  assert.deepEqual(cellsOf(r.results[0]), rows.slice(1));
  assert.ok(!(await s.tabCall(doc.tab, 'page_op', ['delete', 0])).error);
  r = await s.tabCall(doc.tab, 'extract_tables');
  assert.equal(r.results[0].template.label, 'Table 1 · page 1');
});

test("the dialog's count of tables follows an edit of the document", async () => {
  const rows = [['Item', 'Qty', 'Amount'], ['Pens', '3', '1.02'], ['Paper', '1', '98.98']];
  const cover = { text: 'A cover page with nothing in a table on it at all' };
  const doc = await s.call('open_file', [writePdf(join(dir, 'counted.pdf'), [cover, { stream: grid(rows) }, cover])]);
  assert.equal((await s.tabCall(doc.tab, 'extract_options')).tables, 1);
  assert.equal((await s.tabCall(doc.tab, 'extract_options')).tables, 1);
  assert.ok(!(await s.tabCall(doc.tab, 'page_op', ['delete', 1])).error);
  assert.equal((await s.tabCall(doc.tab, 'extract_options')).tables, 0);
  assert.ok(!(await s.tabCall(doc.tab, 'undo')).error);
  assert.equal((await s.tabCall(doc.tab, 'extract_options')).tables, 1);
});

test('checks again on edited values', async () => {
  const invoice = (await s.call('extract_check', [{ id: 'invoice' }, {}, [], null])).checks;
  assert.deepEqual(invoice, []);
  const t = { id: 'invoice', fields: [], rows: { columns: [] } };
  const fields = { net: { value: '100.00', page: 1 }, vat: { value: '20.00', page: 1 }, total: { value: '£120.00', page: 1 } };
  const items = [
    { cells: { description: 'Pens', quantity: '3', unit_price: '0.33', amount: '1.02' }, page: 1 },
    { cells: { description: 'Paper', quantity: '1', unit_price: '98.98', amount: '98.98' }, page: 1 },
  ];
  const r = await s.call('extract_check', [t, fields, items, null]);
  assert.deepEqual(r.checks.map((c) => [c.level, c.text]), [
    ['ok', 'Net 100.00 + VAT 20.00 = total 120.00.'],
    ['ok', 'The items add up to the net 100.00.'],
    ['warn', "1 item where quantity × unit price isn't the amount - check the flagged rows."],
  ]);
  assert.deepEqual(r.checks[2].rows, [0]);
  // A statement read from the bottom, then with a balance changed.
  const st = { id: 'bank_statement' };
  const open = { opening_balance: { value: '100.00', page: 1 }, closing_balance: { value: '130.00', page: 1 } };
  const newest = [{ cells: { money_out: '20.00', balance: '130.00' }, page: 1 }, { cells: { money_in: '50.00', balance: '150.00' }, page: 1 }];
  let c = (await s.call('extract_check', [st, open, newest, null])).checks;
  assert.equal(c[1].text, 'Each balance follows from the row before (newest first).');
  newest[0].cells.balance = '131.00';
  c = (await s.call('extract_check', [st, open, newest, null])).checks;
  assert.deepEqual([c[1].level, c[1].rows], ['bad', [0]]);
  // Found totals and found values against a table line; ill-typed members count as empty.
  const found = { id: 'found', label: 'Accounts', rows: { columns: [{ key: 'l', type: 'text' }, { key: 'v', type: 'number' }] } };
  const lines = [['Cost', '2,000'], ['Less: depreciation', '500'], ['Net total', '1,500']].map(([l, v]) => ({ cells: { l, v }, page: 1 }));
  c = (await s.call('extract_check', [found, 'x', lines, 7])).checks;
  assert.deepEqual(c.map((x) => x.text), ['The total adds up.']);
  const values = { id: 'found_values', fields: [{ key: 'cost', label: 'Cost' }] };
  c = (await s.call('extract_check', [values, { cost: { value: '2,100', page: 1 } }, [], [{ template: found, rows: lines }]])).checks;
  assert.equal(c[0].level, 'warn');
  assert.deepEqual(c[0].fields, ['cost']);
  assert.deepEqual((await s.call('extract_check', [])).checks, []);
});

test('the options without the AI, and the cache following edits past the undo limit', async () => {
  const rows = [['Item', 'Qty', 'Amount'], ['Pens', '3', '1.02'], ['Paper', '1', '98.98']];
  const file = writePdf(join(dir, 'cached.pdf'), [{ text: 'A cover page with nothing in a table on it at all' }, { stream: grid(rows) }]);
  const doc = await s.call('open_file', [file]);
  const o = await s.tabCall(doc.tab, 'extract_options');
  assert.equal(o.ai, false);
  assert.deepEqual(o.estimates, {});
  assert.equal(o.ai_note, 'Turn on the AI assistant in Settings to pull out statements, invoices and payslips.');
  assert.deepEqual([o.tables, o.table_rows, o.page_count, o.provider, o.month, o.consent], [1, 2, 2, '', null, false]);
  assert.ok(o.templates.some((t) => t.id === 'bank_statement' && t.label));
  assert.equal(o.all.id, 'all');
  for (let i = 0; i < 41; i++) assert.ok(!(await s.tabCall(doc.tab, 'page_op', ['rotate', 0, 90])).error);
  assert.ok(!(await s.tabCall(doc.tab, 'page_op', ['delete', 0])).error);
  const r = await s.tabCall(doc.tab, 'extract_tables');
  assert.equal(r.results[0].template.label, 'Table 1 · page 1');
});

test('saving what was pulled out', async () => {
  const D = mkdtempSync(join(tmpdir(), 'vm-save-'));
  try {
    const sheet = {
      kind: 'table', name: 'Charges', columns: [{ key: 'item', label: 'Item' }, { key: 'amount', label: 'Amount', type: 'money' }],
      rows: [{ cells: ['Rent', '1,234.50'], page: 1 }, { cells: ['Fee', '—'], page: '' }, { cells: ['Misc', 'n/a'], page: 2 }],
    };
    let r = await s.call('extract_save', ['csv', [sheet], join(D, 't.csv')]);
    assert.deepEqual(r, { saved: join(D, 't.csv'), status: 'Saved t.csv.' });
    assert.deepEqual(readFileSync(join(D, 't.csv')),
      Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), Buffer.from('Item,Amount,Page\r\nRent,"1,234.50",1\r\nFee,—,\r\nMisc,n/a,2\r\n')]));
    r = await s.call('extract_save', ['json', [sheet], join(D, 'out.txt')]);
    assert.equal(r.saved, join(D, 'out.json'));
    const j = JSON.parse(readFileSync(join(D, 'out.json'), 'utf8'));
    assert.deepEqual(Object.keys(j), ['document', 'pages', 'extracted', 'made_with', 'kind', 'values', 'tables', 'checks', 'doubts']);
    assert.deepEqual(j.tables[0].rows.map((x) => x.amount), [1234.5, null, 'n/a']);
    assert.match(j.extracted, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    // The dialog never named out.json: a second save must not replace it.
    r = await s.call('extract_save', ['json', [sheet], join(D, 'out.txt')]);
    assert.equal(r.saved, join(D, 'out (2).json'));
    r = await s.call('extract_save', ['xlsx', [sheet], join(D, 'Report 1.2')]);
    assert.equal(r.saved, join(D, 'Report 1.xlsx'));
    assert.ok(existsSync(join(D, 'Report 1.xlsx')));
    assert.deepEqual(await s.call('extract_save', ['pdf', [sheet], join(D, 'x.pdf')]), { error: 'Nothing to save.' });
    assert.deepEqual(await s.call('extract_save', ['csv', [], join(D, 'x.csv')]), { error: 'Nothing to save.' });
    assert.deepEqual(await s.call('extract_save', ['csv', [sheet], null]), { error: 'Saving needs the app window.' });
    const missing = await s.call('extract_save', ['csv', [sheet], join(D, 'no', 'x.csv')]);
    assert.equal(missing.error, `There's no folder ${join(D, 'no')} - choose another place to save it.`);
  } finally {
    rmSync(D, { recursive: true, force: true });
  }
});
