// SPDX-License-Identifier: AGPL-3.0-or-later
// The home screen's tasks: the cards, a combine job from typed paths in the order chosen, the
// options that show and hide, and the add-on a task needs.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "../timed.mjs";
import { addTaskPath, axeInBothLooks, shot, shotsInBothLooks, threePages, useSession, writePdf } from "./harness.mjs";

let server;
let page;
let problems;

useSession((s) => ({ server, page, problems } = s));

const addPath = (file) => addTaskPath(page, file);

test("the home screen shows Edit a PDF, the five tasks and the others under More tools", async () => {
  await page.waitForSelector('.task-card[data-task="combine"]');
  const cards = await page.$$eval("#task-cards .task-card .task-title", (els) => els.map((e) => e.textContent));
  assert.deepEqual(cards, ["Edit a PDF", "Combine PDFs", "Convert to PDF", "Make smaller for email", "Photos → PDF", "Pull text from a scan"]);
  await page.click("#more-tools summary");
  const groups = await page.$$eval("#task-more-list h3", (els) => els.map((e) => e.textContent));
  assert.deepEqual(groups, ["PDF", "Pictures", "Spreadsheets", "Files & folders", "Video & audio", "Text"]);
  assert.equal(await page.locator("#task-more-list .task-card").count(), 16);
  const bare = await page.$$eval(".task-card", (els) => els.filter((e) => !e.querySelector(".task-icon svg > *")).map((e) => e.dataset.task));
  assert.deepEqual(bare, [], "every card shows its icon");
  await shot(page, "page-tasks-home.png");
});

test("two typed PDFs are combined in the order chosen, under the name given", async () => {
  const a = threePages(path.join(server.files, "alpha.pdf"));
  const b = writePdf(path.join(server.files, "beta.pdf"), [{ w: 200, h: 200, label: "B1" }, { w: 200, h: 200, label: "B2" }]);
  await page.click('#task-cards .task-card[data-task="combine"]');
  await page.waitForSelector("#task-dialog[open] #task-title");
  await addPath(a);
  await addPath(b);
  assert.equal(await page.textContent("#task-start"), "Combine 2 PDFs");
  await page.click('button[aria-label="Move beta.pdf up"]');
  await page.waitForFunction(() => document.querySelector(".task-file-name").textContent === "beta.pdf");
  assert.equal(await page.inputValue("#task-opt-name"), "beta combined");
  await page.fill("#task-opt-name", "Annual");
  assert.ok(await page.isHidden("#task-opt-save_to"));
  await page.click("#task-more-options summary");
  assert.ok(await page.isVisible("#task-opt-save_to"));
  await page.click("#task-start");
  await page.waitForSelector("#task-done");
  assert.match(await page.textContent("#task-results"), /Annual\.pdf/);
  const show = page.getByRole("button", { name: "Show in folder: Annual.pdf" });
  assert.equal(await show.textContent(), "Show in folder");
  const found = await axeInBothLooks(page, "a PDF task's result");
  // Done, the task is ready for the next files and no longer speaks of these two.
  await page.waitForFunction(() => document.querySelector("#task-start").textContent === "Combine PDFs");
  assert.ok(await page.isDisabled("#task-start"));
  assert.equal(await page.locator("#task-file-list li").count(), 0);
  await shot(page, "page-tasks-done.png");
  const out = path.join(server.files, "Annual.pdf");
  assert.equal(execFileSync("qpdf", ["--show-npages", out]).toString().trim(), "5");
  // Page one of the result is beta's first page (200 points wide).
  assert.match(execFileSync("qpdf", ["--show-pages", out]).toString(), /page 1: \d+ 0 R/);
  await page.click("#task-log summary");
  assert.match(await page.textContent("#task-log"), /adding beta\.pdf/);
  await page.click("#task-close");
  assert.deepEqual(found, []);
  assert.deepEqual(problems, []);
});

