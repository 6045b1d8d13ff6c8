// SPDX-License-Identifier: AGPL-3.0-or-later
// axe-core on every screen, in a light and a dark look: the home screen (with recent files and
// the carry-on card), an open document with the find bar, each dialog and the AI settings.
// No serious or critical violation may be found.

import assert from "node:assert/strict";
import path from "node:path";
import { after, before, test } from "../timed.mjs";
import { axeViolations, closeSession, drawnSize, encrypt, openSession, startServerIn, openBrowser, threePages, writeTextPdf } from "./harness.mjs";

let session;
let page;

const violations = (screen) => axeViolations(page, screen);

async function look(theme) {
  await page.evaluate(() => window.Tabs.active() && document.querySelector("#tab-home").click());
  await page.waitForSelector("#home:not([hidden])");
  await page.click(`.choice label:text-is("${theme === "dark" ? "Dark" : "Light"}")`);
  await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
}

async function dialog(open, selector, close = () => page.keyboard.press("Escape")) {
  await open();
  await page.waitForSelector(`${selector}[open]`);
  const found = await violations(selector);
  await close();
  await page.waitForSelector(`${selector}:not([open])`, { state: "attached" });
  return found;
}

before(async () => {
  session = await openSession();
  page = session.page;
  const { files } = session.server;
  // A document read to its second page gives the carry-on card and a recent file.
  const read = writeTextPdf(path.join(files, "Manual.pdf"), [["One"], ["Two"], ["Three"]]);
  await page.evaluate((f) => window.onFilesOpened([f]), read);
  await drawnSize(page, 0);
  await page.fill("#page-input", "2");
  await page.press("#page-input", "Enter");
  await page.evaluate(() => window.Tabs.closeKey());
  await page.waitForSelector("#home:not([hidden])");
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.ready === "1");
});

after(async () => {
  await closeSession(session);
});

for (const theme of ["light", "dark"]) {
  test(`no serious or critical violation in the ${theme} look`, async () => {
    const found = [];
    await look(theme);
    await page.waitForSelector("#recent-list .recent-item");
    found.push(...(await violations("home")));
    found.push(...(await dialog(() => page.click("#ai-open"), "#ai-dialog")));

    const { files } = session.server;
    const file = threePages(path.join(files, `Lease-${theme}.pdf`));
    await page.evaluate((f) => window.onFilesOpened([f]), file);
    await drawnSize(page, 0);
    await page.keyboard.press("Control+f");
    await page.keyboard.type("Page");
    await page.waitForSelector(".find-hit");
    await page.waitForSelector(".match-words mark");
    found.push(...(await violations("document with the find bar")));
    await page.keyboard.press("Escape");

    found.push(...(await dialog(() => page.click("#reading-details"), "#details-dialog")));
    await page.click('button[data-act="blank"]');
    await page.waitForFunction(() => document.querySelector("#page-count").textContent === "of 4");
    found.push(...(await dialog(() => page.evaluate(() => window.Tabs.closeKey()), "#close-dialog",
      () => page.click('#close-dialog button[value="cancel"]'))));

    const locked = encrypt(file, path.join(files, `Locked-${theme}.pdf`), "user", "owner");
    found.push(...(await dialog(() => page.evaluate((f) => void window.onFilesOpened([f]), locked), "#password-dialog",
      () => page.click("#password-cancel"))));
    assert.deepEqual(found, []);
  });
}
