// SPDX-License-Identifier: AGPL-3.0-or-later
// Tabs: a locked file's password question, switching between documents and closing them.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "../timed.mjs";
import { closeSession, drawnSize, encrypt, openSession, threePages, writePdf } from "./harness.mjs";

let server;
let browser;
let page;
let problems;

const programTabs = () =>
  page.evaluate(async () => (await fetch("/api/tabs", { method: "POST", headers: { "Content-Type": "application/json" }, body: "[]" })).json());

before(async () => {
  ({ server, browser, page, problems } = await openSession());
});

after(async () => {
  await closeSession({ browser, server });
});

test("a locked file asks for its password, says when it is wrong, and opens with the right one", async () => {
  const plain = threePages(path.join(server.files, "plain.pdf"));
  const locked = encrypt(plain, path.join(server.files, "Payslip.pdf"), "user", "owner");
  await page.evaluate((f) => window.onFilesDropped([f]), locked);
  await page.waitForSelector("#password-dialog[open]");
  assert.match(await page.textContent("#password-text"), /Payslip\.pdf/);
  assert.ok(await page.isHidden("#password-wrong"));

  await page.fill("#password-input", "guess");
  await page.press("#password-input", "Enter");
  await page.waitForSelector("#password-wrong:not([hidden])");
  assert.ok(await page.isVisible("#password-dialog[open]"));

  await page.fill("#password-input", "user");
  await page.click("#password-ok");
  await page.waitForSelector('.tab-doc .tab-name:text-is("Payslip.pdf")');
  assert.ok(await page.isHidden("#password-dialog"));
  assert.equal(await page.locator('.tab-doc:has(.tab-name:text-is("Payslip.pdf")) .tab-lock').count(), 1);
  await drawnSize(page, 0);
});

test("switching tabs shows the other document and tells the program", async () => {
  const other = writePdf(path.join(server.files, "Notes.pdf"), [
    { w: 400, h: 300, label: "Note 1" },
    { w: 400, h: 300, label: "Note 2" },
  ]);
  await page.evaluate((f) => window.onFilesOpened([f]), other);
  await page.waitForSelector('.tab-doc .tab-name:text-is("Notes.pdf")');
  await page.waitForFunction(() => document.querySelector("#page-count").textContent === "of 2");

  await page.click('.tab-name:text-is("Payslip.pdf")');
  await page.waitForFunction(() => document.querySelector("#page-count").textContent === "of 3");
  const shown = await drawnSize(page, 0);
  assert.ok(shown.w < shown.h, "the portrait pages of the first document are shown");
  const tabs = await programTabs();
  const payslip = tabs.tabs.find((t) => t.name === "Payslip.pdf");
  assert.equal(tabs.active, payslip.tab);

  // Opening a file that is already open goes to its tab instead of making a second one.
  await page.evaluate((f) => window.onFilesOpened([f]), other);
  await page.waitForFunction(() => document.querySelector("#page-count").textContent === "of 2");
  assert.equal(await page.locator(".tab-doc").count(), 2);
  assert.equal(await page.textContent("#status"), "Notes.pdf is already open.");
});

test("the close key asks about unsaved changes and closes only the tab on screen", async () => {
  await page.click('button[data-act="blank"]');
  await page.waitForFunction(() => document.querySelector("#page-count").textContent === "of 3");
  assert.equal(await page.evaluate(() => window.Tabs.closeKey()), true);
  await page.waitForSelector("#close-dialog[open]");
  assert.match(await page.textContent("#close-text"), /Notes\.pdf/);
  await page.click('#close-dialog button[value="discard"]');
  await page.waitForFunction(() => document.querySelectorAll(".tab-doc").length === 1);

  const tabs = await programTabs();
  assert.deepEqual(tabs.tabs.map((t) => t.name), ["Payslip.pdf"]);
  assert.ok(await page.isVisible(".tab-doc.selected .tab-name:text-is('Payslip.pdf')"));

  assert.equal(await page.evaluate(() => window.Tabs.closeKey()), true);
  await page.waitForFunction(() => document.querySelectorAll(".tab-doc").length === 0);
  assert.ok(await page.isVisible("#home"));
  assert.equal(await page.evaluate(() => window.Tabs.closeKey()), false);
  assert.deepEqual((await programTabs()).tabs, []);
  assert.deepEqual(problems, []);
});

test("Delete on a focused tab closes it, as its close button does", async () => {
  const file = threePages(path.join(server.files, "Receipt.pdf"));
  await page.evaluate((f) => window.onFilesOpened([f]), file);
  await page.waitForSelector('.tab-doc .tab-name:text-is("Receipt.pdf")');
  assert.equal(await page.getAttribute('.tab-doc:has(.tab-name:text-is("Receipt.pdf")) .tab-close', "aria-hidden"), "true");
  await page.focus('.tab-name:text-is("Receipt.pdf")');
  await page.keyboard.press("Delete");
  await page.waitForFunction(() => document.querySelectorAll(".tab-doc").length === 0);
  assert.deepEqual((await programTabs()).tabs, []);
});

test("another tab can be looked at while a long document is being saved", async () => {
  const long = path.join(server.files, "Manual.pdf");
  fs.copyFileSync("/usr/share/doc/r-doc-pdf/manual/refman.pdf", long);
  const short = threePages(path.join(server.files, "Card.pdf"));
  await page.evaluate((files) => window.onFilesOpened(files), [long, short]);
  await page.waitForSelector('.tab-doc .tab-name:text-is("Card.pdf")');
  await page.click('.tab-name:text-is("Manual.pdf")');
  await page.waitForFunction(() => document.querySelector("#page-count").textContent === "of 2415");
  await page.click('button[data-act="rotate-right"]');
  await page.waitForFunction(() => document.querySelector("#status").textContent === "Page 1 turned right.");
  // The save's answer is held back until the other tab has been looked at, so the save lasts
  // as long as the test needs however fast the machine writes.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  let saving = false;
  await page.route("**/api/tab_call", async (route) => {
    if (route.request().postDataJSON()?.[1] !== "save") return route.continue();
    saving = true;
    const response = await route.fetch();
    await held;
    await route.fulfill({ response });
  });
  await page.keyboard.press("Control+s");
  await page.click('.tab-name:text-is("Card.pdf")');
  await page.waitForFunction(() => document.querySelector("#page-count").textContent === "of 3");
  await drawnSize(page, 0);
  assert.ok(saving, "the save was asked for");
  assert.notEqual(await page.textContent("#status"), "Saved as Manual_edited.pdf.", "the other tab is shown before the save ends");
  release();
  await page.waitForSelector('.tab-doc .tab-name:text-is("Manual_edited.pdf")');
  assert.equal(await page.textContent("#status"), "Saved as Manual_edited.pdf.");
  await page.unroute("**/api/tab_call");
  assert.deepEqual(problems, []);
});
