// SPDX-License-Identifier: AGPL-3.0-or-later
// The two retyping tools with mouse and keys: the dialog, the words shown in the document's own
// bare CFF font (wrapped so the browser loads it), the fit line while typing, undo and save.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "../timed.mjs";
import { closeSession, drawnSize, openSession, shot } from "./harness.mjs";

const W = 420;
const H = 300;
let server;
let browser;
let page;
let file;

// The "CFF " table of an OpenType file: a bare CFF program, as design programs embed fonts.
function cffTable(otf) {
  const tables = otf.readUInt16BE(4);
  for (let k = 0; k < tables; k++) {
    const rec = 12 + 16 * k;
    if (otf.toString("latin1", rec, rec + 4) === "CFF ") return otf.subarray(otf.readUInt32BE(rec + 8), otf.readUInt32BE(rec + 8) + otf.readUInt32BE(rec + 12));
  }
  throw new Error("no CFF table");
}

function writeCffPdf(target) {
  const cff = cffTable(fs.readFileSync("/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf"));
  const text =
    "BT /F1 14 Tf 1 0 0 1 40 250 Tm (Hello there) Tj " +
    "/F1 10 Tf 1 0 0 1 40 150 Tm (A paragraph of words that runs on for a while) Tj " +
    "1 0 0 1 40 138 Tm (and ends on this second line.) Tj " +
    // TeX sets its text in sizes such as 10.91 points.
    "/F1 10.91 Tf 1 0 0 1 40 60 Tm (Set as TeX sets it) Tj ET";
  const parts = [];
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${W} ${H}] /Resources << /Font << /F1 4 0 R >> >> /Contents 7 0 R >>`,
    "<< /Type /Font /Subtype /Type1 /BaseFont /NimbusSans-Regular /Encoding /WinAnsiEncoding /FontDescriptor 5 0 R >>",
    "<< /Type /FontDescriptor /FontName /NimbusSans-Regular /Flags 32 /FontBBox [-200 -300 1200 1000] /ItalicAngle 0 /Ascent 900 /Descent -210 /CapHeight 700 /StemV 80 /FontFile3 6 0 R >>",
    null,
    `<< /Length ${text.length} >>\nstream\n${text}\nendstream`,
  ];
  let out = Buffer.from("%PDF-1.7\n");
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(out.length);
    const head = `${i + 1} 0 obj\n`;
    const piece = body === null
      ? Buffer.concat([Buffer.from(`${head}<< /Length ${cff.length} /Subtype /Type1C >>\nstream\n`), cff, Buffer.from("\nendstream\nendobj\n")])
      : Buffer.from(`${head}${body}\nendobj\n`);
    out = Buffer.concat([out, piece]);
  });
  let tail = `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) tail += `${String(o).padStart(10, "0")} 00000 n \n`;
  tail += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${out.length}\n%%EOF\n`;
  fs.writeFileSync(target, Buffer.concat([out, Buffer.from(tail)]));
  parts.push(target);
  return target;
}

async function status(text) {
  await page.waitForFunction((t) => document.querySelector("#status").textContent === t, text);
}

async function at([x, y]) {
  const box = await page.locator("#pages .page").first().boundingBox();
  return [box.x + (x / W) * box.width, box.y + (y / H) * box.height];
}

async function clickAt(point) {
  const [x, y] = await at(point);
  await page.mouse.click(x, y);
}

before(async () => {
  ({ server, browser, page } = await openSession());
  file = writeCffPdf(path.join(server.files, "Letter.pdf"));
  await page.evaluate((f) => window.onFilesOpened([f]), file);
  await drawnSize(page, 0);
});

after(async () => {
  await closeSession({ browser, server });
});

test("Fix word shows the line in the document's own font and retypes it", async () => {
  await page.click('#edit-tools button[aria-label="Fix word"]');
  await clickAt([60, 45]);
  await page.waitForSelector("#retype-dialog[open]");
  assert.equal(await page.inputValue("#retype-text"), "Hello there");
  assert.equal(await page.textContent("#retype-font"), "In the document's own font.");
  // The cursor waits at the end: one key press adds to the words rather than replacing them.
  assert.deepEqual(await page.$eval("#retype-text", (t) => [t.selectionStart, t.selectionEnd]), [11, 11]);
  assert.doesNotMatch(await page.textContent("#retype-dialog"), /#[0-9a-f]{6}|line height|lacks/);
  // The wrapped CFF passes the browser's font checks.
  await page.waitForFunction(() => document.querySelector("#retype-dialog").dataset.fontLoaded === "yes");
  await shot(page, "retype-fix.png");
  await page.fill("#retype-text", "Howdy there");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.querySelector("#status").textContent.startsWith("Line replaced using"));
  // Back to Select, so the click that gives the keys to the pages opens no dialog.
  await page.click('#edit-tools button[aria-label="Select"]');
  await page.click("#pages");
  await page.keyboard.press("Control+z");
  await status("Undone.");
  await page.keyboard.press("Control+y");
  await status("Redone.");
});

test("a line set in a size with hundredths is retyped at that size without changing it", async () => {
  await page.click('#edit-tools button[aria-label="Fix word"]');
  await clickAt([60, 237]);
  await page.waitForSelector("#retype-dialog[open]");
  assert.equal(await page.inputValue("#retype-text"), "Set as TeX sets it");
  assert.equal(await page.inputValue("#retype-size"), "10.91");
  await page.fill("#retype-text", "Set as TeX would");
  await page.click("#retype-apply");
  await page.waitForFunction(() => document.querySelector("#status").textContent.startsWith("Line replaced using"), null, { timeout: 20000 });
  assert.equal(await page.isVisible("#retype-dialog[open]"), false);
});

test("Edit paragraph says while typing that the text will be shrunk, and saves the words", async () => {
  await page.click('#edit-tools button[aria-label="Edit paragraph"]');
  await clickAt([60, 147]);
  await page.waitForSelector("#retype-dialog[open]");
  assert.equal(await page.inputValue("#retype-text"), "A paragraph of words that runs on for a while and ends on this second line.");
  await page.fill("#retype-text", "A paragraph of words that runs on for a while and ends on this second line, or rather on a third one.");
  await page.waitForFunction(() => /shrunk to/.test(document.querySelector("#retype-fit").textContent));
  await shot(page, "retype-paragraph.png");
  await page.keyboard.press("Control+Enter");
  await page.waitForFunction(() => /It was shrunk to .* pt to fit\./.test(document.querySelector("#status").textContent));
  await page.click('#edit-tools button[aria-label="Select"]');
  await page.click("#pages");
  await page.keyboard.press("Control+s");
  await page.waitForFunction(() => /Saved/.test(document.querySelector("#status").textContent));
  const saved = path.join(server.files, "Letter_edited.pdf");
  const text = execFileSync("pdftotext", [saved, "-"]).toString().replace(/\s+/g, " ");
  assert.match(text, /Howdy there/);
  assert.match(text, /or rather on a third one\./);
  assert.match(text, /Set as TeX would/);
  assert.doesNotMatch(text, /Hello/);
});

test("Escape after typing in Edit paragraph asks before the words are thrown away", async () => {
  await page.click('#edit-tools button[aria-label="Edit paragraph"]');
  await clickAt([60, 147]);
  await page.waitForSelector("#retype-dialog[open]");
  const before = await page.inputValue("#retype-text");
  await page.keyboard.type(" More.");
  assert.equal(await page.inputValue("#retype-text"), `${before} More.`);
  await page.keyboard.press("Escape");
  await page.waitForSelector("#discard-dialog[open]");
  await shot(page, "retype-discard.png");
  await page.click("#discard-keep");
  assert.ok(await page.isVisible("#retype-dialog[open]"));
  assert.equal(await page.inputValue("#retype-text"), `${before} More.`);
  await page.click("#retype-cancel");
  await page.click("#discard-yes");
  await page.waitForSelector("#retype-dialog:not([open])", { state: "attached" });
  // Nothing typed: Cancel closes at once.
  await clickAt([60, 147]);
  await page.waitForSelector("#retype-dialog[open]");
  await page.keyboard.press("Escape");
  await page.waitForSelector("#retype-dialog:not([open])", { state: "attached" });
  assert.ok(await page.isHidden("#discard-dialog[open]"));
  await page.click('#edit-tools button[aria-label="Select"]');
});
