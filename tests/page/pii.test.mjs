// SPDX-License-Identifier: AGPL-3.0-or-later
// The "Find personal details" panel in Chromium: the finds listed and outlined, the question
// before the doubtful ones go to the relay's quick decisions (nothing sent before Yes), and
// removal for good that pdftotext confirms after saving.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "../timed.mjs";
import { closeAll, drawnSize, openBrowser, pageCall, shot, startServerIn, writeTextPdf } from "./harness.mjs";
import { startKeyring } from "../server/harness.mjs";
import { jsonAnswer, startFakeAi } from "../server/fake-ai.mjs";

let server;
let browser;
let page;
let problems;
let fake;
let home;
let keyring;

const api = (name, args) => pageCall(page, name, args);

before(async () => {
  fake = await startFakeAi();
  home = fs.mkdtempSync(path.join(fs.realpathSync("/tmp"), "velmorant-page-pii-"));
  keyring = await startKeyring(home);
  server = await startServerIn(home, keyring.env);
  ({ browser, page, problems } = await openBrowser(server.url));
  fake.on("GET", "/vorlane/config", jsonAnswer(200, { person: "Sam" }));
  const invitation = "VRI1." + Buffer.from(JSON.stringify({ u: fake.url, c: "code-123", n: "Sam" })).toString("base64url");
  const joined = await api("ai_join", [invitation]);
  assert.equal(joined.error, undefined, JSON.stringify(joined));
  await api("ai_settings_set", [{ decide: { provider: "relay" } }]);
});

after(() => closeAll({ browser, server, keyring, fake, home }));

test("finds are listed and outlined; the doubtful one goes out only after Yes; removal survives saving", async () => {
  const file = writeTextPdf(path.join(server.files, "Letter.pdf"), [
    ["Dear customer,", "Call us on 020 7946 0958 today", "Card 4111 1111 1111 1111 was charged"],
  ]);
  await page.evaluate((f) => window.onFilesOpened([f]), file);
  await drawnSize(page, 0);
  await page.click("#pii-open");
  await page.click("#pii-scan");
  await page.waitForSelector("#pii-items li");
  assert.equal(await page.locator("#pii-items li").count(), 2);
  assert.equal(await page.locator(".pii-mark").count(), 2, "each find outlined on the page");
  const ticks = await page.$$eval("#pii-items input", (boxes) => boxes.map((b) => b.checked));
  assert.deepEqual(ticks, [false, true], "the phone (0.8) not ticked, the card (0.9) ticked");
  assert.match(await page.textContent("#pii-items"), /Phone number\s*020 7946 0958/);
  await page.waitForSelector("#pii-ask:not([hidden])");
  assert.match(await page.textContent("#pii-ask-text"), /Only each doubtful item's text and the line it stands on would be sent/);
  assert.equal(fake.to("/decisions").length, 0, "nothing sent before the person agreed");
  await shot(page, "pii-question.png");

  fake.on("POST", "/decisions", jsonAnswer(200, { answers: { c0: { choice: "true", noul: 0.97 } } }));
  await page.click("#pii-ask-yes");
  await page.waitForFunction(() => document.querySelector("#pii-items .by-ai"));
  const sent = fake.to("/decisions");
  assert.equal(sent.length, 1);
  assert.equal(sent[0].headers.authorization, "Bearer code-123");
  assert.deepEqual(Object.keys(sent[0].body.questions), ["c0"]);
  assert.deepEqual(sent[0].body.state, { items: { c0: "Call us on 020 7946 0958 today" } });
  const settings = await api("ai_settings_get", []);
  assert.equal(settings.cfg.consent.relay, true);
  assert.deepEqual(await page.$$eval("#pii-items input", (boxes) => boxes.map((b) => b.checked)), [true, true]);
  await shot(page, "pii-found.png");

  await page.click("#pii-remove");
  await page.waitForFunction(() => document.querySelector("#status").textContent.startsWith("Removed 2 items for good"));
  assert.equal(await page.locator(".pii-mark").count(), 0);
  await page.keyboard.press("Control+s");
  await page.waitForFunction(() => /Saved/.test(document.querySelector("#status").textContent));
  const saved = fs.readdirSync(server.files).find((n) => n.startsWith("Letter_edited"));
  const text = execFileSync("pdftotext", [path.join(server.files, saved), "-"], { encoding: "utf8" });
  assert.doesNotMatch(text, /7946/);
  assert.doesNotMatch(text, /4111/);
  assert.match(text, /Dear customer/);
  assert.deepEqual(problems, []);
});

test("Remove pressed twice removes in one step", async () => {
  const file = writeTextPdf(path.join(server.files, "Twice.pdf"), [["Card 4111 1111 1111 1111 was charged"]]);
  await page.evaluate((f) => window.onFilesOpened([f]), file);
  await page.waitForSelector('.tab-doc.selected .tab-name:text-is("Twice.pdf")');
  if (await page.$eval("#pii-scan", (b) => !b.offsetParent)) await page.click("#pii-open");
  await page.click("#pii-scan");
  await page.waitForSelector("#pii-items li");
  let asked = 0;
  const count = (r) => { if (r.url().endsWith("/api/tab_call") && r.postData()?.includes('"pii_redact"')) asked++; };
  page.on("request", count);
  await page.dblclick("#pii-remove");
  await page.waitForFunction(() => document.querySelector("#status").textContent.startsWith("Removed 1 item for good"));
  page.off("request", count);
  assert.equal(asked, 1);
});

test("finds left unticked stay listed after Remove, so they can go too without a new look", async () => {
  const file = writeTextPdf(path.join(server.files, "Kept.pdf"), [["Card 4111 1111 1111 1111 was charged", "Write to sam@example.org"]]);
  await page.evaluate((f) => window.onFilesOpened([f]), file);
  await page.waitForSelector('.tab-doc.selected .tab-name:text-is("Kept.pdf")');
  if (await page.$eval("#pii-scan", (b) => !b.offsetParent)) await page.click("#pii-open");
  await page.click("#pii-scan");
  await page.waitForSelector("#pii-items li");
  const labels = await page.$$eval("#pii-items li strong", (els) => els.map((e) => e.textContent));
  assert.equal(labels.length, 2, JSON.stringify(labels));
  // Only the first is removed now.
  await page.$$eval("#pii-items input", (boxes) => boxes.forEach((b, k) => (b.checked = k === 0)));
  await page.click("#pii-remove");
  await page.waitForFunction(() => document.querySelector("#status").textContent.startsWith("Removed 1 item for good"));
  assert.deepEqual(await page.$$eval("#pii-items li strong", (els) => els.map((e) => e.textContent)), [labels[1]]);
  assert.deepEqual(await page.$$eval("#pii-items input", (boxes) => boxes.map((b) => b.checked)), [false]);
  assert.match(await page.textContent("#pii-state"), /One find was left as it was: tick it to remove it too\./);
  await shot(page, "pii-left.png");
  await page.check("#pii-items input");
  await page.click("#pii-remove");
  await page.waitForFunction(() => document.querySelector("#status").textContent.startsWith("Removed 1 item for good"));
  await page.waitForFunction(() => !document.querySelector("#pii-items li"));
  assert.ok(await page.isHidden("#pii-actions"));
});