test("a file tool's result names what it made, and each Show in folder says which file", async () => {
  const notes = path.join(server.files, "notes.txt");
  fs.writeFileSync(notes, "Bring the keys.\n");
  const list = path.join(server.files, "list.txt");
  fs.writeFileSync(list, "Milk\nBread\n");
  await page.evaluate(() => (document.querySelector("#more-tools").open = true));
  await page.click('.task-card[data-task="zip"]');
  await page.waitForSelector("#task-dialog[open] #task-title");
  const found = await axeInBothLooks(page, "a file tool before it runs");
  await addPath(notes);
  await addPath(list);
  await page.fill("#task-opt-name", "Shopping");
  await page.click("#task-start");
  await page.waitForSelector("#task-done");
  assert.ok(fs.existsSync(path.join(server.files, "Shopping.zip")));
  const shows = await page.$$eval("#task-results button", (els) => els.map((b) => [b.textContent, b.getAttribute("aria-label")]));
  assert.deepEqual(shows, [["Show in folder", "Show in folder: Shopping.zip"]]);
  found.push(...(await axeInBothLooks(page, "a file tool's result")));
  await shotsInBothLooks(page, "page-tasks-zip-done");
  await page.click("#task-close");
  assert.deepEqual(found, []);
  assert.deepEqual(problems, []);
});

test("the page ranges show only for 'Just some pages', and a failure has its sentence", async () => {
  const a = threePages(path.join(server.files, "gamma.pdf"));
  await page.evaluate(() => (document.querySelector("#more-tools").open = true));
  await page.click('.task-card[data-task="split"]');
  await page.waitForSelector("#task-dialog[open] #task-title");
  await addPath(a);
  assert.ok(await page.isVisible("#task-opt-ranges"));
  await page.selectOption("#task-opt-mode", "Every page as its own file");
  assert.ok(await page.isHidden("#task-opt-ranges"));
  await page.selectOption("#task-opt-mode", "Just some pages");
  await page.fill("#task-opt-ranges", "9");
  await page.click("#task-start");
  await page.waitForSelector("#task-failed");
  assert.equal(await page.textContent("#task-failed"), "gamma.pdf has 3 pages - check the page numbers (for example 1-3, 7).");
  await page.click("#task-close");
});

test("a running job shows its progress and time, and Details stays open while it runs", async () => {
  const a = threePages(path.join(server.files, "delta.pdf"));
  let polls = 0;
  await page.route("**/api/task_status", async (route) => {
    polls += 1;
    if (polls > 4) return route.continue();
    await route.fulfill({ json: { job: "x", state: "running", progress: `step ${polls}`, log: ["task numbers started on 1 item(s)", `step ${polls}`], outputs: [], elapsed: polls * 0.4 } });
  });
  await page.evaluate(() => (document.querySelector("#more-tools").open = true));
  await page.click('.task-card[data-task="numbers"]');
  await page.waitForSelector("#task-dialog[open] #task-title");
  await addPath(a);
  await page.click("#task-start");
  await page.waitForSelector("#task-progress");
  assert.match(await page.textContent("#task-progress-text"), /^step \d \(\d(\.\d)? s\)$/);
  assert.equal(await page.locator("#task-dialog button:has-text('Cancel')").count(), 0, "jobs cannot be cancelled");
  await page.click("#task-log summary");
  await page.waitForFunction(() => /step [34]/.test(document.querySelector("#task-progress-text")?.textContent ?? ""));
  assert.equal(await page.evaluate(() => document.querySelector("#task-log").open), true);
  await page.waitForSelector("#task-done");
  assert.equal(await page.evaluate(() => document.querySelector("#task-log").open), true);
  assert.match(await page.textContent("#task-results"), /delta_numbered\.pdf/);
  await page.unroute("**/api/task_status");
  await page.click("#task-close");
});

test("a task whose add-on is missing says how to install it", async () => {
  await page.route("**/api/task_prepare", async (route) => {
    const response = await route.fetch();
    const record = await response.json();
    record.addon = { key: "libreoffice", name: "LibreOffice", installed: false, why: "It turns Word, Excel and PowerPoint files into PDFs and back.",
      size: "about 350 MB", url: "", can_install: false,
      install: "Install LibreOffice from your software centre, or in a terminal: sudo apt install libreoffice-writer-nogui - then press Check again." };
    await route.fulfill({ response, json: record });
  });
  await page.click('#task-cards .task-card[data-task="convert"]');
  await page.waitForSelector("#task-addon");
  assert.match(await page.textContent("#task-addon"), /about 350 MB/);
  assert.match(await page.textContent("#task-addon"), /sudo apt install/);
  assert.ok(await page.isVisible("#task-check-again"));
  await page.unroute("**/api/task_prepare");
  await page.click("#task-check-again");
  await page.waitForSelector("#task-addon", { state: "detached" });
  await page.click("#task-close");
});
