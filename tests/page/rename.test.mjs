// SPDX-License-Identifier: AGPL-3.0-or-later
// The rename task's live preview: the names as they will be, a clash marked and not counted,
// and the run that does what the preview showed.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "../timed.mjs";
import { addTaskPath, shot, useSession } from "./harness.mjs";

let server;
let page;
let problems;

useSession((s) => ({ server, page, problems } = s));

const addPath = (file) => addTaskPath(page, file);

const rows = () => page.$$eval("#rename-table tbody tr", (trs) => trs.map((tr) => `${tr.className}: ${tr.cells[0].textContent} > ${tr.cells[1].textContent}`));

test("the preview follows the options, marks a clash, and the run skips only that file", async () => {
  const dir = path.join(server.files, "holiday");
  fs.mkdirSync(dir, { recursive: true });
  for (const n of ["beach day.jpg", "old town.jpg", "old_town.jpg"]) fs.writeFileSync(path.join(dir, n), n);
  await page.evaluate(() => (document.querySelector("#more-tools").open = true));
  await page.click('.task-card[data-task="rename"]');
  await page.waitForSelector("#task-dialog[open] #task-title");
  await addPath(path.join(dir, "beach day.jpg"));
  await addPath(path.join(dir, "old town.jpg"));
  await page.waitForFunction(() => document.querySelectorAll("#rename-table tbody tr").length === 2);
  // The default mode with no text yet changes nothing.
  assert.equal(await page.textContent("#rename-summary"), "0 of 2 names will change.");

  await page.selectOption("#task-opt-mode", "Spaces to underscores");
  await page.waitForFunction(() => /1 of 2/.test(document.querySelector("#rename-summary")?.textContent ?? ""));
  assert.deepEqual(await rows(), ["changed: beach day.jpg > beach_day.jpg", "clash: old town.jpg > old_town.jpg - taken, will be skipped"]);
  assert.equal(await page.textContent("#rename-summary"), "1 of 2 names will change. 1 is left as it is: that name is taken.");
  await shot(page, "page-rename-preview.png");

  await page.selectOption("#task-opt-mode", "Add text at the start");
  await page.fill("#task-opt-text", "2026 ");
  await page.waitForFunction(() => /2 of 2/.test(document.querySelector("#rename-summary")?.textContent ?? ""));
  assert.deepEqual(await rows(), ["changed: beach day.jpg > 2026 beach day.jpg", "changed: old town.jpg > 2026 old town.jpg"]);

  await page.selectOption("#task-opt-mode", "Spaces to underscores");
  await page.waitForFunction(() => document.querySelector("#rename-table tr.clash"));
  await page.click("#task-start");
  await page.waitForSelector("#task-done");
  assert.deepEqual(fs.readdirSync(dir).sort(), ["beach_day.jpg", "old town.jpg", "old_town.jpg"]);
  assert.equal(fs.readFileSync(path.join(dir, "old_town.jpg"), "utf8"), "old_town.jpg");
  await page.click("#task-log summary");
  assert.match(await page.textContent("#task-log"), /skip old town\.jpg: 'old_town\.jpg' already exists/);
  await page.click("#task-close");
  assert.deepEqual(problems, []);
});
