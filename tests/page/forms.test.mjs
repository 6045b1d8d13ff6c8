// SPDX-License-Identifier: AGPL-3.0-or-later
// A form box being typed in is handed over before anything that saves, closes or leaves the
// document, and when the person clicks elsewhere on the page.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "../timed.mjs";
import { closeSession, drawnSize, openSession, writeFormPdf } from "./harness.mjs";

let server;
let browser;
let page;
let problems;

const FIELD = '#pages .field input[aria-label="Full name"]';

async function status(text) {
  await page.waitForFunction((t) => document.querySelector("#status").textContent === t, text);
}

async function layout() {
  const tab = await page.evaluate(() => window.Tabs.active());
  return page.evaluate(async (tab) => {
    const r = await fetch("/api/tab_call", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify([tab, "page_layout", [0]]) });
    return r.json();
  }, tab);
}

async function fieldValue() {
  return (await layout()).fields.find((f) => f.name === "Full name").value;
}

// Opens a new form in its own tab and types into its box without leaving it.
async function typeInto(name, text) {
  const file = writeFormPdf(path.join(server.files, name), {
    w: 420,
    h: 300,
    text: "Application",
    y: 220,
    field: { name: "fullname", label: "Full name", rect: [40, 60, 300, 84] },
  });
  await page.evaluate((f) => window.onFilesOpened([f]), file);
  await page.waitForSelector(`.tab-doc.selected .tab-name:text-is("${name}")`);
  await drawnSize(page, 0);
  await page.click(FIELD);
  await page.keyboard.type(text);
  return file;
}

before(async () => {
  ({ server, browser, page, problems } = await openSession());
});

after(async () => {
  await closeSession({ browser, server });
});

test("Ctrl+S straight after typing saves what was typed, and the box keeps the focus", async () => {
  await typeInto("Visa.pdf", "Ada Lovelace");
  await page.keyboard.press("Control+s");
  await status("Saved as Visa_edited.pdf.");
  const saved = path.join(server.files, "Visa_edited.pdf");
  const form = JSON.parse(execFileSync("qpdf", ["--json", "--json-key=acroform", saved], { encoding: "utf8" })).acroform;
  assert.equal(form.fields[0].value, "u:Ada Lovelace");
  assert.equal(await page.locator(".tab-doc.selected .tab-dirty").count(), 0);
  assert.ok(await page.evaluate((sel) => document.activeElement === document.querySelector(sel), FIELD));
});

test("Ctrl+W straight after typing asks about the unsaved entry and keeps it on Cancel", async () => {
  await typeInto("Lease.pdf", "Grace Hopper");
  await page.keyboard.press("Control+w");
  await page.waitForSelector("#close-dialog[open]");
  assert.match(await page.textContent("#close-text"), /Lease\.pdf/);
  await page.click('#close-dialog button[value="cancel"]');
  assert.equal(await fieldValue(), "Grace Hopper");
  assert.equal(await page.locator(".tab-doc.selected .tab-dirty").count(), 1);
});

test("leaving the box by a click elsewhere on the page or by going home hands it over", async () => {
  await typeInto("Permit.pdf", "Alan");
  // A press on a word is taken by the word tools and keeps the focus where it was.
  const word = (await layout()).words.find((w) => w[4] === "Application");
  const box = await page.locator("#pages .page").first().boundingBox();
  const scale = box.width / 420;
  await page.mouse.click(box.x + ((word[0] + word[2]) / 2) * scale, box.y + ((word[1] + word[3]) / 2) * scale);
  await status("Filled in Full name.");
  assert.equal(await fieldValue(), "Alan");

  await page.click(FIELD);
  await page.keyboard.type(" Turing");
  await page.click("#tab-home");
  await page.waitForSelector("#home:not([hidden])");
  const tabs = await page.evaluate(() => window.Tabs.list());
  assert.equal(tabs.find((t) => t.name === "Permit.pdf").dirty, true);
  await page.click('.tab-name:text-is("Permit.pdf")');
  await page.waitForSelector(FIELD);
  assert.equal(await fieldValue(), "Alan Turing");
  assert.equal(await page.inputValue(FIELD), "Alan Turing");
  assert.deepEqual(problems, []);
});

test("Ctrl+Z straight after ticking a box unticks it, and Ctrl+Y ticks it again", async () => {
  const file = path.join(server.files, "Checkbox.pdf");
  fs.copyFileSync("/usr/share/doc/texlive-doc/latex/pdfmanagement-testphase/l3pdffield-checkbox.pdf", file);
  await page.evaluate((f) => window.onFilesOpened([f]), file);
  await page.waitForSelector('.tab-doc.selected .tab-name:text-is("Checkbox.pdf")');
  await drawnSize(page, 0);
  const box = page.locator("#pages .field-check input").first();
  await box.click();
  await status("Ticked bear.");
  assert.ok(await box.evaluate((el) => document.activeElement === el));
  await page.keyboard.press("Control+z");
  await status("Undone.");
  await page.waitForFunction(() => !document.querySelector("#pages .field-check input").checked);
  await page.keyboard.press("Control+y");
  await status("Redone.");
  await page.waitForFunction(() => document.querySelector("#pages .field-check input").checked);
});
