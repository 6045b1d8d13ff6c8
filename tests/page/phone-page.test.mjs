// SPDX-License-Identifier: AGPL-3.0-or-later
// The phone's own page, the one the scan panel's QR code opens: no axe-core finding of any
// impact, in the phone's light and dark looks, at a phone's size and at the two desktop sizes.

import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { after, before, test } from "../timed.mjs";
import { closeAll, openBrowser, shot, startServerIn } from "./harness.mjs";
import { SIZES, axeEverything } from "./screens.mjs";

let session = {};
let phone;

before(async () => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "velmorant-page-"));
  const server = await startServerIn(home, { VORLANE_PHONE_HOST: "127.0.0.1", DISPLAY: "" });
  session = { home, server, ...(await openBrowser(server.url)) };
});
after(async () => {
  await phone?.close();
  await closeAll(session);
});

test("the phone's page has its content in a main landmark and no axe finding at all", async () => {
  const { page } = session;
  await page.click("#scan-open");
  await page.waitForSelector("#scan-dialog[open]");
  await page.click("#scan-phone");
  await page.waitForSelector("#scan-qr");
  const url = (await page.textContent("#scan-url")).trim();

  phone = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: ["--no-sandbox", "--disable-gpu"] });
  const found = [];
  for (const size of [{ width: 390, height: 844 }, ...SIZES]) {
    const context = await phone.newContext({ viewport: size });
    const mobile = await context.newPage();
    await mobile.goto(url);
    await mobile.waitForSelector('#state:text-is("Ready")');
    assert.equal(await mobile.locator("main h1").count(), 1);
    for (const look of ["light", "dark"]) {
      await mobile.emulateMedia({ colorScheme: look });
      found.push(...(await axeEverything(mobile, `the phone's page at ${size.width} x ${size.height} (${look})`)));
      await shot(mobile, `page-phone-${size.width}-${look}.png`);
    }
    await context.close();
  }
  assert.deepEqual(found, []);
});
