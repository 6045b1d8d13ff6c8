// SPDX-License-Identifier: AGPL-3.0-or-later
// What the page says after a person's own steps: a warning that goes once its cause is gone (the
// signature set up after "Set up your signature first."), and an e-mail straight after a black-out
// that sends the saved copy without the name, naming the file to attach when no mail program is
// there to take it.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "../timed.mjs";
import { answered, axeInBothLooks, closeAll, drawnSize, openBrowser, openFile, pageCall, startServerIn, writeTextPdf } from "./harness.mjs";
import { SIZES, settled, shotsInLooks } from "./screens.mjs";

let session = {};
let page;
let problems;

before(async () => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "velmorant-page-"));
  const nothing = path.join(home, "no-programs");
  fs.mkdirSync(nothing);
  // No display and no desktop's list of programs: no mail program is found, as on a PC without one.
  const server = await startServerIn(home, { DISPLAY: "", WAYLAND_DISPLAY: "", XDG_DATA_DIRS: nothing, XDG_CURRENT_DESKTOP: "" });
  session = { home, server, ...(await openBrowser(server.url)) };
  ({ page, problems } = session);
});
after(() => closeAll(session));

const statusIs = (text) => page.waitForFunction((t) => document.querySelector("#status").textContent === t, text);

async function words() {
  const tab = await page.evaluate(() => window.Tabs.active());
  return (await pageCall(page, "tab_call", [tab, "page_layout", [0]])).words;
}

// Display points on the first page to a point on the screen (Letter pages).
async function onScreen(x, y) {
  const box = await page.locator('#pages .page[data-i="0"]').boundingBox();
  return [box.x + (x / 612) * box.width, box.y + (y / 792) * box.height];
}

test("the warning to set up a signature goes once the signature is kept", async () => {
  for (const size of SIZES) {
    await page.setViewportSize(size);
    await pageCall(page, "signature_clear", ["signature"]);
    const file = writeTextPdf(path.join(session.server.files, `Agreement ${size.width}.pdf`), [["Signed: ____________________"]]);
    await openFile(page, file);
    await drawnSize(page, 0);
    await page.click('#edit-tools button[aria-label="Sign"]');
    const [x, y] = await onScreen(200, 80);
    await Promise.all([page.waitForSelector("#banner:not([hidden])"), page.mouse.click(x, y)]);
    assert.equal(await page.textContent("#banner-text"), "Set up your signature first.");

    await page.click("#edit-tools .sig-open");
    await page.waitForSelector("#signature-dialog[open]");
    const pad = await page.locator("#sig-pad").boundingBox();
    await page.mouse.move(pad.x + 40, pad.y + 100);
    await page.mouse.down();
    for (let k = 1; k <= 8; k++) await page.mouse.move(pad.x + 40 + k * 30, pad.y + 100 + (k % 2 ? -30 : 15));
    await page.mouse.up();
    await Promise.all([
      statusIs("Signature kept. Click on the page where it should go, or drag a box for it."),
      page.click('#signature-dialog button:text("Keep")'),
    ]);
    assert.ok(await page.isHidden("#banner"), `the warning is gone at ${size.width} x ${size.height}`);
    await shotsInLooks(page, "page-signature-kept");
    await Promise.all([statusIs("Signature added. To move or resize, click it with Select."), page.mouse.click(x, y)]);
  }
  assert.deepEqual(problems, []);
});

test("e-mailing straight after a black-out saves first and sends the saved copy without the name", async () => {
  const found = [];
  for (const size of SIZES) {
    const where = `at ${size.width} x ${size.height}`;
    await page.setViewportSize(size);
    const stem = `Letter ${size.width}`;
    const file = writeTextPdf(path.join(session.server.files, `${stem}.pdf`), [["Dear Jane Smith,", "Your parcel is ready to collect.", "Kind regards"]]);
    await openFile(page, file);
    await drawnSize(page, 0);
    const line = (await words()).filter((w) => w[4] === "Jane" || w[4] === "Smith,");
    assert.equal(line.length, 2);
    await page.click('#edit-tools button[aria-label="Redact"]');
    const mid = (line[0][1] + line[0][3]) / 2;
    const [x0, y0] = await onScreen(line[0][0] + 1, mid);
    const [x1, y1] = await onScreen(line[1][2] - 1, mid);
    await page.mouse.move(x0, y0);
    await page.mouse.down();
    await page.mouse.move(x1, y1, { steps: 6 });
    await Promise.all([
      statusIs("Removed for good - the hidden text is gone from the file, not just covered."),
      page.mouse.up(),
    ]);
    await page.click('#edit-tools button[aria-label="Select"]');

    await page.click("#share-button");
    await Promise.all([page.waitForSelector("#email-dialog[open]"), page.click('[data-share="email"]')]);
    await page.waitForFunction(() => document.querySelector("#email-lead").textContent === "No card, bank or identity numbers were found in it.");
    assert.ok(await page.isVisible("#email-unsaved"));
    assert.ok(await page.isVisible("#email-save-send"));
    assert.equal(await page.textContent("#email-save-send"), "Save and send");
    assert.equal(await page.evaluate(() => document.activeElement.id), "email-save-send", "saving and sending is the first choice");
    found.push(...(await axeInBothLooks(page, `the e-mail dialog with unsaved changes ${where}`)));
    await shotsInLooks(page, "page-email-unsaved");

    const [sent] = await Promise.all([answered(page, "email_file"), page.click("#email-save-send")]);
    const saved = path.join(session.server.files, `${stem}_edited.pdf`);
    assert.deepEqual(sent, [saved]);
    assert.doesNotMatch(execFileSync("pdftotext", [saved, "-"], { encoding: "utf8" }), /Jane|Smith/);
    assert.match(execFileSync("pdftotext", [file, "-"], { encoding: "utf8" }), /Jane Smith/);
    await page.waitForSelector("#email-dialog:not([open])", { state: "attached" });
    const said = await page.textContent("#status");
    assert.equal(said, `Open your email and attach the file - it's next to the original. File to attach: ${stem}_edited.pdf Show in folder`);
    assert.ok(await page.getByRole("button", { name: `Show in folder: ${stem}_edited.pdf` }).isVisible());
    assert.equal(await page.locator(".tab-doc.selected .tab-dirty").count(), 0);
    await settled(page);
    await shotsInLooks(page, "page-email-sent");
  }
  assert.deepEqual(found, []);
  assert.deepEqual(problems, []);
});
