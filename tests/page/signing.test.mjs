// SPDX-License-Identifier: AGPL-3.0-or-later
// Digital signing from the page: set up once, sign with a box dragged on the page, open the
// signed copy and read what its signature says.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { test } from "../timed.mjs";
import { drawnSize, openFile, shot, threePages, useSession } from "./harness.mjs";

let server;
let page;
let problems;

useSession((s) => ({ server, page, problems } = s));

test("set up, sign in a dragged box, open the copy and check it", async () => {
  const file = threePages(path.join(server.files, "letters.pdf"));
  await openFile(page, file);
  await drawnSize(page, 0);

  await page.click("#sign-button");
  await page.fill("#sign-setup-name", "Sam Example");
  await page.fill("#sign-setup-password", "123");
  await page.click("#sign-setup-ok");
  await page.waitForSelector("#sign-dialog .wrong:not([hidden])");
  await page.fill("#sign-setup-password", "123456");
  await page.click("#sign-setup-ok");
  await page.waitForSelector("#sign-who");
  assert.match(await page.textContent("#sign-who"), /Signing as Sam Example\. Valid until [A-Z][a-z]{2} \d{4}\./);
  await shot(page, "page-sign-dialog.png");

  await page.fill("#sign-password", "123456");
  await page.uncheck("#sign-timestamp");
  await page.check("#sign-visible");
  await page.click("#sign-ok");
  await page.waitForFunction(() => !document.getElementById("sign-dialog").open);
  const box = await page.locator('#pages .page[data-i="0"]').boundingBox();
  await page.mouse.move(box.x + box.width * 0.2, box.y + box.height * 0.5);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.7, box.y + box.height * 0.65, { steps: 5 });
  await page.mouse.up();
  await page.waitForFunction(() => document.getElementById("status").textContent.startsWith("Signed and saved as letters_signed.pdf."));
  const signed = path.join(server.files, "letters_signed.pdf");
  assert.match(execFileSync("pdfsig", ["-nocert", signed], { encoding: "utf8" }), /Signature is Valid/);

  await page.click('button:text-is("Open letters_signed.pdf")');
  await page.waitForSelector('.tab-doc .tab-name:text-is("letters_signed.pdf")');
  await page.waitForSelector('.toast:text-matches("Digitally signed by Sam Example")');
  await drawnSize(page, 0);
  await page.click("#sign-button");
  await page.click("#sign-check");
  await page.waitForSelector("#sign-report li");
  assert.equal(await page.textContent("#sign-report li.sign-ok p"), "Valid. Signed by Sam Example and not changed since.");
  await shot(page, "page-sign-report.png");
  assert.deepEqual(problems, []);
});
