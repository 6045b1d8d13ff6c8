// SPDX-License-Identifier: AGPL-3.0-or-later
// "Scan a paper document" in Chromium: the tray panel at desktop size, and the phone's page at a
// phone's size sending photos from its gallery over 127.0.0.1, then the PDF made of them; pages
// put in order by their buttons and the arrow keys; the panel asking before it throws pages away.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { test, before, after } from "../timed.mjs";
import { axeInBothLooks, openBrowser, pageCall, shot, shotsInBothLooks, startServerIn, writePdf } from "./harness.mjs";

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
  const found = await axeInBothLooks(mobile, "the phone's page", { system: true });
  assert.equal(await mobile.textContent("#detail"), "Nothing sent yet.");
  await shot(mobile, "page-scan-phone-ready.png");
  await mobile.setInputFiles("#gallery", [photo("one", "Page one"), photo("two", "Page two")]);
  await mobile.waitForSelector('#detail:text-is("2 photos on the PC so far. Take the next page, or go back to the PC.")');
  assert.equal(await mobile.textContent("#state"), "Sent");
  assert.equal(await mobile.locator("#sent img").count(), 2);
  await shot(mobile, "page-scan-phone-sent.png");
  found.push(...(await axeInBothLooks(mobile, "the phone's page after sending", { system: true })));

  // The tray shows both, with their pictures.
  await page.waitForFunction(() => document.querySelectorAll("#scan-tray .scan-page img[src^='data:image/jpeg']").length === 2);
  await page.waitForSelector('#scan-phone-count:text-is("2 photos sent from the phone.")');
  found.push(...(await axeInBothLooks(page, "the tray with pages")));
  await shotsInBothLooks(page, "page-scan-tray");

  // Turned, then made into a PDF in Documents.
  await page.click('#scan-tray button[aria-label="Turn Page 1 to the right"]');
  await page.selectOption("#scan-paper", "a4");
  await page.click("#scan-make");
  await page.waitForSelector("#scan-done");
  const status = await page.textContent("#scan-done");
  assert.match(status, /^Saved 2 pages as Scan \d{4}-\d\d-\d\d \d\d\.\d\d\.pdf\.$/);
  const name = status.slice("Saved 2 pages as ".length, -1);
  assert.ok(fs.existsSync(path.join(home, "Documents", name)));
  const show = page.getByRole("button", { name: `Show in folder: ${name}` });
  assert.equal(await show.textContent(), "Show in folder");
  found.push(...(await axeInBothLooks(page, "the scan's result")));
  await shotsInBothLooks(page, "page-scan-made", { ready: () => page.locator(".scan-result-actions").scrollIntoViewIfNeeded() });
  assert.deepEqual(found, []);
  await page.click(".scan-open-pdf");
  await page.waitForSelector(`.tab-doc .tab-name:text-is("${name}")`, { timeout: 60_000 });
});

// Opens the scan panel with the phone's page on, and a phone at that page.
async function phoneTray() {
  await page.click("#scan-open");
  await page.waitForSelector("#scan-dialog[open]");
  await page.click("#scan-phone");
  await page.waitForSelector("#scan-qr");
  const mobile = await (await phone.newContext({ viewport: { width: 390, height: 844 } })).newPage();
  await mobile.goto((await page.textContent("#scan-url")).trim());
  return mobile;
}

const trayIds = () => page.$$eval("#scan-tray .scan-page", (els) => els.map((el) => el.dataset.id));
const trayNow = () => pageCall(page, "scan_status", [[]]);

