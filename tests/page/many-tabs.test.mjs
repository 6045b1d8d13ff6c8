// SPDX-License-Identifier: AGPL-3.0-or-later
// Many documents open at once: the tab on screen always in view, the strip scrolled by the wheel
// and the keys, every tab and its close button reached through the menu of open documents; and
// a tool chosen in one tab that stays in its own tab.

import assert from "node:assert/strict";
import path from "node:path";
import { test } from "../timed.mjs";
import { axeInBothLooks, drawnSize, openFile, useSession, writePdf } from "./harness.mjs";
import { SIZES, settled, shotsInLooks } from "./screens.mjs";

let server;
let page;
let problems;

useSession((s) => ({ server, page, problems } = s));

const NAMES = Array.from({ length: 12 }, (_, i) => `Household letter ${String(i + 1).padStart(2, "0")}.pdf`);

// Where a document's tab is against the strip's visible part, its close button with it.
function tabPlace(name) {
  return page.evaluate((n) => {
    const strip = document.getElementById("tabstrip").getBoundingClientRect();
    const wrap = [...document.querySelectorAll(".tab-doc")].find((t) => t.querySelector(".tab-name").textContent === n);
    const tab = wrap.getBoundingClientRect();
    const close = wrap.querySelector(".tab-close").getBoundingClientRect();
    const inside = (r) => r.left >= strip.left - 0.5 && r.right <= strip.right + 0.5 && r.right <= window.innerWidth;
    return { shown: inside(tab) && inside(close), selected: wrap.classList.contains("selected") };
  }, name);
}

async function shownTab() {
  return page.evaluate(() => document.querySelector(".tab-doc.selected .tab-name")?.textContent);
}

const stripScroll = () => page.$eval("#tabstrip", (el) => el.scrollLeft);

