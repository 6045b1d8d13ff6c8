// SPDX-License-Identifier: AGPL-3.0-or-later
// "Fill from my details" in Chromium, with the details in a real keyring and a fake AI service:
// the agreement question before the first AI use, unticking and correcting, the fill drawn on
// the page, and one undo taking it all back.

import assert from "node:assert/strict";
import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { startFakeAi, chatAnswer } from "../server/fake-ai.mjs";
import { startKeyring, writePdf } from "../server/harness.mjs";
import { after, before, test } from "../timed.mjs";
import { drawnSize, openBrowser, shot, startServerIn } from "./harness.mjs";

let home;
let keyring;
let server;
let fake;
let browser;
let page;
let problems;
const AXE = createRequire(import.meta.url).resolve("axe-core/axe.min.js");

async function api(name, args = []) {
  const r = await fetch(`${new URL(server.url).origin}/api/${name}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(args),
  });
  return r.json();
}

async function values() {
  const tab = await page.evaluate(() => window.Tabs.active());
  const layout = await api("tab_call", [tab, "page_layout", [0]]);
  return Object.fromEntries(layout.fields.map((f) => [f.name, f.value]));
}

const box = (name, tip, rect) =>
  `<< /Type /Annot /Subtype /Widget /FT /Tx /T (${name}) /TU (${tip}) /Rect [${rect}] /F 4 /DA (/Helv 12 Tf 0 g) /MK << /BC [0.5 0.5 0.5] >> >>`;

before(async () => {
  home = fs.mkdtempSync(path.join(os.tmpdir(), "velmorant-fill-page-"));
  keyring = await startKeyring(home);
  server = await startServerIn(home, keyring.env);
  fake = await startFakeAi();
  ({ browser, page, problems } = await openBrowser(server.url));
});

after(async () => {
  await browser?.close();
  await server?.kill("SIGTERM");
  keyring?.stop();
  await fake?.close();
  fs.rmSync(home, { recursive: true, force: true });
});

test("the panel asks before the AI sees labels, fills what is ticked, and one undo clears it", async () => {
  let r = await api("details_set", [{ first_name: "Sam", last_name: "Quill", email: "sam@example.org", phone: "020 7946 0958" }]);
  assert.equal(r.error, undefined, r.error);
  r = await api("ai_key_set", ["custom", "key-12345678"]);
  assert.equal(r.error, undefined, r.error);
  r = await api("ai_settings_set", [{ enabled: true, provider: "custom", base_urls: { custom: `${fake.url}/v1` }, models: { custom: "fake-model" } }]);
  assert.equal(r.error, undefined, r.error);
  fake.on("POST", "/v1/chat/completions", chatAnswer(['{"0": "phone"}']));

  const file = writePdf(path.join(server.files, "Form.pdf"), [{
    w: 500,
    h: 300,
    stream: "BT /F1 12 Tf 40 240 Td (E-mail address) Tj ET BT /F1 12 Tf 40 200 Td (Print name) Tj ET BT /F1 12 Tf 40 160 Td (Contact at) Tj ET",
    annots: [box("email", "E-mail address", "160 235 440 255"), box("pn", "Print name", "160 195 440 215"), box("other", "Contact at", "160 155 440 175")],
  }]);
  await page.evaluate((f) => window.onFilesOpened([f]), file);
  await page.waitForSelector('.tab-doc.selected .tab-name:text-is("Form.pdf")');
  await drawnSize(page, 0);

  await page.click("#fill-button");
  await page.waitForSelector("#fill-panel[open] #fill-ask:not([hidden])");
  const question = await page.textContent("#fill-ask-text");
  assert.match(question, /^1 box couldn't be matched on this PC\..*box labels and the words printed near them - never your details/);
  assert.equal(fake.to("/v1/chat/completions").length, 0, "nothing is sent before the answer");
  assert.equal(await page.locator(".fill-item").count(), 3);
  assert.equal(await page.locator(".fill-mark").count(), 3, "every box is outlined");
  await shot(page, "fill-question.png");

  await page.click("#fill-ask-yes");
  await page.waitForSelector(".fill-item:nth-child(3) .fill-source:not([hidden])");
  assert.equal(fake.to("/v1/chat/completions").length, 1);
  assert.equal((await api("ai_settings_get")).cfg.consent.custom, true);
  const sent = JSON.stringify(fake.to("/v1/chat/completions")[0].body);
  for (const v of ["Sam", "Quill", "sam@example.org", "7946"]) assert.equal(sent.includes(v), false, `${v} was sent`);
  assert.equal(await page.inputValue(".fill-item:nth-child(3) .fill-value"), "020 7946 0958");

  // Another detail for a box brings its text; then untick the name, correct the e-mail address, fill.
  await page.selectOption(".fill-item:nth-child(2) .fill-match", "last_name");
  assert.equal(await page.inputValue(".fill-item:nth-child(2) .fill-value"), "Quill");
  await page.uncheck(".fill-item:nth-child(2) > input[type=checkbox]");
  await page.fill(".fill-item:nth-child(1) .fill-value", "sam.q@example.org");
  await shot(page, "fill-panel.png");
  await page.addScriptTag({ path: AXE });
  const serious = await page.evaluate(async () => (await window.axe.run("#fill-panel", { resultTypes: ["violations"] })).violations
    .filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`));
  assert.deepEqual(serious, []);
  const field = '#pages .field input[aria-label="E-mail address"]';
  const before = await page.locator(field).screenshot();
  await page.click("#fill-apply");
  await page.waitForFunction(() => document.querySelector("#status").textContent === "Filled 2 boxes. Check them, then Save. Ctrl+Z undoes the whole fill.");
  assert.equal(await page.isVisible("#fill-panel"), false);
  assert.deepEqual(await values(), { "E-mail address": "sam.q@example.org", "Print name": "", "Contact at": "020 7946 0958" });
  await page.waitForFunction((sel) => document.querySelector(sel)?.value === "sam.q@example.org", field);
  const after = await page.locator(field).screenshot();
  assert.notDeepEqual(after, before, "the box shows what was written");
  await shot(page, "fill-done.png");

  await page.click("#pages");
  await page.keyboard.press("Control+z");
  await page.waitForFunction((sel) => document.querySelector(sel)?.value === "", field);
  assert.deepEqual(await values(), { "E-mail address": "", "Print name": "", "Contact at": "" });

  // Agreed once: the next plan asks the AI without a question.
  await page.click("#fill-button");
  await page.waitForSelector(".fill-item:nth-child(3) .fill-source:not([hidden])");
  assert.equal(await page.isVisible("#fill-ask"), false);
  assert.equal(fake.to("/v1/chat/completions").length, 2);
  assert.deepEqual(problems, []);
});

