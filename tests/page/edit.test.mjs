// SPDX-License-Identifier: AGPL-3.0-or-later
// Page tools, undo and redo, and saving an edited copy beside the file.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "../timed.mjs";
import { closeSession, drawnSize, openSession, shot, shownWidths, threePages, widthsOnDisk } from "./harness.mjs";

let server;
let browser;
let page;
let problems;

// The shown widths divided by the first page's unturned width give the page order in points.
async function order() {
  const widths = await shownWidths(page);
  const scale = (await page.evaluate(() => parseFloat(document.querySelector("#zoom-level").textContent))) / 100 * (96 / 72);
  return widths.map((w) => Math.round(w / scale / 10) * 10);
}

async function status(text) {
  await page.waitForFunction((t) => document.querySelector("#status").textContent === t, text);
}

before(async () => {
  ({ server, browser, page, problems } = await openSession());
  const file = threePages(path.join(server.files, "Lease.pdf"));
  await page.evaluate((f) => window.onFilesOpened([f]), file);
  await drawnSize(page, 0);
});

after(async () => {
  await closeSession({ browser, server });
});

test("turning a page redraws it on its side and undo turns it back", async () => {
  assert.ok(await page.isDisabled('button[data-act="undo"]'));
  await page.click('button[data-act="rotate-right"]');
  await status("Page 1 turned right.");
  const turned = await drawnSize(page, 0, "size.w > size.h");
  assert.ok(turned.w > turned.h);
  assert.deepEqual(await order(), [420, 320, 340]);
  assert.equal(await page.locator(".tab-doc .tab-dirty").count(), 1);
  await shot(page, "page-turned.png");

  await page.click("#pages");
  await page.keyboard.press("Control+z");
  await status("Undone.");
  await drawnSize(page, 0, "size.w < size.h");
  assert.deepEqual(await order(), [300, 320, 340]);
  assert.ok(await page.isEnabled('button[data-act="redo"]'));

  await page.keyboard.press("Control+y");
  await status("Redone.");
  await drawnSize(page, 0, "size.w > size.h");
  await page.keyboard.press("Control+Shift+z");
  await status("Nothing to redo.");
  await page.click('button[data-act="undo"]');
  await status("Undone.");
  assert.deepEqual(await order(), [300, 320, 340]);
});

test("dragging the first page picture below the last moves the page there", async () => {
  const first = await page.locator(".thumb").nth(0).boundingBox();
  const last = await page.locator(".thumb").nth(2).boundingBox();
  await page.mouse.move(first.x + first.width / 2, first.y + first.height / 2);
  await page.mouse.down();
  await page.mouse.move(first.x + first.width / 2, first.y + first.height / 2 + 20, { steps: 3 });
  await page.mouse.move(last.x + last.width / 2, last.y + last.height - 5, { steps: 8 });
  await page.mouse.up();
  await status("Page 1 moved to position 3.");
  assert.deepEqual(await order(), [320, 340, 300]);
  assert.equal(await page.inputValue("#page-input"), "3");
});

test("the page menu of a picture deletes that page", async () => {
  await page.locator(".thumb").nth(1).click({ button: "right" });
  await page.click('#page-menu button[data-act="delete"]');
  await status("Page 2 deleted.");
  assert.deepEqual(await order(), [320, 300]);
  assert.equal(await page.textContent("#page-count"), "of 2");
});

test("Save writes Lease_edited.pdf beside the file with the changes, and the unsaved mark goes", async () => {
  await page.keyboard.press("Control+s");
  await status("Saved as Lease_edited.pdf.");
  const saved = path.join(server.files, "Lease_edited.pdf");
  assert.ok(fs.existsSync(saved));
  assert.deepEqual(widthsOnDisk(saved), [320, 300]);
  assert.deepEqual(widthsOnDisk(path.join(server.files, "Lease.pdf")), [300, 320, 340]);
  await page.waitForSelector('.tab-doc .tab-name:text-is("Lease_edited.pdf")');
  assert.equal(await page.locator(".tab-doc .tab-dirty").count(), 0);
});

test("Save As in the developer view shows why it can't", async () => {
  await page.click('button[data-act="save-as"]');
  await page.waitForSelector("#banner:not([hidden])");
  assert.equal(await page.textContent("#banner-text"), "Save As needs the app window.");
  assert.deepEqual(problems, []);
});

test("after going to a page by its number, Ctrl+Z and Ctrl+plus act on the document", async () => {
  await page.fill("#page-input", "2");
  await page.press("#page-input", "Enter");
  await page.click('button[data-act="rotate-right"]');
  await status("Page 2 turned right.");
  await page.fill("#page-input", "1");
  await page.press("#page-input", "Enter");
  const zoom = await page.textContent("#zoom-level");
  await page.keyboard.press("Control+z");
  await status("Undone.");
  await page.keyboard.press("Control+=");
  await page.waitForFunction((z) => document.querySelector("#zoom-level").textContent !== z, zoom);
});