test("with many documents open the tab on screen is always in view and every tab can be reached", async () => {
  const files = NAMES.map((n) => writePdf(path.join(server.files, n), [{ w: 300, h: 400, label: n.slice(17, 19) }]));
  await page.evaluate((list) => window.onFilesOpened(list), files);
  await page.waitForFunction((n) => document.querySelectorAll(".tab-doc").length === n, files.length);
  await page.waitForFunction((n) => document.querySelector(".tab-doc.selected .tab-name")?.textContent === n, NAMES.at(-1));
  const found = [];
  let open = [...NAMES];

  for (const size of SIZES) {
    await page.setViewportSize(size);
    await settled(page);
    const where = `at ${size.width} x ${size.height}`;
    assert.ok(await page.$eval("#tabstrip", (el) => el.scrollWidth > el.clientWidth), `the tabs are wider than the strip ${where}`);
    assert.deepEqual(await tabPlace(await shownTab()), { shown: true, selected: true }, `the shown tab is in view ${where}`);

    // The ordinary wheel scrolls the strip sideways; the tab on screen stays the same.
    const strip = await page.locator("#tabstrip").boundingBox();
    await page.mouse.move(strip.x + strip.width / 2, strip.y + strip.height / 2);
    const before = await stripScroll();
    const shown = await shownTab();
    await Promise.all([
      page.waitForFunction((b) => document.getElementById("tabstrip").scrollLeft !== b, before),
      page.mouse.wheel(0, before > 0 ? -400 : 400),
    ]);
    assert.equal(await shownTab(), shown);

    // The arrow keys go along the tabs, and the tab with the focus comes into view.
    await page.focus(".tab-doc.selected .tab-name");
    await page.keyboard.press("Home");
    assert.equal(await page.evaluate(() => document.activeElement.id), "tab-home");
    await page.keyboard.press("ArrowRight");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), open[0]);
    assert.equal((await tabPlace(open[0])).shown, true, `the first tab is in view once it has the focus ${where}`);
    await page.keyboard.press("End");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), open.at(-1));
    assert.equal((await tabPlace(open.at(-1))).shown, true, `the last tab is in view once it has the focus ${where}`);

    // The menu of open documents lists every one, the shown one ticked; choosing one out of sight
    // shows it, and its tab with its close button comes into view.
    await page.click("#tabs-menu-button");
    await page.waitForSelector("#tabs-menu:not([hidden])");
    const listed = await page.$$eval("#tabs-menu [role=menuitemradio]", (items) => items.map((i) => [i.textContent, i.getAttribute("aria-checked")]));
    assert.deepEqual(listed.map(([n]) => n), open);
    assert.deepEqual(listed.filter(([, c]) => c === "true").map(([n]) => n), [await shownTab()]);
    found.push(...(await axeInBothLooks(page, `the menu of open documents ${where}`)));
    await shotsInLooks(page, "page-tabs-menu");
    const far = (await tabPlace(open[0])).shown ? open.at(-1) : open[0];
    await Promise.all([
      page.waitForFunction((n) => document.querySelector(".tab-doc.selected .tab-name")?.textContent === n, far),
      page.click(`#tabs-menu [role=menuitemradio]:text-is("${far}")`),
    ]);
    assert.ok(await page.isHidden("#tabs-menu"));
    assert.deepEqual(await tabPlace(far), { shown: true, selected: true }, `the chosen tab is in view ${where}`);
    await drawnSize(page, 0);
    await shotsInLooks(page, "page-tabs-chosen");

    // Its close button is there to be pressed.
    await page.click(`.tab-doc:has(.tab-name:text-is("${far}")) .tab-close`);
    await page.waitForFunction((n) => document.querySelectorAll(".tab-doc").length === n, open.length - 1);
    open = open.filter((n) => n !== far);
    assert.deepEqual(await tabPlace(await shownTab()), { shown: true, selected: true }, `the next tab shown is in view ${where}`);

    // A document chosen from the keyboard in the menu; Delete there closes the one with the focus.
    await page.click("#tabs-menu-button");
    await page.waitForSelector("#tabs-menu:not([hidden])");
    await page.keyboard.press("Home");
    await page.keyboard.press("Delete");
    await page.waitForFunction((n) => document.querySelectorAll(".tab-doc").length === n, open.length - 1);
    open = open.slice(1);
  }
  assert.deepEqual(found, []);
  assert.deepEqual(problems, []);
});

test("a tool chosen in one document stays with it: the other tab keeps its own", async () => {
  const letter = writePdf(path.join(server.files, "Letter.pdf"), [{ w: 420, h: 300, label: "Dear Sam" }]);
  const manual = writePdf(path.join(server.files, "Manual.pdf"), [{ w: 420, h: 600, label: "Chapter 1" }]);
  await openFile(page, letter);
  await openFile(page, manual);
  const pressed = () => page.$eval("#edit-tools button[aria-pressed=true]", (b) => b.getAttribute("aria-label"));
  for (const size of SIZES) {
    await page.setViewportSize(size);
    await page.click('.tab-name:text-is("Letter.pdf")');
    await drawnSize(page, 0, "size.w > size.h");
    await page.click('#edit-tools button[aria-label="Text box"]');
    assert.equal(await pressed(), "Text box");

    await page.click('.tab-name:text-is("Manual.pdf")');
    await drawnSize(page, 0, "size.h > size.w");
    assert.equal(await pressed(), "Select", "the manual's tab has no tool of the letter's");
    // A click to give the page the focus writes nothing there.
    const box = await page.locator("#pages .page").first().boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await settled(page);
    assert.equal(await page.locator("#tool-pop-text").count(), 0);
    await shotsInLooks(page, "page-tool-other-tab");

    await page.click('.tab-name:text-is("Letter.pdf")');
    await drawnSize(page, 0, "size.w > size.h");
    assert.equal(await pressed(), "Text box", "the letter keeps the tool chosen on it");
    await page.click('#edit-tools button[aria-label="Select"]');
  }
  assert.deepEqual(problems, []);
});
