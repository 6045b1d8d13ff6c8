// SPDX-License-Identifier: AGPL-3.0-or-later
// A scanned letter in Chromium: the offer to make its words selectable, the reading with its
// progress, the sentence afterwards, a word of it chosen and copied, and one undo taking them off.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { test } from "../timed.mjs";
import { axeInBothLooks, drawnSize, openFile, pageCall, shot, useSession, writeTextPdf } from "./harness.mjs";

let server;
let page;
let problems;

useSession((s) => ({ server, page, problems } = s));

// A born-digital letter drawn at 150 dpi in grey, and only that picture put on a page.
function scannedLetter(dir) {
  const born = writeTextPdf(path.join(dir, "born.pdf"), [["Dear reader, this letter was scanned", "on paper and read again here."]]);
  const png = path.join(dir, "page.png");
  execFileSync("mutool", ["draw", "-q", "-r", "150", "-c", "gray", "-o", png, born, "1"]);
  const scan = path.join(dir, "Scanned letter.pdf");
  execFileSync("mutool", ["convert", "-o", scan, png]);
  return scan;
}

async function layout() {
  const tab = await page.evaluate(() => window.Tabs.active());
  return pageCall(page, "tab_call", [tab, "page_layout", [0]]);
}

test("a scan's words are read, can be chosen and copied, and one undo takes them off", async () => {
  const file = scannedLetter(server.files);
  await openFile(page, file);
  await drawnSize(page, 0);
  await page.waitForSelector("#scan-words:not([hidden])");
  assert.match(await page.textContent("#scan-words-text"), /This page is a scan: its words can't be selected, copied or found yet\./);
  assert.equal(await page.isVisible("#scan-words-page"), false, "no second button for a one-page scan");
  assert.deepEqual((await layout()).words, []);
  await shot(page, "scan-words-offer.png");
  const found = await axeInBothLooks(page, "the offer to read a scan's words");

  await page.click("#scan-words-all");
  await page.waitForFunction(() => /can now be selected/.test(document.querySelector("#scan-words-text").textContent), null, { timeout: 120000 });
  assert.equal(await page.textContent("#scan-words-text"),
    "The words on 1 page can now be selected, copied, highlighted and found. Save to keep them.");
  assert.equal(await page.textContent("#status"),
    "The words on 1 page can now be selected, copied, highlighted and found. Save to keep them.");
  await shot(page, "scan-words-done.png");
  found.push(...(await axeInBothLooks(page, "a scan's words read")));
  assert.deepEqual(found, []);

  const words = (await layout()).words;
  const word = words.find((w) => w[4].replace(/[^a-z]/g, "") === "scanned");
  assert.ok(word, JSON.stringify(words.map((w) => w[4])));
  // The word's box lies where the letter drew it: 16 pt Helvetica on the first line at y 720.
  assert.ok(word[1] > 55 && word[3] < 80, JSON.stringify(word));

  // Chosen with the pointer and copied.
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
  const box = await page.locator("#pages .page").first().boundingBox();
  const W = 612;
  const H = 792;
  const mid = (word[1] + word[3]) / 2;
  const at = (x, y) => [box.x + (x / W) * box.width, box.y + (y / H) * box.height];
  const [x0, y0] = at(word[0] + 1, mid);
  const [x1, y1] = at(word[2] - 1, mid);
  await page.mouse.move(x0, y0);
  await page.mouse.down();
  await page.mouse.move(x1, y1, { steps: 6 });
  await page.mouse.up();
  await page.click('[aria-label="Chosen words"] button:text-is("Copy")');
  await page.waitForFunction(() => document.querySelector("#status").textContent === "Copied.");
  assert.match(await page.evaluate(() => navigator.clipboard.readText()), /scanned/);

  await page.click('[data-act="undo"]');
  await page.waitForFunction(() => /This page is a scan/.test(document.querySelector("#scan-words-text").textContent));
  assert.deepEqual((await layout()).words, []);
  assert.deepEqual(problems, []);
});
