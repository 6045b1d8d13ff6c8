// SPDX-License-Identifier: AGPL-3.0-or-later
// The page as a new user finds it: the window never scrolls, the page box follows the view,
// notes are read whole, the word pop-up goes when it is done, "Fit page" fits, and a long
// document shows its first picture without building every page picture of the strip.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "../timed.mjs";
import { drawnSize, shot, useSession, writeTextPdf } from "./harness.mjs";

let server;
let page;
let problems;

const REFMAN = "/usr/share/doc/r-doc-pdf/manual/refman.pdf";

async function status(text) {
  await page.waitForFunction((t) => document.querySelector("#status").textContent === t, text);
}

async function open(file, count) {
  await page.evaluate((f) => window.onFilesOpened([f]), file);
  await page.waitForFunction((n) => document.querySelector("#page-count").textContent === `of ${n}`, count);
  await drawnSize(page, 0);
}

const inside = (inner, outer) =>
  inner.x >= outer.x - 1 && inner.y >= outer.y - 1 && inner.x + inner.width <= outer.x + outer.width + 1 && inner.y + inner.height <= outer.y + outer.height + 1;

useSession((s) => ({ server, page, problems } = s));

test("choosing colours or light and dark on the home screen never scrolls the window", async () => {
  await page.setViewportSize({ width: 1000, height: 560 });
  for (const choice of ["Dark", "Teal", "Light", "Classic", "Same as my computer"]) {
    await page.click(`.choice label:text-is("${choice}")`);
    assert.equal(await page.evaluate(() => document.scrollingElement.scrollTop), 0, choice);
    assert.ok((await page.locator("#tabstrip").boundingBox()).y >= 0, choice);
  }
  await page.keyboard.press("ArrowLeft");
  assert.equal(await page.evaluate(() => document.scrollingElement.scrollTop), 0);
  await page.setViewportSize({ width: 1320, height: 860 });
});

test("the page box follows the view again after a typed page number", async () => {
  const pages = Array.from({ length: 12 }, (_, i) => [`Chapter ${i + 1}`, "Some words on the page"]);
  await open(writeTextPdf(path.join(server.files, "Chapters.pdf"), pages), 12);
  await page.fill("#page-input", "5");
  await page.press("#page-input", "Enter");
  await page.waitForFunction(() => document.querySelector("#thumbs .thumb.current")?.dataset.i === "4");
  assert.ok(await page.evaluate(() => document.activeElement.id === "page-input"));
  await page.$eval("#pages", (el) => {
    const target = el.querySelectorAll(".page")[8];
    el.scrollTop = target.offsetTop - 24;
  });
  await page.waitForFunction(() => document.querySelector("#page-input").value === "9");
});

test("'Fit page' shows the whole current page", async () => {
  await page.$eval("#pages", (el) => {
    const target = el.querySelectorAll(".page")[2];
    el.scrollTop = target.offsetTop + target.offsetHeight * 0.3;
  });
  await page.waitForFunction(() => document.querySelector("#page-input").value === "3");
  await page.click('button[data-act="fit-page"]');
  const view = await page.locator("#pages").boundingBox();
  const shown = await page.locator("#pages .page").nth(2).boundingBox();
  assert.ok(inside(shown, view), JSON.stringify({ shown, view }));
  assert.equal(await page.inputValue("#page-input"), "3");
  await page.click('button[data-act="fit-width"]');
});

test("a note shows its whole text when chosen", async () => {
  const text = "Call the landlord about the boiler before Friday, and ask whether the deposit covers the broken window as well.";
  await open(writeTextPdf(path.join(server.files, "Flat.pdf"), [["The flat", "Some words about the flat"]]), 1);
  await page.click('#edit-tools button[aria-label="Note"]');
  const box = await page.locator("#pages .page").first().boundingBox();
  await page.mouse.click(box.x + box.width * 0.6, box.y + box.height * 0.3);
  await page.fill("#tool-pop-text", text);
  await page.click('.tool-pop button:text-is("Add note")');
  await status("Note added.");
  await page.click('#edit-tools button[aria-label="Select"]');
  // The Note tool's own row of choices goes away with it, so the page moves up.
  const moved = await page.locator("#pages .page").first().boundingBox();
  await page.mouse.click(moved.x + moved.width * 0.6 + 4, moved.y + moved.height * 0.3 + 4);
  await page.waitForSelector(".tool-pop .pop-text");
  assert.equal(await page.textContent(".tool-pop .pop-text"), text);
  await shot(page, "view-note-chosen.png");
  await page.keyboard.press("Escape");
});

test("a note shows its whole text on hover", async () => {
  const text = "Call the landlord about the boiler before Friday, and ask whether the deposit covers the broken window as well.";
  const box = await page.locator("#pages .page").first().boundingBox();
  // A note just placed may be chosen, and a chosen one shows its text in its own panel.
  await page.mouse.click(box.x + 20, box.y + box.height * 0.9);
  // The page's layout comes back after the edit; the pointer rests on the note until it does.
  for (let k = 0, end = Date.now() + 60_000; !(await page.isVisible("#note-tip")) && Date.now() < end; k++) {
    await page.mouse.move(box.x + box.width * 0.6 + 4 + (k % 2), box.y + box.height * 0.3 + 4);
    await page.waitForTimeout(50);
  }
  await page.waitForSelector("#note-tip:not([hidden])");
  assert.equal(await page.textContent("#note-tip"), text);
  assert.ok(inside(await page.locator("#note-tip").boundingBox(), await page.locator("#pages").boundingBox()));
});

