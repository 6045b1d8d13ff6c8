// SPDX-License-Identifier: AGPL-3.0-or-later
// The update banner and setting in Chromium, against a fake relay on 127.0.0.1: a dev run is
// offered the link to the new version at every start until "Not now" hides it, and the setting
// shows only where this copy can install by itself.

import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { test, before, after } from "../timed.mjs";
import { axeInBothLooks, openBrowser, shotsInBothLooks, startServerIn } from "./harness.mjs";

let server, browser, page, relay, home;
let gets = 0;

before(async () => {
  relay = http.createServer((req, res) => {
    gets += 1;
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

async function restart() {
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.ready === "1");
}

test("the banner offers the new version's link at every start until Not now hides it", async () => {
  const banner = page.locator("#update-offer");
  await banner.waitFor({ state: "visible" });
  assert.match(await banner.innerText(), /0\.2\.0 is out\. Faster saving and a new look\./);
  const link = banner.locator("a", { hasText: "Get it" });
  assert.equal(await link.getAttribute("href"), `http://127.0.0.1:${relay.address().port}/get.html`);
  assert.deepEqual(await axeInBothLooks(page, "the update banner"), []);
  await shotsInBothLooks(page, "update-banner");

  // The next start within the day asks the relay nothing and still shows what it found.
  await restart();
  await banner.waitFor({ state: "visible" });
  assert.match(await banner.innerText(), /0\.2\.0 is out\./);
  assert.equal(gets, 1);

  const snoozed = page.waitForResponse((r) => r.url().endsWith("/api/update_snooze"));
  await banner.locator("button", { hasText: "Not now" }).click();
  await banner.waitFor({ state: "hidden" });
  await (await snoozed).finished();
  const settings = JSON.parse(fs.readFileSync(path.join(home, ".vorlane", "settings.json"), "utf8"));
  assert.equal(settings.update_snoozed.version, "0.2.0");
  await restart();
  // The page's own check, run to its end, leaves the banner as the start left it.
  await page.evaluate(() => import("/js/updates.js").then((m) => m.checkForUpdates()));
  assert.equal(await banner.isHidden(), true);
});

test("the home screen offers the setting only where this copy can install by itself", async () => {
  // A dev run can't: no setting and no reason in a developer's words.
  await page.evaluate(() => import("/js/updates.js").then((m) => m.initUpdates()));
  assert.equal(await page.locator("#update-home").isHidden(), true);
  assert.equal(await page.locator("#update-auto").count(), 0);

  // An installed copy that can: the page is handed that answer, and the switch writes the setting.
  await page.route("**/api/update_settings_get", (route) => route.fulfill({
    contentType: "application/json",
    body: JSON.stringify({ auto: true, possible: true, why: "", current: "0.1.0", update: { state: "idle" }, enabled: true }),
  }));
  await restart();
  const box = page.locator("#update-auto");
  await box.waitFor();
  assert.equal(await box.isChecked(), true);
  assert.equal(await box.isDisabled(), false);
  assert.equal((await page.locator("#update-home").innerText()).trim(), "Updates\nInstall updates by themselves");
  await page.locator("#update-home").scrollIntoViewIfNeeded();
  await shotsInBothLooks(page, "update-setting");
  const stored = page.waitForResponse((r) => r.url().endsWith("/api/update_settings_set"));
  await box.uncheck();
  await (await stored).finished();
  const settings = JSON.parse(fs.readFileSync(path.join(home, ".vorlane", "settings.json"), "utf8"));
  assert.equal(settings.update_auto, false);
  await page.unroute("**/api/update_settings_get");
});
