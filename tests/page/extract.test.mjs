// SPDX-License-Identifier: AGPL-3.0-or-later
// Pulling out data: the tables of a real document read on this computer, shown with their
// pages, and a click on a page number going there.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "../timed.mjs";
import { closeSession, openSession, shot } from "./harness.mjs";

const BOOKTABS = "/usr/share/doc/texlive-doc/latex/booktabs/booktabs.pdf";

let server;
let browser;
let page;
let problems;

before(async () => {
  ({ server, browser, page, problems } = await openSession());
});

after(async () => {
  await closeSession({ browser, server });
});

test("tables as they are: found here, shown with their pages", { skip: !fs.existsSync(BOOKTABS) }, async () => {
  const file = path.join(server.files, "booktabs.pdf");
  fs.copyFileSync(BOOKTABS, file);
  await page.evaluate((f) => window.onFilesOpened([f]), file);
  await page.waitForSelector('.tab-doc .tab-name:text-is("booktabs.pdf")');
  await page.click("#extract-open");
  await page.click("#extract-tables");
  await page.waitForSelector("#extract-results .extract-result");
  assert.equal(await page.textContent("#extract-status"), "3 tables found - read on this PC, nothing sent.");
  assert.equal(await page.locator(".extract-result").count(), 3);
  const heads = await page.locator('.extract-result[data-result="1"] thead th').allTextContents();
  assert.deepEqual(heads, ["Animal", "Description", "Price ($)", "Page"]);
  const first = await page.locator('.extract-result[data-result="1"] tbody tr').first().locator("td").allTextContents();
  assert.deepEqual(first, ["Gnat", "per gram", "13.65", "2"]);
  await shot(page, "extract-tables.png");
  await page.locator('.extract-result[data-result="0"] .extract-page').first().click();
  await page.waitForSelector("#extract-dialog:not([open])", { state: "hidden" });
  await page.waitForFunction(() => document.querySelector("#page-input").value === "2");
  assert.deepEqual(problems, []);
});

test("a table saved as CSV from the table screen", { skip: !fs.existsSync(BOOKTABS) }, async () => {
  await page.click("#extract-open");
  await page.click("#extract-tables");
  await page.waitForSelector("#extract-results .extract-result");
  await page.click("#extract-save-csv");
  await page.waitForSelector("#extract-path:not([hidden])");
  const out = path.join(server.files, "tables.csv");
  await page.fill("#extract-path", out);
  await page.click("#extract-save-csv");
  await page.waitForFunction(() => document.querySelector("#extract-status").textContent.startsWith("Saved"));
  assert.equal(await page.textContent("#extract-status"), "Saved tables.csv.");
  const bytes = fs.readFileSync(out, "utf8");
  assert.ok(bytes.startsWith("\ufeffColumn 1,Column 2,Column 3,Page\r\ngnats,gram,$13.65,2\r\n"), bytes);
  assert.deepEqual(problems, []);
});
