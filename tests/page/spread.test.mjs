// SPDX-License-Identifier: AGPL-3.0-or-later
// Two pages side by side: pairs like an open book, fitting two pages in a row, drawing and
// finding in that view, and the choice remembered with the document.

import assert from "node:assert/strict";
import path from "node:path";
import { test } from "../timed.mjs";
import { answered, drawnSize, openFile, shot, useSession, writePdf } from "./harness.mjs";

let server;
let page;
let problems;

useSession((s) => ({ server, page, problems } = s));

const TOGGLE = 'button[aria-label="Two pages side by side"]';

// Every page's box, relative to the scrolling view's content.
const boxes = () =>
  page.$eval("#pages", (view) => {
    const v = view.getBoundingClientRect();
    return [...view.querySelectorAll(".page")].map((el) => {
      const r = el.getBoundingClientRect();
      return { left: r.left - v.left, right: r.right - v.left, top: r.top - v.top + view.scrollTop, bottom: r.bottom - v.top + view.scrollTop };
    });
  });

const view = () =>
  page.$eval("#pages", (el) => ({
    width: el.clientWidth,
    height: el.clientHeight,
    scrollWidth: el.scrollWidth,
    scrollTop: el.scrollTop,
    atEnd: el.scrollTop >= el.scrollHeight - el.clientHeight - 1,
  }));

// Pages 2-3 and 4-5 each share a row; page 1 is alone, on the right-hand side of the fold.
function assertPairs(b) {
  assert.equal(b[1].top, b[2].top, "pages 2 and 3 share a row");
  assert.equal(b[3].top, b[4].top, "pages 4 and 5 share a row");
  assert.ok(b[1].right <= b[2].left && b[2].left - b[1].right < 16, "page 2 is just left of page 3");
  assert.ok(b[0].bottom <= b[1].top, "page 1 has a row of its own");
  assert.equal(b[0].left, b[2].left, "page 1 stands where the right-hand pages stand");
  assert.ok(b[2].bottom <= b[3].top);
}

// Page i is at the top of the view, or as near as the end of the document lets it come.
async function assertAtTop(i) {
  const b = (await boxes())[i];
  const v = await view();
  const top = b.top - v.scrollTop;
  assert.ok(top > -2 && (top < 40 || (v.atEnd && b.bottom - v.scrollTop <= v.height)), `page ${i + 1} starts ${top}px from the top of the view`);
}