test("on a page of prose the label-like lines are offered unticked, a printed blank ticked", async () => {
  const r = await api("details_set", [{ first_name: "Sam", last_name: "Quill", postcode: "LS1 1AA" }]);
  assert.equal(r.error, undefined, r.error);
  const line = (x, y, t) => `BT /F1 10 Tf ${x} ${y} Td (${t}) Tj ET`;
  const file = writePdf(path.join(server.files, "Manual.pdf"), [{
    stream: [line(72, 740, "state"), line(300, 740, "US State Facts and Figures"), line(72, 700, "zip, 2304"),
      line(72, 660, "Postcode ............ 12"), line(72, 620, "Surname: ____________")].join(" "),
  }]);
  await page.evaluate((f) => window.onFilesOpened([f]), file);
  await page.waitForSelector('.tab-doc.selected .tab-name:text-is("Manual.pdf")');
  await drawnSize(page, 0);
  if (await page.isVisible("#fill-panel")) await page.click("#fill-close");
  await page.click("#fill-button");
  await page.waitForSelector("#fill-panel[open] .fill-item");
  const rows = await page.$$eval(".fill-item", (items) => items.map((li) => [li.querySelector(".fill-label").textContent, li.querySelector("input").checked]));
  assert.deepEqual(rows, [["state", false], ["US State Facts and Figures", false], ["zip, 2304", false], ["Postcode", false], ["Surname", true]]);
  assert.equal(await page.textContent("#fill-lead"),
    "5 boxes found, 1 ticked with a value from your details. Untick any you don't want, or change what goes in. 4 printed labels without a line to write on aren't ticked.");
  await shot(page, "fill-prose.png");
  await page.click("#fill-apply");
  await page.waitForFunction(() => document.querySelector("#status").textContent === "Filled 1 box. Check them, then Save. Ctrl+Z undoes the whole fill.");
  assert.deepEqual(problems, []);
});

test("Fill pressed twice fills in one step", async () => {
  if (!(await page.$("#fill-panel[open]"))) await page.click("#fill-button");
  await page.waitForSelector("#fill-panel[open] .fill-item");
  let asked = 0;
  const count = (r) => { if (r.url().endsWith("/api/tab_call") && r.postData()?.includes('"fill_apply"')) asked++; };
  page.on("request", count);
  await page.evaluate(() => (document.querySelector("#status").textContent = ""));
  await page.dblclick("#fill-apply");
  await page.waitForFunction(() => /^Filled \d+ box/.test(document.querySelector("#status").textContent));
  page.off("request", count);
  assert.equal(asked, 1);
});
