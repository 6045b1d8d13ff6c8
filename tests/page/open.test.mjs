// SPDX-License-Identifier: AGPL-3.0-or-later
// Opening documents: the home screen, page pictures drawn only near the view, and errors.

import assert from "node:assert/strict";
import path from "node:path";
import { test } from "../timed.mjs";
import { drawnSize, openFile, shot, shownWidths, threePages, useSession, writePdf } from "./harness.mjs";

let server;
let page;
let problems;

useSession((s) => ({ server, page, problems } = s));

test("the home screen names the product and offers a path field in the developer view", async () => {
  assert.equal(await page.title(), "Velmorant");
  assert.match(await page.textContent("#home-title"), /Velmorant/);
  assert.ok(await page.isVisible("#path-input"));
  assert.ok(await page.isHidden("#open-button"));
  for (const look of ["classic", "highlighter", "teal", "midnight"]) {
    assert.ok(await page.isVisible(`label[for="look-${look}"]`), look);
  }
  await shot(page, "page-home.png");
});

test("a file handed over by the program opens in a tab and its pages are drawn", async () => {
  const file = threePages(path.join(server.files, "letters.pdf"));
  await openFile(page, file);
  assert.equal(await page.textContent("#page-count"), "of 3");

  const size = await drawnSize(page, 0);
  const widths = await shownWidths(page);
  // The picture is drawn for the screen's pixels at the page's shown size, in proportion.
  assert.ok(Math.abs(size.w / size.h - 300 / 420) < 0.01, JSON.stringify(size));
  assert.ok(Math.abs(widths[1] / widths[0] - 320 / 300) < 0.01, JSON.stringify(widths));
  await page.waitForFunction(() => [...document.querySelectorAll("#thumbs img")].every((i) => i.complete && i.naturalWidth > 0));
  await shot(page, "page-document.png");

  // Every control a screen reader is shown can be named by it (a tab's close button is for the
  // pointer; Delete on the tab and Ctrl+W close it from the keyboard).
  const unnamed = await page.$$eval("button, input", (els) =>
    els
      .filter((el) => el.getClientRects().length && !el.closest('[aria-hidden="true"]'))
      .filter((el) => !(el.getAttribute("aria-label") || el.textContent.trim() || el.labels?.length))
      .map((el) => el.outerHTML.slice(0, 80)),
  );
  assert.deepEqual(unnamed, []);

  // Zooming in draws the page again at the larger size.
  await page.click('button[data-act="zoom-in"]');
  const bigger = await drawnSize(page, 0, `size.w > ${size.w}`);
  assert.ok(bigger.w > size.w);
  assert.deepEqual(problems, []);
});

test("a long document opens at once and only pages near the view are drawn", async () => {
  const file = writePdf(
    path.join(server.files, "long.pdf"),
    Array.from({ length: 2000 }, (_, i) => ({ w: 300, h: 400, label: `Page ${i + 1}` })),
  );
  const asked = [];
  const listen = (request) => {
    if (request.url().endsWith("/api/tab_call")) {
      const [, name, args] = JSON.parse(request.postData());
      if (name === "render_page") asked.push(args[0]);
    }
  };
  page.on("request", listen);
  await openFile(page, file);
  await drawnSize(page, 0);
  // Only the pages near the view are made, yet the view scrolls as far as all 2,000 reach.
  assert.equal(await page.textContent("#page-count"), "of 2000");
  const made = await page.locator("#pages .page").count();
  assert.ok(made > 0 && made < 60, `${made} pages made`);
  const { height, one } = await page.$eval("#pages", (el) => ({ height: el.scrollHeight, one: el.querySelector(".page").offsetHeight + 16 }));
  assert.ok(height >= 2000 * one && height < 2000 * one + 100, `${height} px for pages of ${one} px`);

  await page.fill("#page-input", "1500");
  await page.press("#page-input", "Enter");
  await drawnSize(page, 1499);
  page.off("request", listen);
  assert.ok(asked.includes(1499));
  assert.ok(asked.length < 40, `asked for ${asked.length} pages`);
  assert.equal(await page.inputValue("#page-input"), "1500");
});

test("a missing file typed on the home screen shows the program's sentence", async () => {
  await page.click("#tab-home");
  await page.fill("#path-input", path.join(server.files, "not-there.pdf"));
  await page.click("#path-open");
  await page.waitForSelector("#banner:not([hidden])");
  assert.equal(await page.textContent("#banner-text"), "That file can't be found - it may have been moved or deleted.");
  assert.equal(await page.locator('.tab-doc .tab-name:text-is("not-there.pdf")').count(), 0);
});

test("recent files list what was opened and can be forgotten", async () => {
  await page.click("#tab-home");
  const names = () => page.$$eval("#recent-list .recent-name", (els) => els.map((e) => e.textContent));
  await page.waitForFunction(() => document.querySelectorAll("#recent-list .recent-name").length === 2);
  assert.deepEqual(await names(), ["long.pdf", "letters.pdf"]);
  await page.click('button[aria-label="Take long.pdf off the recent list"]');
  await page.waitForFunction(() => document.querySelectorAll("#recent-list .recent-name").length === 1);
  assert.deepEqual(await names(), ["letters.pdf"]);
});

test("the theme follows the system until chosen, and the chosen look comes back when the page loads again", async () => {
  await page.click("#tab-home");
  await page.emulateMedia({ colorScheme: "dark" });
  await page.click('label[for="theme-system"]');
  const theme = (t) => page.waitForFunction((t) => document.documentElement.dataset.theme === t, t);
  await theme("dark");
  await page.emulateMedia({ colorScheme: "light" });
  await theme("light");

  await page.click('label[for="theme-dark"]');
  await page.click('label[for="look-teal"]');
  await theme("dark");
  const desk = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(desk, "rgb(13, 26, 24)");

  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.ready === "1");
  assert.equal(await page.evaluate(() => document.documentElement.dataset.look), "teal");
  // The documents the program still holds are shown again.
  assert.deepEqual(await page.$$eval(".tab-doc .tab-name", (els) => els.map((e) => e.textContent)), ["letters.pdf", "long.pdf"]);
  await page.click("#tab-home");
  await theme("dark");
  assert.ok(await page.isChecked("#theme-dark"));
});

