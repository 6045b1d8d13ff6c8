// SPDX-License-Identifier: AGPL-3.0-or-later
// The home screen's web link and tour in Chromium, against a fake website on 127.0.0.1: a PDF
// link opens in a tab, a webpage offers "Make a PDF", a link onto this computer asks first, and
// the tour opens and saves to Documents.

import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test, before, after } from "../timed.mjs";
import { axeInBothLooks, openBrowser, shot, startServerIn } from "./harness.mjs";
import { startSite } from "../server/web-site.mjs";

let server, browser, page, site, home;

before(async () => {
  site = await startSite();
  home = fs.mkdtempSync(path.join(os.tmpdir(), "velmorant-page-"));
  fs.mkdirSync(path.join(home, "Downloads"));
  fs.mkdirSync(path.join(home, "Documents"));
  server = await startServerIn(home, { VORLANE_TEST_LOOPBACK: "1", DISPLAY: "" });
  ({ browser, page } = await openBrowser(server.url));
});
after(async () => {
  await browser?.close();
  await server?.kill();
  await site?.stop();
  fs.rmSync(home, { recursive: true, force: true });
});

const tabNamed = (name) => page.waitForSelector(`.tab-doc .tab-name:text-is("${name}")`, { timeout: 120_000 });
async function paste(url) {
  await page.click("#tab-home");
  await page.fill("#link-input", url);
  await page.click("#link-open");
}

test("a PDF link is downloaded and opens in a tab", async () => {
  await paste(`${site.base}/a.pdf`);
  await tabNamed("a.pdf");
  await page.waitForSelector('.toast:text-is("Downloaded to Downloads as a.pdf.")');
  assert.deepEqual(await axeInBothLooks(page, "a downloaded link"), []);
  assert.ok(fs.existsSync(path.join(home, "Downloads", "a.pdf")));
});

test("a link onto this computer asks first; yes opens it", async () => {
  await paste(`http://localhost:${site.port}/files/download.php`);
  await page.waitForSelector(".link-question");
  assert.match(await page.textContent(".link-question"), /^localhost is on this computer or your own network/);
  await shot(page, "page-weblink-question.png");
  assert.deepEqual(await axeInBothLooks(page, "the question about a link onto this computer"), []);
  await page.click(".link-yes");
  await tabNamed("download.pdf");
});

test("a webpage shows its title and Make a PDF opens the print", async () => {
  await paste(`${site.base}/page.html`);
  await page.waitForSelector(".link-title");
  assert.equal(await page.textContent(".link-title"), "Opening hours & prices");
  await shot(page, "page-weblink-webpage.png");
  assert.deepEqual(await axeInBothLooks(page, "a webpage's title and Make a PDF"), []);
  await page.click(".link-make");
  await tabNamed("Opening hours & prices.pdf");
  await page.waitForSelector('.toast:text-is("Made a PDF of the webpage and saved it in Downloads as Opening hours & prices.pdf.")');
});

test("the tour opens a copy of its own, and saving it puts the edited copy in Documents", async () => {
  await page.click("#tab-home");
  await page.click("#tour-button");
  await tabNamed("Welcome to Velmorant.pdf");
  await shot(page, "page-weblink-tour.png");
  await page.click('#toolbar [data-act="rotate-right"]');
  await page.click('#toolbar [data-act="save"]');
  const saved = path.join(home, "Documents", "Welcome to Velmorant_edited.pdf");
  for (const end = Date.now() + 60_000; Date.now() < end && !fs.existsSync(saved);) await new Promise((r) => setTimeout(r, 100));
  assert.ok(fs.existsSync(saved));
});