test("pages side by side fit, draw, find, are remembered, and can be turned off again", async () => {
  const labels = ["First", "Second", "Third", "Fourth", "Fifth"];
  const file = writePdf(path.join(server.files, "Spread.pdf"), labels.map((label) => ({ w: 300, h: 420, label })));
  await openFile(page, file);
  await drawnSize(page, 0);
  assert.equal(await page.getAttribute(TOGGLE, "aria-pressed"), "false");
  const single = await boxes();
  assert.ok(single[1].bottom <= single[2].top, "one page under the other at first");

  const on = answered(page, "doc_remember", ([v]) => v.spread === true);
  await page.click(TOGGLE);
  assert.equal((await on)[0].page, 1);
  assert.equal(await page.getAttribute(TOGGLE, "aria-pressed"), "true");
  const paired = await boxes();
  assertPairs(paired);
  // Scrolling to a pair makes its left-hand page the current one.
  await page.$eval("#pages", (el, y) => (el.scrollTop = y), paired[1].top - 24);
  await page.waitForFunction(() => document.querySelector("#page-input").value === "2");
  assert.equal(await page.$eval("#thumbs .thumb.current", (el) => Number(el.dataset.i)), 1);

  // Fit width puts two pages across the view, without a sideways scroll bar.
  await page.click('#toolbar button[data-act="fit-width"]');
  let b = await boxes();
  let v = await view();
  assertPairs(b);
  const across = b[2].right - b[1].left;
  assert.ok(v.scrollWidth <= v.width, `no sideways scrolling (${v.scrollWidth} > ${v.width})`);
  assert.ok(across > v.width - 48 - 4 && across <= v.width - 48, `a pair is ${across}px in a view ${v.width}px wide`);

  // Fit page shows a whole pair.
  await page.fill("#page-input", "3");
  await page.press("#page-input", "Enter");
  await page.click('#toolbar button[data-act="fit-page"]');
  b = await boxes();
  v = await view();
  assertPairs(b);
  assert.ok(b[2].bottom - b[2].top <= v.height - 48 && b[2].bottom - b[2].top > v.height - 48 - 4, "a pair is as tall as the view");
  assert.ok(b[2].right - b[1].left <= v.width - 48);
  assert.equal(await page.inputValue("#page-input"), "3");
  await assertAtTop(2);

  // The pictures are drawn at the size the pages are shown.
  for (const i of [1, 2]) {
    const size = await drawnSize(page, i, `size.w >= ${Math.floor(b[i].right - b[i].left) - 1}`);
    assert.ok(size.w <= Math.ceil((b[i].right - b[i].left) * 2) + 1);
  }

  // Find goes to a match in the other column and marks it on its page.
  await page.keyboard.press("Control+f");
  await page.fill("#find-input", "Fifth");
  await page.press("#find-input", "Enter");
  await page.waitForFunction(() => document.querySelector("#find-count").textContent === "1 of 1");
  assert.equal(await page.inputValue("#page-input"), "5");
  assert.equal(await page.$eval(".find-hit.current", (el) => Number(el.closest(".page").dataset.i)), 4);
  await page.press("#find-input", "Escape");

  await page.fill("#page-input", "4");
  const placed = answered(page, "doc_remember", ([v]) => v.page === 4);
  await page.press("#page-input", "Enter");
  assert.equal((await placed)[0].spread, true);

  await page.click('.tab-doc:has(.tab-name:text-is("Spread.pdf")) .tab-close');
  await page.waitForSelector("#home:not([hidden])");
  await openFile(page, file);
  assert.equal(await page.getAttribute(TOGGLE, "aria-pressed"), "true");
  assertPairs(await boxes());
  assert.equal(await page.inputValue("#page-input"), "4");
  assert.equal(await page.$eval("#thumbs .thumb.current", (el) => Number(el.dataset.i)), 3);
  await drawnSize(page, 3);
  await drawnSize(page, 4);
  await assertAtTop(3);
  await shot(page, "spread.png");

  // An editing tool draws on the page in the right-hand column where the mouse is.
  await page.click('#edit-tools button[aria-label="Box"]');
  const fifth = await page.locator("#pages .page").nth(4).boundingBox();
  const at = ([x, y]) => [fifth.x + (x / 300) * fifth.width, fifth.y + (y / 420) * fifth.height];
  await page.mouse.move(...at([60, 110]));
  await page.mouse.down();
  await page.mouse.move(...at([200, 190]), { steps: 6 });
  assert.equal(await page.locator('#pages .page[data-i="4"] .live-shapes rect').count(), 1);
  await page.mouse.up();
  await page.waitForFunction(() => document.querySelector("#status").textContent === "Box added.");
  const tab = await page.evaluate(() => window.Tabs.active());
  const lay = await page.evaluate(
    ([tab]) => fetch("/api/tab_call", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify([tab, "page_layout", [4]]) }).then((r) => r.json()),
    [tab],
  );
  const rect = lay.annots.find((a) => a.kind === "box").rect;
  [60, 110, 200, 190].forEach((v, k) => assert.ok(Math.abs(rect[k] - v) <= 2.5, JSON.stringify(rect)));
  await page.click('#edit-tools button[aria-label="Select"]');

  const off = answered(page, "doc_remember", ([v]) => v.spread === false);
  await page.click(TOGGLE);
  await off;
  assert.equal(await page.getAttribute(TOGGLE, "aria-pressed"), "false");
  b = await boxes();
  for (let i = 1; i < b.length; i++) assert.ok(b[i - 1].bottom <= b[i].top, `page ${i + 1} is under page ${i}`);
  assert.equal(await page.inputValue("#page-input"), "4");
  await assertAtTop(3);
  assert.deepEqual(problems, []);
});
