// SPDX-License-Identifier: AGPL-3.0-or-later
// axe-core on every panel and dialog of an open document, in a light and a dark look: the side
// panel's views, Ask, Translate, Find personal details with its finds, a note's actions, Fix
// word, the signature dialog, where to sign, digital signing, the Share menu and its dialogs,
// Pull out data and its tables, Fill from my details, My details, an opened picture and every
// task dialog of the home screen. No serious or critical violation may be found.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "../timed.mjs";
import { axeViolations, drawnSize, openFile, useSession, writeFormPdf, writeTextPdf } from "./harness.mjs";

let server;
let page;
let problems;

useSession((s) => ({ server, page, problems } = s));

const PICTURE = "/usr/share/doc/texlive-doc/latex/ctable/lion.png";

async function check(found, screen, open, selector, close = () => page.keyboard.press("Escape")) {
  await open();
  if (selector) await page.waitForSelector(selector);
  found.push(...(await axeViolations(page, screen)));
  if (close) await close();
}

const dialogClosed = (id) => page.waitForSelector(`#${id}:not([open])`, { state: "attached" });

for (const look of ["light", "dark"]) {
  test(`no serious or critical violation on any panel or dialog in the ${look} look`, async () => {
    await page.evaluate((t) => (document.documentElement.dataset.theme = t), look);
    const found = [];
    const letter = writeTextPdf(path.join(server.files, `Letter-${look}.pdf`), [
      ["Dear customer,", "Call us on 020 7946 0958 today", "Card 4111 1111 1111 1111 was charged", "Signature ____________"],
    ], [{ title: "The letter", page: 0 }]);
    await openFile(page, letter);
    await drawnSize(page, 0);

    await page.click("#reading-panel");
    for (const view of ["Contents", "Bookmarks", "Comments", "Notes"]) {
      await check(found, `side panel: ${view}`, () => page.click(`#side .side-tab:text-is("${view}")`), "#side-body", null);
    }
    await check(found, "Ask", () => page.click("#ask-open"), "#ask-panel:not([hidden])", null);
    await check(found, "Translate", () => page.click("#translate-open"), "#translate-panel:not([hidden])", null);
    await check(found, "Find personal details", async () => {
      await page.click("#pii-open");
      await page.click("#pii-scan");
    }, "#pii-items li", () => page.click("#pii-close"));

    const box = await page.locator("#pages .page").first().boundingBox();
    await page.click('#edit-tools button[aria-label="Note"]');
    await page.mouse.click(box.x + box.width * 0.7, box.y + 200);
    await check(found, "new note", async () => {}, "#tool-pop-text", null);
    await page.fill("#tool-pop-text", "Ask about the card");
    await page.click('.tool-pop button:text("Add note")');
    await page.waitForFunction(() => document.querySelector("#status").textContent === "Note added.");
    await check(found, "a note's actions", async () => {
      // Back to Select, the Note tool's own choices have gone and the page has moved up.
      const moved = await page.locator("#pages .page").first().boundingBox();
      await page.mouse.click(moved.x + moved.width * 0.7 + 12, moved.y + 188);
    }, ".tool-pop:not([hidden])", () => page.keyboard.press("Escape"));

    await page.click('#edit-tools button[aria-label="Fix word"]');
    await check(found, "Fix word", () => page.mouse.click(box.x + 200, box.y + 110), "#retype-dialog[open]");
    await dialogClosed("retype-dialog");
    await page.click('#edit-tools button[aria-label="Select"]');

    await check(found, "signature dialog", () => page.click("#edit-tools .sig-open"), "#signature-dialog[open]");
    await dialogClosed("signature-dialog");
    await check(found, "where to sign", () => page.click("#edit-tools .sig-where"), null, null);
    await check(found, "signing and checking signatures", () => page.click("#sign-button"), "#sign-dialog[open]");
    await dialogClosed("sign-dialog");

    await check(found, "Share menu", () => page.click("#share-button"), "#share-menu:not([hidden])");
    await check(found, "email", async () => {
      await page.click("#share-button");
      await page.click('#share-menu [data-share="email"]');
    }, "#email-dialog[open]", () => page.click("#email-cancel"));
    await check(found, "a copy with a password", async () => {
      await page.click("#share-button");
      await page.click('#share-menu [data-share="protect"]');
    }, "#protect-dialog[open]", () => page.click("#protect-cancel"));

    await check(found, "Pull out data", () => page.click("#extract-open"), "#extract-dialog[open] #extract-tables", null);
    await check(found, "the tables screen", () => page.click("#extract-tables"), "#extract-dialog[open] .dialog-buttons");
    await dialogClosed("extract-dialog");

    const form = writeFormPdf(path.join(server.files, `Form-${look}.pdf`), {
      w: 400, h: 300, text: "Your name", y: 250, field: { name: "name", label: "Your name", rect: [40, 180, 300, 210] },
    });
    await openFile(page, form);
    await drawnSize(page, 0);
    await page.waitForSelector("#pages .page .field input");
    await check(found, "a form", async () => {}, null, null);
    await check(found, "Fill from my details", () => page.click("#fill-button"), "#fill-panel[open] #fill-lead",
      () => page.click("#fill-close"));

    if (fs.existsSync(PICTURE)) {
      await openFile(page, PICTURE);
      await drawnSize(page, 0);
      await check(found, "an opened picture", async () => {}, null, null);
    }

    await page.click("#tab-home");
    await check(found, "My details", () => page.click("#md-open"), "#md-dialog[open]");
    await dialogClosed("md-dialog");
    await page.evaluate(() => (document.querySelector("#more-tools").open = true));
    const tasks = await page.$$eval(".task-card[data-task]", (cards) => cards.map((c) => c.dataset.task).filter((t) => t !== "edit"));
    for (const task of tasks) {
      await check(found, `task: ${task}`, () => page.click(`.task-card[data-task="${task}"]`), "#task-dialog[open] #task-title");
      await dialogClosed("task-dialog");
    }
    await page.evaluate(() => (document.documentElement.dataset.theme = "light"));
    assert.deepEqual(found, []);
    assert.deepEqual(problems, []);
  });
}
