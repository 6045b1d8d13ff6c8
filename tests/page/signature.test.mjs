// SPDX-License-Identifier: AGPL-3.0-or-later
// A signature drawn with the mouse, kept, and placed on the page with the Sign tool; a typed
// name kept as initials and placed with the Initials tool; the saved file holds both stamps.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { test } from "../timed.mjs";
import { drawnSize, shot, useSession, writePdf } from "./harness.mjs";

let server;
let page;
let problems;

async function status(text) {
  await page.waitForFunction((t) => document.querySelector("#status").textContent === t, text);
}

useSession(async (s) => {
  ({ server, page, problems } = s);
  const file = writePdf(path.join(server.files, "Contract.pdf"), [{ w: 420, h: 300, label: "Initials ______" }]);
  await page.evaluate((f) => window.onFilesOpened([f]), file);
  await drawnSize(page, 0);
});

// The look of the label around each radio button: a chosen pill must not look like the others.
function pills(name) {
  return page.$$eval(`#signature-dialog input[name="${name}"]`, (inputs) => inputs.map((i) => {
    const look = getComputedStyle(i.closest("label"));
    return { value: i.value, checked: i.checked, look: `${look.backgroundColor} ${look.borderColor} ${look.fontWeight}` };
  }));
}

function chosenLooksChosen(list) {
  const on = list.filter((p) => p.checked);
  assert.equal(on.length, 1, JSON.stringify(list));
  for (const p of list) if (!p.checked) assert.notEqual(p.look, on[0].look, `${p.value} looks chosen too`);
}

test("a drawn signature is kept, the Sign tool comes on with it, and placing it hands back to Select", async () => {
  await page.click("#edit-tools .sig-open");
  await page.waitForSelector("#signature-dialog[open]");
  chosenLooksChosen(await pills("sig-slot"));
  chosenLooksChosen(await pills("sig-mode"));
  const pad = await page.locator("#sig-pad").boundingBox();
  await page.mouse.move(pad.x + 40, pad.y + 120);
  await page.mouse.down();
  for (let k = 1; k <= 10; k++) await page.mouse.move(pad.x + 40 + k * 40, pad.y + 120 + (k % 2 ? -40 : 20));
  await page.mouse.up();
  await page.waitForSelector("#sig-preview:not([hidden])");
  await shot(page, "signature-panel.png");
  await page.click('#signature-dialog button:text("Keep")');
  await status("Signature kept. Click on the page where it should go, or drag a box for it.");
  await page.waitForSelector("#signature-dialog:not([open])", { state: "attached" });
  assert.equal(await page.getAttribute('#edit-tools button[aria-label="Sign"]', "aria-pressed"), "true");

  const box = await page.locator("#pages .page").first().boundingBox();
  await page.mouse.click(box.x + box.width * 0.5, box.y + box.height * 0.6);
  await status("Signature added. To move or resize, click it with Select.");
  assert.equal(await page.getAttribute('#edit-tools button[aria-label="Select"]', "aria-pressed"), "true");

  await page.click("#edit-tools .sig-open");
  await page.click('#signature-dialog input[name="sig-slot"][value="initials"]');
  await page.click('#signature-dialog input[name="sig-mode"][value="type"]');
  const slots = await pills("sig-slot");
  chosenLooksChosen(slots);
  assert.equal(slots.find((p) => p.checked).value, "initials");
  chosenLooksChosen(await pills("sig-mode"));
  await page.fill("#sig-name", "AL");
  await shot(page, "signature-panel-initials.png");
  await page.click('#signature-dialog button:text("Keep")');
  await status("Initials kept. Click on the page where they should go, or drag a box for them.");
  assert.equal(await page.getAttribute('#edit-tools button[aria-label="Initials"]', "aria-pressed"), "true");
  await page.mouse.click(box.x + box.width * 0.8, box.y + box.height * 0.8);
  await status("Initials added. To move or resize, click it with Select.");
  assert.equal(await page.getAttribute('#edit-tools button[aria-label="Select"]', "aria-pressed"), "true");
  await shot(page, "signature-placed.png");
  await page.click("#edit-tools .sig-where");
  await status("One place to sign marked on the pages - click one to sign there.");
  await page.click("#pages .sign-mark");
  await status("Initials added. To move or resize, click it with Select.");
  await page.keyboard.press("Control+s");
  await status("Saved as Contract_edited.pdf.");
  const shown = execFileSync("mutool", ["show", path.join(server.files, "Contract_edited.pdf"), "grep"]).toString();
  assert.match(shown, /\/Subj\(Signature\)|\/Subj \(Signature\)/);
  assert.match(shown, /\/Subj\(Initials\)|\/Subj \(Initials\)/);
  assert.deepEqual(problems, []);
});
