// SPDX-License-Identifier: AGPL-3.0-or-later
// "Scan a paper document" in Chromium: the tray panel at desktop size, and the phone's page at a
// phone's size sending two photos from its gallery over 127.0.0.1, then the PDF made of them.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { test, before, after } from "../timed.mjs";
import { openBrowser, shot, startServerIn, writePdf } from "./harness.mjs";

let server, browser, page, home, phone;

// A photo-like picture of a page: a PDF page drawn by MuPDF's own tool.
function photo(name, label) {
  const pdf = path.join(home, `${name}.pdf`);
  writePdf(pdf, [{ w: 300, h: 420, label }]);
  const png = path.join(home, `${name}.png`);
  execFileSync("mutool", ["draw", "-q", "-r", "72", "-o", png, pdf]);
  return png;
}

before(async () => {
  home = fs.mkdtempSync(path.join(os.tmpdir(), "velmorant-page-"));
  fs.mkdirSync(path.join(home, "Documents"));
  server = await startServerIn(home, { VORLANE_PHONE_HOST: "127.0.0.1", DISPLAY: "" });
  ({ browser, page } = await openBrowser(server.url));
});
after(async () => {
  await phone?.close();
  await browser?.close();
  await server?.kill();
  fs.rmSync(home, { recursive: true, force: true });
});

test("the phone sends two photos into the tray, which makes them one PDF", async () => {
  await page.click("#scan-open");
  await page.waitForSelector("#scan-dialog[open]");
  await page.click("#scan-phone");
  await page.waitForSelector("#scan-qr");
  const url = (await page.textContent("#scan-url")).trim();
  assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/s\/[A-Za-z0-9_-]{24}\/$/);

  phone = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: ["--no-sandbox", "--disable-gpu"] });
  const context = await phone.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  const mobile = await context.newPage();
  await mobile.goto(url);
  assert.equal(await mobile.textContent("#state"), "Ready");
  assert.equal(await mobile.textContent("#detail"), "Nothing sent yet.");
  await shot(mobile, "page-scan-phone-ready.png");
  await mobile.setInputFiles("#gallery", [photo("one", "Page one"), photo("two", "Page two")]);
  await mobile.waitForSelector('#detail:text-is("2 photos on the PC so far. Take the next page, or go back to the PC.")');
  assert.equal(await mobile.textContent("#state"), "Sent");
  assert.equal(await mobile.locator("#sent img").count(), 2);
  await shot(mobile, "page-scan-phone-sent.png");

  // The tray shows both, with their pictures.
  await page.waitForFunction(() => document.querySelectorAll("#scan-tray .scan-page img[src^='data:image/jpeg']").length === 2);
  await page.waitForSelector('#scan-phone-count:text-is("2 photos sent from the phone.")');
  await shot(page, "page-scan-tray.png");

  // Turned, then made into a PDF in Documents.
  await page.click("#scan-tray .scan-page:first-child .scan-tool >> nth=1");
  await page.selectOption("#scan-paper", "a4");
  await page.click("#scan-make");
  await page.waitForSelector("#scan-done");
  const status = await page.textContent("#scan-done");
  assert.match(status, /^Saved 2 pages as Scan \d{4}-\d\d-\d\d \d\d\.\d\d\.pdf\.$/);
  const name = status.slice("Saved 2 pages as ".length, -1);
  assert.ok(fs.existsSync(path.join(home, "Documents", name)));
  await shot(page, "page-scan-made.png");
  await page.click(".scan-open-pdf");
  await page.waitForSelector(`.tab-doc .tab-name:text-is("${name}")`, { timeout: 60_000 });
});

test("closing the panel ends the tray", async () => {
  await page.click("#tab-home");
  await page.click("#scan-open");
  await page.waitForSelector("#scan-dialog[open]");
  await page.click("#scan-close");
  const ended = await page.waitForFunction(() => fetch("/api/scan_status", {
    method: "POST", headers: { "Content-Type": "application/json" }, body: "[]",
  }).then((r) => r.json()).then((a) => a.error === "Start a scan first."), null, { polling: 100, timeout: 10_000 });
  assert.ok(await ended.jsonValue());
});
