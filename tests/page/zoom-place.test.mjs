// SPDX-License-Identifier: AGPL-3.0-or-later
// Zooming keeps the line being read where it is: the buttons and keys keep the point in the middle
// of the view, Ctrl+wheel the point under the pointer. Opening Find leaves the zoom alone; its
// list of matches takes its room beside the document.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "../timed.mjs";
import { axeInBothLooks, drawnSize, openFile, useSession, writeTextPdf } from "./harness.mjs";
import { SIZES, settled, shotsInLooks } from "./screens.mjs";

let server;
let page;
let problems;

useSession((s) => ({ server, page, problems } = s));

const zoomText = () => page.textContent("#zoom-level");

// The place on the document at a point of the screen: the page there and how far into it.
function placeAt(x, y) {
  return page.evaluate(([x, y]) => {
    const el = document.elementsFromPoint(x, y).find((e) => e.matches("#pages .page"));
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return { i: Number(el.dataset.i), fx: (x - r.left) / r.width, fy: (y - r.top) / r.height };
  }, [x, y]);
}

// Where that place is on the screen now.
function screenOf({ i, fx, fy }) {
  return page.evaluate(([i, fx, fy]) => {
    const r = document.querySelector(`#pages .page[data-i="${i}"]`).getBoundingClientRect();
    return { x: r.left + fx * r.width, y: r.top + fy * r.height };
  }, [i, fx, fy]);
}

async function middle() {
  return page.evaluate(() => {
    const v = document.getElementById("pages");
    const r = v.getBoundingClientRect();
    return { x: r.left + v.clientLeft + v.clientWidth / 2, y: r.top + v.clientTop + v.clientHeight / 2 };
  });
}

function near(at, want, what) {
  assert.ok(Math.abs(at.x - want.x) < 3 && Math.abs(at.y - want.y) < 3, `${what}: at ${JSON.stringify(at)}, not ${JSON.stringify(want)}`);
}

async function zoomed(step, want) {
  await Promise.all([page.waitForFunction((w) => document.getElementById("zoom-level").textContent === w, want), step()]);
}

test("zooming by the buttons and keys keeps the middle of the view, by Ctrl+wheel the point under the pointer", async () => {
  const file = path.join(server.files, "Manual.pdf");
  fs.copyFileSync("/usr/share/doc/r-doc-pdf/manual/refman.pdf", file);
  await openFile(page, file);
  await drawnSize(page, 0);
  const keys = [
    ["the button", () => page.click('button[data-act="zoom-in"]')],
    ["Ctrl+plus", () => page.keyboard.press("Control+Equal")],
  ];
  for (const size of SIZES) {
    const where = `at ${size.width} x ${size.height}`;
    await page.setViewportSize(size);
    await page.click('button[data-act="fit-width"]');
    await page.fill("#page-input", "40");
    await page.press("#page-input", "Enter");
    await drawnSize(page, 39);
    // Down into the page, so a zoom that keeps the top of the view shows it.
    await page.$eval("#pages", (v) => (v.scrollTop += v.clientHeight / 3));
    await page.focus("#pages");
    const mid = await middle();
    const place = await placeAt(mid.x, mid.y);
    assert.ok(place, `a page is in the middle of the view ${where}`);
    const fitted = parseInt(await zoomText(), 10);
    const levels = [110, 125, 150, 175, 200, 250, 300, 400, 500].filter((z) => z > fitted).map((z) => `${z}%`);
    for (const [n, level] of levels.entries()) {
      const [how, step] = keys[n % 2];
      await zoomed(step, level);
      near(await screenOf(place), mid, `${how} to ${level} ${where}`);
    }
    await drawnSize(page, place.i, "size.w > 2000");
    await shotsInLooks(page, "page-zoom-500");
    await zoomed(() => page.keyboard.press("Control+Minus"), "400%");
    near(await screenOf(place), mid, `Ctrl+minus to 400% ${where}`);

    // Ctrl+wheel over a point off the middle keeps that point under the pointer, both ways.
    const view = await page.locator("#pages").boundingBox();
    const pointer = { x: view.x + view.width * 0.3, y: view.y + view.height * 0.7 };
    await page.mouse.move(pointer.x, pointer.y);
    const under = await placeAt(pointer.x, pointer.y);
    await page.keyboard.down("Control");
    try {
      await zoomed(() => page.mouse.wheel(0, 100), "300%");
      near(await screenOf(under), pointer, `Ctrl+wheel out to 300% ${where}`);
      await zoomed(() => page.mouse.wheel(0, -100), "400%");
      near(await screenOf(under), pointer, `Ctrl+wheel in to 400% ${where}`);
    } finally {
      await page.keyboard.up("Control");
    }
  }
  assert.deepEqual(problems, []);
});

test("opening Find keeps the document's zoom, and the list of matches sits beside it", async () => {
  const pages = Array.from({ length: 6 }, (_, i) => [`Chapter ${i + 1}`, "Your payment is due at the end of the month.", "Call us about your payment."]);
  const width = () => page.$eval('#pages .page[data-i="0"]', (el) => el.getBoundingClientRect().width);
  const cases = [
    { fit: "as opened", choose: async () => {
      await openFile(page, writeTextPdf(path.join(server.files, `Payments ${page.viewportSize().width}.pdf`), pages));
      await drawnSize(page, 0);
    } },
    { fit: "fit width", choose: () => page.click('button[data-act="fit-width"]') },
  ];
  const found = [];
  for (const size of SIZES) {
    for (const { fit, choose } of cases) {
      const where = `${fit} at ${size.width} x ${size.height}`;
      await page.setViewportSize(size);
      await settled(page);
      await choose();
      await settled(page);
      const zoom = await zoomText();
      const wide = await width();
      await Promise.all([page.waitForSelector("#side:not([hidden])"), page.keyboard.press("Control+f")]);
      await settled(page);
      assert.equal(await zoomText(), zoom, `the zoom ${where} once the matches are shown`);
      assert.equal(await width(), wide);
      await page.fill("#find-input", "payment");
      await Promise.all([
        page.waitForFunction(() => document.querySelector("#find-count").textContent === "1 of 12"),
        page.press("#find-input", "Enter"),
      ]);
      assert.equal(await zoomText(), zoom, `the zoom ${where} after finding`);
      // The match in view is beside the list, not under it.
      const seen = await page.evaluate(() => {
        const hit = document.querySelector(".find-hit.current").getBoundingClientRect();
        const view = document.getElementById("pages").getBoundingClientRect();
        const side = document.getElementById("side").getBoundingClientRect();
        return hit.left >= view.left && hit.right <= view.right && hit.top >= view.top && hit.bottom <= view.bottom && hit.right <= side.left;
      });
      assert.ok(seen, `the first match is in view ${where}`);
      if (fit === "as opened") {
        found.push(...(await axeInBothLooks(page, `Find with its matches ${where}`)));
        await shotsInLooks(page, "page-find-zoom");
      }
      await page.press("#find-input", "Escape");
      await page.click("#side .side-close");
      await page.waitForSelector("#side", { state: "hidden" });
      await settled(page);
      assert.equal(await zoomText(), zoom, `the zoom ${where} once the list is closed`);
    }
  }
  assert.deepEqual(found, []);
  assert.deepEqual(problems, []);
});