test("the word pop-up closes after Copy and when the zoom changes, and stays inside the view", async () => {
  const chooseWord = async () => {
    const word = await page.evaluate(async (tab) => {
      const r = await fetch("/api/tab_call", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify([tab, "page_layout", [0]]) });
      return (await r.json()).words.find((w) => w[4] === "words");
    }, await page.evaluate(() => window.Tabs.active()));
    const box = await page.locator("#pages .page").first().boundingBox();
    const scale = box.width / 612;
    await page.mouse.move(box.x + (word[0] + 1) * scale, box.y + ((word[1] + word[3]) / 2) * scale);
    await page.mouse.down();
    await page.mouse.move(box.x + (word[2] - 1) * scale, box.y + ((word[1] + word[3]) / 2) * scale, { steps: 4 });
    await page.mouse.up();
    await page.waitForSelector('.tool-pop[aria-label="Chosen words"]:not([hidden])');
  };
  await chooseWord();
  assert.ok(inside(await page.locator(".tool-pop").boundingBox(), await page.locator("#pages").boundingBox()));
  await page.click('.tool-pop button:text-is("Copy")');
  await page.waitForSelector(".tool-pop", { state: "hidden" });

  await chooseWord();
  await page.click('button[data-act="zoom-in"]');
  await page.waitForSelector(".tool-pop", { state: "hidden" });
});

test("a 2,415-page manual shows its first picture with only the page pictures near the view built", { skip: !fs.existsSync(REFMAN) }, async () => {
  const timing = await page.evaluate(() => {
    const seen = {};
    const orig = window.fetch;
    window.fetch = async (...args) => {
      const answer = await orig(...args);
      if (String(args[0]).includes("open_file")) seen.answered = performance.now();
      return answer;
    };
    document.addEventListener("load", (e) => {
      if (e.target.matches?.("#pages .page img") && !seen.first) seen.first = performance.now();
    }, true);
    window.seen = seen;
  });
  void timing;
  await open(REFMAN, 2415);
  const ms = await page.evaluate(() => Math.round(window.seen.first - window.seen.answered));
  console.log(`refman.pdf: first picture ${ms} ms after open_file answered`);
  const thumbs = () => page.locator("#thumbs .thumb").count();
  assert.ok((await thumbs()) < 60, `${await thumbs()} page pictures in the strip`);

  // The strip still scrolls to the end, and the last page picture is there to click.
  await page.$eval("#thumbs", (el) => (el.scrollTop = el.scrollHeight));
  await page.waitForSelector('#thumbs .thumb[data-i="2414"]');
  assert.ok((await thumbs()) < 60);
  await page.click('#thumbs .thumb[data-i="2414"]');
  await page.waitForFunction(() => document.querySelector("#page-input").value === "2415");
  await drawnSize(page, 2414);
  await page.fill("#page-input", "1200");
  await page.press("#page-input", "Enter");
  await page.waitForSelector('#thumbs .thumb.current[data-i="1199"]');
  assert.ok((await thumbs()) < 60);
  await shot(page, "view-refman.png");
  assert.deepEqual(problems, []);
});

test("scrolling through a 2,415-page manual, every page the view stops at is drawn, none blank", { skip: !fs.existsSync(REFMAN) }, async () => {
  // Opened again it comes to the front wherever it was left, not at its first page.
  await page.evaluate((f) => window.onFilesOpened([f]), REFMAN);
  await page.waitForFunction(() => document.querySelector("#page-count").textContent === "of 2415");
  for (const at of [0.1, 0.25, 0.4, 0.55, 0.7, 0.85, 1]) {
    await page.$eval("#pages", (el, at) => (el.scrollTop = at * (el.scrollHeight - el.clientHeight)), at);
    // The pages there are made as the view gets there.
    const under = await page.waitForFunction(() => {
      const el = document.querySelector("#pages");
      const middle = el.getBoundingClientRect().top + el.clientHeight / 2;
      const p = [...el.querySelectorAll(".page")].find((p) => {
        const r = p.getBoundingClientRect();
        return r.top <= middle && r.bottom >= middle;
      });
      return p ? Number(p.dataset.i) : false;
    }).catch(() => null);
    const i = under ? await under.jsonValue() : -1;
    assert.ok(i >= 0, `a page under the middle of the view at ${at}`);
    const inked = await page.waitForFunction((i) => {
      const img = document.querySelector(`#pages .page[data-i="${i}"] img`);
      if (!img || !img.getAttribute("src") || !img.complete || !img.naturalWidth) return false;
      const canvas = document.createElement("canvas");
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      const g = canvas.getContext("2d");
      g.drawImage(img, 0, 0);
      const d = g.getImageData(0, 0, canvas.width, canvas.height).data;
      let dark = 0;
      for (let k = 0; k < d.length; k += 4) if (d[k] + d[k + 1] + d[k + 2] < 384) dark++;
      return { dark };
    }, i, { timeout: 20_000 });
    const { dark } = await inked.jsonValue();
    assert.ok(dark > 500, `page ${i + 1} is drawn with its text (${dark} dark pixels)`);
  }
  assert.deepEqual(problems, []);
});
