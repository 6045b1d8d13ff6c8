// SPDX-License-Identifier: AGPL-3.0-or-later
// Reading aids: the remembered place and bookmarks, carrying on from the home screen, finding
// words on the pages, the contents and details, and unsaved changes offered back after a crash.

import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "../timed.mjs";
import { answered, drawnSize, openBrowser, openFile, shot, startServerIn, threePages, useSession, writeTextPdf } from "./harness.mjs";

let server;
let page;
let problems;

useSession((s) => ({ server, page, problems } = s));

const BOOK = [
  ["Introduction", "Please pay the total", "amount due by Friday."],
  ["Nothing to see here."],
  ["The total amount is shown below.", "TOTAL AMOUNT: 40 pounds"],
  ["Still nothing."],
  ["Chapter two", "A new start."],
  ["The end."],
];
const CONTENTS = [
  { title: "Introduction", page: 0 },
  { title: "Chapter two", page: 4 },
  { title: "The last page", page: 5, level: 2 },
];

const currentThumb = () => page.$eval("#thumbs .thumb.current", (el) => Number(el.dataset.i));

test("a document opens again where it was left, with its bookmarks, and the home screen offers to carry on", async () => {
  const file = writeTextPdf(path.join(server.files, "Book.pdf"), BOOK, CONTENTS);
  await openFile(page, file);
  await drawnSize(page, 0);

  const placed = answered(page, "doc_remember", ([v]) => v.page === 4);
  await page.fill("#page-input", "4");
  await page.press("#page-input", "Enter");
  await placed;
  const marked = answered(page, "doc_remember", ([v]) => Array.isArray(v.bookmarks));
  await page.click("#reading-bookmark");
  assert.deepEqual((await marked)[0], { bookmarks: [3] });
  assert.equal(await page.getAttribute("#reading-bookmark", "aria-pressed"), "true");

  await page.click('.tab-doc:has(.tab-name:text-is("Book.pdf")) .tab-close');
  await page.waitForSelector("#carry-on:not([hidden])");
  assert.equal(await page.textContent("#carry-on .carry-on-name"), "Book.pdf");
  assert.equal(await page.textContent("#carry-on .carry-on-where"), "Page 4 of 6");

  await page.click("#carry-on-open");
  await page.waitForSelector('.tab-doc .tab-name:text-is("Book.pdf")');
  assert.equal(await page.inputValue("#page-input"), "4");
  assert.equal(await currentThumb(), 3);
  await drawnSize(page, 3);
  // The remembered page is the one in view, not merely the number in the box.
  const top = await page.$eval("#pages", (el) => {
    const box = el.getBoundingClientRect();
    const p = document.querySelectorAll("#pages .page")[3].getBoundingClientRect();
    return p.top - box.top;
  });
  assert.ok(top > -10 && top < 60, `page 4 starts ${top}px from the top of the view`);
  assert.deepEqual(await page.$$eval("#thumbs .thumb.bookmarked", (els) => els.map((e) => Number(e.dataset.i))), [3]);
  assert.equal(await page.getAttribute("#reading-bookmark", "aria-pressed"), "true");

  await page.click("#reading-panel");
  await page.click('.side-tab:text-is("Bookmarks")');
  await page.click('.bookmark-go:has-text("Page 4")');
  assert.deepEqual(problems, []);
});

test("find marks every match on the pages, and next and previous move between them", async () => {
  await page.keyboard.press("Control+f");
  await page.waitForSelector("#findbar:not([hidden])");
  assert.equal(await page.evaluate(() => document.activeElement.id), "find-input");
  await page.fill("#find-input", "total amount");
  await page.press("#find-input", "Enter");
  // No match lies at or after page 4, so the first one on page 1 comes first.
  await page.waitForFunction(() => document.querySelector("#find-count").textContent === "1 of 3");

  const boxes = () => page.$$eval(".find-hit", (els) => els.map((e) => ({ page: Number(e.closest(".page").dataset.i), hit: Number(e.dataset.hit), current: e.classList.contains("current") })));
  const all = await boxes();
  // The match across the line break on page 1 is marked on both lines.
  assert.deepEqual(all.filter((b) => b.hit === 0).map((b) => b.page), [0, 0]);
  assert.deepEqual([...new Set(all.map((b) => b.hit))], [0, 1, 2]);
  assert.deepEqual(all.filter((b) => b.hit > 0).map((b) => b.page), [2, 2]);

  const items = await page.$$eval(".match-item", (els) => els.map((e) => [e.querySelector(".match-page").textContent, e.querySelector("mark").textContent]));
  assert.deepEqual(items, [["Page 1", "total amount"], ["Page 3", "total amount"], ["Page 3", "TOTAL AMOUNT"]]);
  assert.equal(await page.textContent(".match-item[data-hit='0'] .match-words"), "Introduction Please pay the total amount due by Friday.");

  await page.click("#find-prev");
  await page.click("#find-prev");
  await page.waitForFunction(() => document.querySelector("#find-count").textContent === "2 of 3");
  assert.deepEqual((await boxes()).filter((b) => b.current).map((b) => b.hit), [1]);
  assert.equal(await page.inputValue("#page-input"), "3");
  await page.click("#find-next");
  await page.waitForFunction(() => document.querySelector("#find-count").textContent === "3 of 3");
  await page.press("#find-input", "Enter");
  await page.waitForFunction(() => document.querySelector("#find-count").textContent === "1 of 3");
  assert.equal(await page.inputValue("#page-input"), "1");
  assert.deepEqual((await boxes()).filter((b) => b.current).map((b) => b.page), [0, 0]);
  await drawnSize(page, 0);
  await shot(page, "find-bar.png");

  // Match case leaves out the capitals; whole words refuses a part of a word.
  await page.check("#find-case");
  await page.waitForFunction(() => document.querySelector("#find-count").textContent === "1 of 2");
  await page.uncheck("#find-case");
  await page.check("#find-words");
  await page.fill("#find-input", "tot");
  await page.press("#find-input", "Enter");
  await page.waitForFunction(() => document.querySelector("#find-count").textContent === "No matches");
  assert.equal(await page.locator(".find-hit").count(), 0);

  await page.press("#find-input", "Escape");
  assert.ok(await page.isHidden("#findbar"));
  assert.deepEqual(problems, []);
});

