// SPDX-License-Identifier: AGPL-3.0-or-later
// The update banner and setting in Chromium, against a fake relay on 127.0.0.1: a dev run is
// offered the link to the new version, "Not now" hides it, and the setting says why this copy
// doesn't install by itself.

import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { test, before, after } from "../timed.mjs";
import { openBrowser, shot, startServerIn } from "./harness.mjs";

let server, browser, page, relay, home;

before(async () => {
  relay = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ linux_version: "0.2.0", linux_url: "get.html", linux_notes: "Faster saving and a new look." }));
  });
  await new Promise((r) => relay.listen(0, "127.0.0.1", r));
  home = fs.mkdtempSync(path.join(os.tmpdir(), "velmorant-page-"));
  server = await startServerIn(home, { DISPLAY: "", VORLANE_UPDATE_URL: `http://127.0.0.1:${relay.address().port}/version` });
  ({ browser, page } = await openBrowser(server.url));
});
after(async () => {
  await browser?.close();
  await server?.kill();
  await new Promise((r) => relay?.close(r));
  fs.rmSync(home, { recursive: true, force: true });
});

test("the banner offers the new version's link, and Not now hides it", async () => {
  const banner = page.locator("#update-offer");
  await banner.waitFor({ state: "visible" });
  assert.match(await banner.innerText(), /0\.2\.0 is out\. Faster saving and a new look\./);
  const link = banner.locator("a", { hasText: "Get it" });
  assert.equal(await link.getAttribute("href"), `http://127.0.0.1:${relay.address().port}/get.html`);
  await shot(page, "update-banner.png");
  await banner.locator("button", { hasText: "Not now" }).click();
  await banner.waitFor({ state: "hidden" });
  const settings = JSON.parse(fs.readFileSync(path.join(home, ".vorlane", "settings.json"), "utf8"));
  assert.equal(settings.update_snoozed.version, "0.2.0");
});

test("the home screen's setting, and why a dev run can't install by itself", async () => {
  const box = page.locator("#update-auto");
  await box.waitFor();
  assert.equal(await box.isChecked(), true);
  assert.equal(await box.isDisabled(), true);
  assert.equal(await page.locator("#update-why").innerText(), "This copy can't: not a built app (a dev run).");
  await page.locator("#update-home").scrollIntoViewIfNeeded();
  await shot(page, "update-setting.png");
});
