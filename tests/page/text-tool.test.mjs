// SPDX-License-Identifier: AGPL-3.0-or-later
// The "Clean up text" box: what is pasted comes out cleaned at once, for the mode chosen, and Copy.

import assert from "node:assert/strict";
import { test } from "../timed.mjs";
import { axeInBothLooks, shot, useSession } from "./harness.mjs";

let page;
let problems;

useSession((s) => ({ page, problems } = s));

test("pasted text is cleaned as it is typed and when the mode changes, and can be copied", async () => {
  await page.waitForSelector('.task-card[data-task="text"]', { state: "attached" });
  await page.evaluate(() => (document.querySelector("#more-tools").open = true));
  await page.click('.task-card[data-task="text"]');
  await page.waitForSelector("#task-dialog[open] #task-text-in");
  assert.equal(await page.locator("#task-start").count(), 0, "the result comes at once, with no Start");
  assert.equal(await page.inputValue("#task-opt-mode"), "Remove tracking from links");
  const modes = await page.$$eval("#task-opt-mode option", (els) => els.map((e) => e.value));
  assert.equal(modes.length, 11);
  await page.fill("#task-text-in", "https://shop.example/item?id=4&utm_source=mail#top\nhello. world! yes");
  await page.waitForFunction(() => document.querySelector("#task-text-out").value.startsWith("https://shop.example/item?id=4\n"));
  await page.selectOption("#task-opt-mode", "Sentence case");
  await page.waitForFunction(() => document.querySelector("#task-text-out").value === "Https://shop.example/item?id=4&utm_source=mail#top\nhello. World! Yes");
  await page.selectOption("#task-opt-mode", "Count words");
  await page.waitForFunction(() => document.querySelector("#task-text-out").value === "4 words, 68 characters, 2 lines");
  await page.selectOption("#task-opt-mode", "UPPER CASE");
  await page.waitForFunction(() => document.querySelector("#task-text-out").value.endsWith("HELLO. WORLD! YES"));
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
  await page.click("#task-text-copy");
  await page.waitForFunction(() => document.querySelector("#task-text-copied").textContent === "Copied.");
  await shot(page, "page-text-tool.png");
  const found = await axeInBothLooks(page, "the text tool");
  await page.click("#task-close");
  assert.deepEqual(found, []);
  assert.deepEqual(problems, []);
});
