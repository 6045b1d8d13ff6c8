// SPDX-License-Identifier: AGPL-3.0-or-later
// The page in Chromium: how long after open_file answers the first page picture shows, for a
// long manual and a short one, best of three openings each. A measurement: it never fails on
// the figures.
//
//   node bench/first_picture.mjs   (VELMORANT_BIN names the program)
import fs from "node:fs";
import { closeSession, openSession } from "../tests/page/harness.mjs";

const MANUALS = ["refman.pdf", "R-intro.pdf"].map((f) => `/usr/share/doc/r-doc-pdf/manual/${f}`);
const GOAL_MS = 150;

const session = await openSession();
const { page } = session;
await page.evaluate(() => {
  const fetched = window.fetch;
  window.fetch = async (...args) => {
    const answer = await fetched(...args);
    if (String(args[0]).includes("open_file")) window.timing.answered = performance.now();
    return answer;
  };
  document.addEventListener("load", (e) => {
    if (e.target.matches?.("#pages .page img") && !window.timing.first) window.timing.first = performance.now();
  }, true);
});

console.log("First page picture after open_file answers (the page in Chromium, best of 3):");
let worst = 0;
for (const file of MANUALS.filter((f) => fs.existsSync(f))) {
  let best = Infinity;
  let pages = 0;
  for (let run = 0; run < 3; run++) {
    await page.evaluate(() => (window.timing = {}));
    await page.evaluate((f) => window.onFilesOpened([f]), file);
    await page.waitForFunction(() => window.timing.first, null, { timeout: 60_000 });
    best = Math.min(best, await page.evaluate(() => window.timing.first - window.timing.answered));
    pages = Number((await page.textContent("#page-count")).replace(/\D/g, ""));
    await page.evaluate(() => window.Tabs.closeKey());
    await page.waitForSelector("#home:not([hidden])");
  }
  worst = Math.max(worst, best);
  const name = file.split("/").pop();
  console.log(`  ${name.padEnd(14)} ${String(pages).padStart(5)} pages  ${best.toFixed(0).padStart(5)} ms`);
}
console.log(`  slowest first picture after open_file: ${(worst / 1000).toFixed(3)} s  (goal: at most ${GOAL_MS / 1000})`);
await closeSession(session);
