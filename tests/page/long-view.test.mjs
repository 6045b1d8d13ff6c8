// SPDX-License-Identifier: AGPL-3.0-or-later
// A long document in the view, where only the pages near the view exist: marks on pages made
// later, pairs side by side far down, the place kept through a zoom, and a form box typed in
// on a page that is let go.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { test } from "../timed.mjs";
import { drawnSize, openFile, useSession, writeFormPdf, writePdf, writeTextPdf } from "./harness.mjs";

let server;
let page;
let problems;

useSession((s) => ({ server, page, problems } = s));

const made = () => page.$$eval("#pages .page", (els) => els.map((el) => Number(el.dataset.i)));

async function goToPage(n) {
  await page.fill("#page-input", String(n));
  await page.press("#page-input", "Enter");
  await drawnSize(page, n - 1);
}

test("find marks matches on pages made after the search, there and back again", async () => {
  const pages = Array.from({ length: 300 }, (_, i) => [`Section ${i + 1}`, i === 2 || i === 279 ? "The hidden needle is here" : "Plain words only"]);
  await openFile(page, writeTextPdf(path.join(server.files, "Haystack.pdf"), pages));
  await drawnSize(page, 0);
  assert.ok(!(await made()).includes(279), "page 280 isn't made at first");

  await page.keyboard.press("Control+f");
  await page.fill("#find-input", "needle");
  await page.press("#find-input", "Enter");
  await page.waitForFunction(() => document.querySelector("#find-count").textContent === "1 of 2");
  const hits = () => page.$$eval(".find-hit", (els) => els.map((e) => [Number(e.closest(".page").dataset.i), e.classList.contains("current")]));
  assert.deepEqual(await hits(), [[2, true]]);

  await page.press("#find-input", "Enter");
  await page.waitForFunction(() => document.querySelector("#find-count").textContent === "2 of 2");
  assert.equal(await page.inputValue("#page-input"), "280");
  assert.ok(!(await made()).includes(2), "page 3 was let go");
  assert.deepEqual(await hits(), [[279, true]]);

  await page.press("#find-input", "Enter");
  await page.waitForFunction(() => document.querySelector("#find-count").textContent === "1 of 2");
  assert.deepEqual(await hits(), [[2, true]]);
  await page.click("#find-close");
  assert.deepEqual(problems, []);
});

test("pairs side by side line up far down a long document of mixed widths, and a zoom keeps the page", async () => {
  // Narrow and wide pages in turn: the fold must stay put whichever pages are made.
  const file = writePdf(path.join(server.files, "Mixed.pdf"), Array.from({ length: 400 }, (_, i) => ({ w: i % 3 ? 300 : 380, h: 420, label: `P${i + 1}` })));
  await openFile(page, file);
  await drawnSize(page, 0);
  await page.click('button[aria-label="Two pages side by side"]');
  const fold = (i) => page.$eval(`#pages .page[data-i="${i}"]`, (el) => (el.dataset.side === "left" ? el.getBoundingClientRect().right : el.getBoundingClientRect().left));
  const atTop = await fold(1);
  await goToPage(300);
  const row = await page.$$eval('#pages .page[data-i="299"], #pages .page[data-i="300"]', (els) => els.map((el) => el.getBoundingClientRect().top));
  assert.equal(row[0], row[1], "pages 300 and 301 share a row");
  assert.ok(Math.abs((await fold(299)) - atTop) < 1, "page 300 ends where page 2 did");
  assert.ok(Math.abs((await fold(300)) - (await fold(299)) - 8) < 1, "page 301 starts across the fold");
  await page.click('button[aria-label="Two pages side by side"]');

  // Zooming in far down keeps that page in the middle of the view, drawn at the new size, and the
  // view is as tall as every page at that size.
  await goToPage(250);
  const tall = () => page.$eval("#pages", (el) => ({ height: el.scrollHeight, page: el.querySelector('.page[data-i="249"]').offsetHeight }));
  const before = await tall();
  assert.equal(before.height, 2 * 24 + 400 * before.page + 399 * 16);
  await page.click('button[data-act="zoom-in"]');
  const size = await page.$eval('#pages .page[data-i="249"]', (el) => el.offsetWidth);
  await drawnSize(page, 249, `size.w >= ${size}`);
  assert.equal(await page.inputValue("#page-input"), "250");
  const middle = await page.$eval("#pages", (view) => {
    const box = view.querySelector('.page[data-i="249"]').getBoundingClientRect();
    const y = view.getBoundingClientRect().top + view.clientHeight / 2;
    return box.top <= y && box.bottom >= y;
  });
  assert.ok(middle, "page 250 is in the middle of the view");
  const after = await tall();
  assert.ok(after.page > before.page);
  assert.equal(after.height, 2 * 24 + 400 * after.page + 399 * 16);
  assert.deepEqual(problems, []);
});

test("what was typed in a form box is kept when its page is let go as the view moves away", async () => {
  const form = writeFormPdf(path.join(server.files, "FormPage.pdf"), {
    w: 420, h: 300, text: "Application", y: 220, field: { name: "fullname", label: "Full name", rect: [40, 60, 300, 84] },
  });
  const rest = writePdf(path.join(server.files, "Rest.pdf"), Array.from({ length: 80 }, (_, i) => ({ w: 420, h: 300, label: `Notes ${i + 1}` })));
  const file = path.join(server.files, "LongForm.pdf");
  execFileSync("qpdf", ["--empty", "--pages", form, rest, "--", file]);
  await openFile(page, file);
  await drawnSize(page, 0);
  const field = '#pages .field input[aria-label="Full name"]';
  await page.waitForSelector(field);
  await page.click(field);
  await page.keyboard.type("Ada Lovelace");
  await page.$eval("#pages", (el) => (el.scrollTop = el.scrollHeight));
  await page.waitForFunction(() => !document.querySelector('#pages .page[data-i="0"]'));
  await page.waitForSelector(".tab-doc.selected .tab-dirty");
  const value = await page.evaluate(async () => {
    const r = await fetch("/api/tab_call", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify([window.Tabs.active(), "page_layout", [0]]) });
    return (await r.json()).fields.find((f) => f.name === "Full name").value;
  });
  assert.equal(value, "Ada Lovelace");

  // Back at the top, the box is made again with what was typed in it.
  await page.$eval("#pages", (el) => (el.scrollTop = 0));
  await page.waitForFunction((sel) => document.querySelector(sel)?.value === "Ada Lovelace", field);
  assert.deepEqual(problems, []);
});