test("the contents go to their pages and the details describe the document", async () => {
  if (await page.isHidden("#side")) await page.click("#reading-panel");
  await page.click('.side-tab:text-is("Contents")');
  await page.waitForSelector(".outline-item");
  const entries = await page.$$eval(".outline-item", (els) => els.map((e) => e.textContent));
  assert.deepEqual(entries, ["Introduction, page 1", "Chapter two, page 5", "The last page, page 6"]);
  // The third entry sits under the second.
  assert.equal(await page.locator(".outline > li:nth-child(2) ul .outline-item").count(), 1);
  await page.click('.outline-item:has-text("Chapter two")');
  assert.equal(await page.inputValue("#page-input"), "5");

  await page.click("#reading-details");
  await page.waitForSelector("#details-dialog[open]");
  const rows = Object.fromEntries(
    await page.$$eval("#details-dialog dt", (dts) => dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent])),
  );
  assert.equal(rows["File name"], "Book.pdf");
  assert.equal(rows["Pages"], "6");
  assert.equal(rows["Page size"], "Letter (8.5 × 11 in)");
  assert.equal(rows["Password"], "No");
  assert.equal(rows["Folder"], server.files);
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => !document.querySelector("#details-dialog").open);
  assert.equal(await page.evaluate(() => document.activeElement.id), "reading-details");
});

test("changes not saved before a crash are offered back when the file is opened again", async () => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "velmorant-kept-"));
  let first;
  let second;
  let other;
  try {
    first = await startServerIn(home, { VORLANE_KEEP_AFTER: "0.5" });
    const file = threePages(path.join(first.files, "Lease.pdf"));
    other = await openBrowser(first.url);
    await other.page.evaluate((f) => window.onFilesOpened([f]), file);
    await drawnSize(other.page, 0);
    await other.page.click('#toolbar button[data-act="rotate-right"]');
    await other.page.waitForSelector(".tab-doc .tab-dirty");
    const kept = path.join(home, ".vorlane", "kept");
    const stored = () => fs.existsSync(kept) && fs.readdirSync(kept).some((f) => f.endsWith(".json"));
    for (const end = Date.now() + 60_000; Date.now() < end && !stored();) await new Promise((r) => setTimeout(r, 50));
    assert.ok(stored(), "the changes were kept");
    await other.browser.close();
    other = null;
    await first.kill("SIGKILL");

    second = await startServerIn(home);
    other = await openBrowser(second.url);
    const p = other.page;
    await p.evaluate((f) => window.onFilesOpened([f]), file);
    await p.waitForSelector("#offer:not([hidden])");
    assert.match(await p.textContent("#offer-text"), /^There are changes to Lease\.pdf from today \d\d:\d\d that weren't saved\.$/);
    const shape = () => p.$$eval("#pages .page", (els) => els.map((e) => e.offsetWidth > e.offsetHeight));
    assert.deepEqual(await shape(), [false, false, false]);

    await p.click("#offer-restore");
    await p.waitForFunction(() => document.querySelector("#status").textContent.startsWith("Your unsaved changes are back."));
    assert.ok(await p.isHidden("#offer"));
    assert.deepEqual(await shape(), [true, false, false]);
    assert.equal(await p.locator(".tab-doc .tab-dirty").count(), 1);
    assert.ok(await p.isEnabled('#toolbar button[data-act="undo"]'));
    assert.deepEqual(other.problems, []);
  } finally {
    await other?.browser.close();
    await first?.kill("SIGKILL");
    await second?.kill();
    fs.rmSync(home, { recursive: true, force: true });
  }
});
