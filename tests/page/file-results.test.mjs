// SPDX-License-Identifier: AGPL-3.0-or-later
// What the folder tasks give back on the page: Unzip lists what it unpacked with Open for the
// documents the program opens and names what it left out; the Tidy preview is its list of moves.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "../timed.mjs";
import { addTaskPath, shot, threePages, useSession } from "./harness.mjs";

let server;
let page;
let problems;

useSession((s) => ({ server, page, problems } = s));

const addPath = (file) => addTaskPath(page, file);

async function openTask(id) {
  await page.evaluate(() => (document.querySelector("#more-tools").open = true));
  await page.click(`.task-card[data-task="${id}"]`);
  await page.waitForSelector("#task-dialog[open] #task-title");
}

const texts = (selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent));

test("Unzip lists what it unpacked, opens a document from the list and names what it left out", async () => {
  const src = path.join(server.files, "pack");
  fs.mkdirSync(path.join(src, "minutes"), { recursive: true });
  threePages(path.join(src, "minutes", "5:30 meeting.pdf"));
  fs.writeFileSync(path.join(src, "notes.txt"), "plain words\n");
  fs.writeFileSync(path.join(src, "tool.bin"), Buffer.from([0, 1, 2, 3]));
  fs.symlinkSync("/etc/hostname", path.join(src, "outside"));
  const zip = path.join(server.files, "bundle.zip");
  // Info-ZIP keeps the link as a link (-y): the unzip leaves it out and says so.
  execFileSync("zip", ["-qry", zip, "."], { cwd: src });

  await openTask("unzip");
  await addPath(zip);
  await page.click("#task-start");
  await page.waitForSelector("#task-done");
  assert.equal(await page.textContent("#task-done"), "Done, but 1 item was left out (below).");
  assert.deepEqual(await texts("#task-unpacked .task-result-name"), ["minutes/5:30 meeting.pdf", "notes.txt", "tool.bin"]);
  // Open for the documents the program opens (a PDF, a text file), none for the rest.
  assert.deepEqual(await page.$$eval("#task-unpacked button", (bs) => bs.map((b) => b.getAttribute("aria-label"))),
    ["Open minutes/5:30 meeting.pdf", "Open notes.txt"]);
  assert.equal(await page.textContent("#task-skipped-head"), "Left out:");
  assert.deepEqual(await texts("#task-skipped li"), ["outside: a link"]);
  await shot(page, "page-unzip-result.png");
  await page.click('#task-unpacked button[aria-label="Open minutes/5:30 meeting.pdf"]');
  await page.waitForSelector('.tab-doc .tab-name:text-is("5:30 meeting.pdf")');
  assert.ok(fs.existsSync(path.join(server.files, "bundle", "minutes", "5:30 meeting.pdf")));
  assert.deepEqual(problems, []);
});

test("the Tidy preview shows its moves as the result and a run then makes those folders", async () => {
  const dir = path.join(server.files, "Loose");
  fs.mkdirSync(dir, { recursive: true });
  for (const n of ["A.csv", "Spreadsheets", "photo.png", "report.pdf"]) fs.writeFileSync(path.join(dir, n), n);
  await page.click("#tab-home");
  await openTask("tidy");
  assert.match(await page.textContent('.task-card[data-task="tidy"] .task-desc'), /^Sort loose files into Images, /);
  await page.fill("#task-opt-folder", dir);
  assert.ok(await page.isChecked("#task-opt-dry_run"));
  await page.click("#task-start");
  await page.waitForSelector("#task-done");
  assert.equal(await page.textContent("#task-done"), "Nothing has moved yet. This is what would move (4 files):");
  const moves = ["A.csv → Spreadsheets (2)/A.csv", "Spreadsheets → Other/Spreadsheets", "photo.png → Images/photo.png", "report.pdf → Documents/report.pdf"];
  assert.deepEqual(await texts("#task-preview li"), moves);
  await shot(page, "page-tidy-preview.png");
  assert.deepEqual(fs.readdirSync(dir).sort(), ["A.csv", "Spreadsheets", "photo.png", "report.pdf"]);

  await page.uncheck("#task-opt-dry_run");
  await page.click("#task-start");
  await page.waitForFunction(() => document.querySelector("#task-done")?.textContent === "Done.");
  assert.deepEqual(fs.readdirSync(dir).sort(), ["Documents", "Images", "Other", "Spreadsheets (2)"]);
  assert.equal(await page.locator("#task-results .task-result").count(), 4);
  await page.click("#task-close");
  assert.deepEqual(problems, []);
});
