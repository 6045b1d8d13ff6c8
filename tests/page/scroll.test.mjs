// SPDX-License-Identifier: AGPL-3.0-or-later
// Scrolling through a long manual as a reader does, steadily, by big jumps and back again: every
// page in view shows its picture, with its words on it, a short while after it came into view.

import assert from "node:assert/strict";
import fs from "node:fs";
import { test } from "../timed.mjs";
import { drawnSize, shot, useSession } from "./harness.mjs";

const REFMAN = "/usr/share/doc/r-doc-pdf/manual/refman.pdf";

let page;

useSession((s) => ({ page } = s));

// The pages in view that show no picture yet, or a picture with nothing drawn on it.
function blankInView() {
  const view = document.querySelector("#pages").getBoundingClientRect();
  const canvas = document.createElement("canvas");
  const blank = [];
  for (const el of document.querySelectorAll("#pages .page")) {
    const box = el.getBoundingClientRect();
    if (box.bottom <= view.top || box.top >= view.bottom) continue;
    const img = el.querySelector("img");
    if (!img.getAttribute("src") || !img.complete || !img.naturalWidth) {
      blank.push(`${el.dataset.i}: no picture`);
      continue;
    }
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const c = canvas.getContext("2d", { willReadFrequently: true });
    c.drawImage(img, 0, 0);
    const pixels = c.getImageData(0, 0, canvas.width, canvas.height).data;
    let inked = false;
    for (let k = 0; k < pixels.length && !inked; k += 4) inked = pixels[k] < 200 || pixels[k + 1] < 200 || pixels[k + 2] < 200;
    if (!inked) blank.push(`${el.dataset.i}: white`);
  }
  return blank;
}

async function noBlankPageStays(where) {
  // A short while on a quiet machine; the limit is for a busy one.
  const none = (source) => new Function(`return (${source})()`)().length === 0;
  try {
    await page.waitForFunction(none, blankInView.toString(), { timeout: 30_000, polling: 100 });
  } catch {
    assert.deepEqual(await page.evaluate(blankInView), [], `${where}: pages in view still blank`);
  }
}

test("scrolling through a 2,415-page manual leaves no page in view blank", { skip: !fs.existsSync(REFMAN) }, async () => {
  await page.evaluate((f) => window.onFilesOpened([f]), REFMAN);
  await page.waitForFunction(() => document.querySelector("#page-count").textContent === "of 2415");
  await drawnSize(page, 0);

  const scrollTo = (fraction) => page.$eval("#pages", (el, f) => (el.scrollTop = f * (el.scrollHeight - el.clientHeight)), fraction);
  const scrollBy = (screens) => page.$eval("#pages", (el, s) => (el.scrollTop += s * el.clientHeight), screens);

  // Reading on, a little under a screen at a time, faster than the pictures come.
  for (let step = 0; step < 40; step++) {
    await scrollBy(0.8);
    await page.waitForTimeout(40);
  }
  await noBlankPageStays("after reading on");

  // Jumps far into the document and back, and a fling down past many pages at once.
  for (const fraction of [0.25, 0.5, 0.999, 1, 0.75, 0.1]) {
    await scrollTo(fraction);
    await noBlankPageStays(`at ${fraction} of the way`);
  }
  for (let step = 0; step < 30; step++) {
    await scrollBy(3);
    await page.waitForTimeout(10);
  }
  await noBlankPageStays("after a fling");

  // Back up over pages whose pictures were let go when they left the view.
  for (let step = 0; step < 20; step++) {
    await scrollBy(-1);
    await page.waitForTimeout(30);
  }
  await noBlankPageStays("after scrolling back");
  await shot(page, "scroll-refman.png");
});
