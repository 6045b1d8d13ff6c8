// SPDX-License-Identifier: AGPL-3.0-or-later
// The two screens the page is tried at (a laptop's and a desktop's), screenshots in both looks at
// the size in force, and axe-core's findings of every impact.

import { createRequire } from "node:module";
import { shot } from "./harness.mjs";

export const SIZES = [
  { width: 1366, height: 768 },
  { width: 1920, height: 1080 },
];

// Waits until the page has drawn two frames: a resize observer's answer is in by then.
export function settled(page) {
  return page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

// <name>-<width>-light.png and <name>-<width>-dark.png at the viewport's size; the look is put back.
export async function shotsInLooks(page, name) {
  const { width } = page.viewportSize();
  const had = await page.evaluate(() => document.documentElement.dataset.theme);
  for (const look of ["light", "dark"]) {
    await page.evaluate((t) => (document.documentElement.dataset.theme = t), look);
    await settled(page);
    await shot(page, `${name}-${width}-${look}.png`);
  }
  await page.evaluate((t) => (document.documentElement.dataset.theme = t), had);
}

const AXE = createRequire(import.meta.url).resolve("axe-core/axe.min.js");

// Every axe-core finding, whatever its impact, on what the page shows now.
export async function axeEverything(page, screen) {
  if (!(await page.evaluate(() => Boolean(window.axe)))) await page.addScriptTag({ path: AXE });
  const found = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ["violations"] });
    return result.violations.map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  });
  return found.map((f) => `${screen}: ${f}`);
}