test("pages move with their buttons and the arrow keys, and are thrown away only when the person says so", async () => {
  await page.click("#tab-home");
  const mobile = await phoneTray();
  await mobile.setInputFiles("#gallery", [photo("a", "Page A"), photo("b", "Page B"), photo("c", "Page C")]);
  await page.waitForFunction(() => document.querySelectorAll("#scan-tray .scan-page img[src^='data:image/jpeg']").length === 3);
  const [a, b, c] = await trayIds();

  const moves = [
    { how: "Move earlier is off on the first page, Move later on the last", act: async () => {
      assert.equal(await page.isDisabled('#scan-tray button[aria-label="Move Page 1 earlier"]'), true);
      assert.equal(await page.isDisabled('#scan-tray button[aria-label="Move Page 3 later"]'), true);
    }, order: [a, b, c] },
    { how: "Move Page 1 later", act: () => page.click('#scan-tray button[aria-label="Move Page 1 later"]'), order: [b, a, c] },
    { how: "Move Page 3 earlier", act: () => page.click('#scan-tray button[aria-label="Move Page 3 earlier"]'), order: [b, c, a] },
    { how: "ArrowLeft on the focused second page", act: async () => {
      await page.focus(`#scan-tray .scan-page[data-id="${c}"]`);
      await page.keyboard.press("ArrowLeft");
    }, order: [c, b, a] },
    { how: "ArrowRight twice on the page that kept the focus", act: async () => {
      await page.keyboard.press("ArrowRight");
      await page.waitForFunction((id) => document.querySelectorAll("#scan-tray .scan-page")[1]?.dataset.id === id, c);
      assert.equal(await page.evaluate(() => document.activeElement.dataset.id), c);
      await page.keyboard.press("ArrowDown");
    }, order: [b, a, c] },
  ];
  for (const m of moves) {
    await m.act();
    await page.waitForFunction((want) => [...document.querySelectorAll("#scan-tray .scan-page")].map((el) => el.dataset.id).join() === want,
      m.order.join());
    assert.deepEqual((await trayNow()).pages.map((p) => p.id), m.order, m.how);
  }
  assert.equal(await page.evaluate(() => document.activeElement.dataset.id), c, "the moved page keeps the focus");
  assert.equal(await page.getAttribute(`#scan-tray .scan-page[data-id="${c}"]`, "aria-label"), "Page 3 of 3");

  // Escape and Close ask first; keeping them keeps the panel and the tray as they were.
  for (const leave of [() => page.keyboard.press("Escape"), () => page.click("#scan-close")]) {
    await leave();
    await page.waitForSelector("#discard-dialog[open]");
    assert.equal(await page.textContent("#discard-title"), "Throw away the 3 pages in the tray?");
    assert.equal(await page.textContent("#discard-keep"), "Keep them");
    await page.click("#discard-keep");
    await page.waitForSelector("#discard-dialog:not([open])", { state: "attached" });
    assert.equal(await page.locator("#scan-dialog[open]").count(), 1);
    assert.deepEqual((await trayNow()).pages.map((p) => p.id), [b, a, c]);
  }
  // Once they are in a PDF nothing is lost, until a page is turned after it.
  await page.click("#scan-make");
  await page.waitForSelector("#scan-done");
  await page.click('#scan-tray button[aria-label="Turn Page 1 to the left"]');
  await page.waitForSelector("#scan-tray .scan-page.landscape");
  await page.keyboard.press("Escape");
  await page.waitForSelector("#discard-dialog[open]");
  const found = await axeInBothLooks(page, "the question before the tray is thrown away");
  await shotsInBothLooks(page, "page-scan-ask");
  assert.deepEqual(found, []);
  await page.click("#discard-keep");
  await page.click('#scan-tray button[aria-label="Turn Page 1 to the right"]');
  await page.waitForFunction(() => !document.querySelector("#scan-tray .scan-page.landscape"));
  await page.keyboard.press("Escape");
  await page.waitForSelector("#scan-dialog:not([open])", { state: "attached" });
  assert.equal(await page.locator("#discard-dialog[open]").count(), 0);
  await mobile.context().close();
});

test("an empty tray closes at once; pages go only when the person says so, and the tray ends", async () => {
  await page.click("#tab-home");
  await page.click("#scan-open");
  await page.waitForSelector("#scan-dialog[open]");
  await page.click("#scan-close");
  await page.waitForSelector("#scan-dialog:not([open])", { state: "attached" });
  assert.equal(await page.locator("#discard-dialog[open]").count(), 0);

  const mobile = await phoneTray();
  await mobile.setInputFiles("#gallery", [photo("d", "Page D")]);
  await page.waitForSelector("#scan-tray .scan-page img[src^='data:image/jpeg']");
  await mobile.context().close();
  await page.click("#scan-close");
  await page.waitForSelector("#discard-dialog[open]");
  assert.equal(await page.textContent("#discard-title"), "Throw away the page in the tray?");
  await page.click("#discard-yes");
  // The tray ends once the answer to "Throw them away" has come; asked until it says so.
  for (const end = Date.now() + 60_000; ;) {
    if ((await trayNow()).error === "Start a scan first.") break;
    assert.ok(Date.now() < end, "the tray ends");
    await new Promise((r) => setTimeout(r, 100));
  }
});
