// SPDX-License-Identifier: AGPL-3.0-or-later
// The editing tools with the mouse: marks drawn on the page picture, moved, resized and undone,
// a form box filled in place, and a word redacted out of the saved file.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { test } from "../timed.mjs";
import { drawnSize, shot, useSession, writeFormPdf } from "./harness.mjs";

const W = 420;
const H = 300;

let server;
let page;
let problems;
let file;

async function status(text) {
  await page.waitForFunction((t) => document.querySelector("#status").textContent === t, text);
}

// The program's own description of page 1, as the tools see it.
async function layout() {
  const tab = await page.evaluate(() => window.Tabs.active());
  const answer = await fetch(new URL("/api/tab_call", server.url), {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify([tab, "page_layout", [0]]),
  });
  return answer.json();
}

// Display points on page 1 to a place on the screen.
async function at([x, y]) {
  const box = await page.locator("#pages .page").first().boundingBox();
  return [box.x + (x / W) * box.width, box.y + (y / H) * box.height];
}

async function drag(from, to, { hold } = {}) {
  const [x0, y0] = await at(from);
  const [x1, y1] = await at(to);
  await page.mouse.move(x0, y0);
  await page.mouse.down();
  await page.mouse.move(x1, y1, { steps: 6 });
  if (hold) await hold();
  await page.mouse.up();
}

// Waits until the drawn picture of page 1 has enough pixels of a colour inside a rectangle of
// display points; `test` is a condition on r, g and b.
async function pictureShows(rect, testText, share) {
  await page.waitForFunction(
    ([rect, testText, share, W]) => {
      const img = document.querySelector("#pages .page img");
      if (!img || !img.complete || !img.naturalWidth) return false;
      const s = img.naturalWidth / W;
      const [x, y, w, h] = [rect[0] * s, rect[1] * s, (rect[2] - rect[0]) * s, (rect[3] - rect[1]) * s].map(Math.round);
      const canvas = document.createElement("canvas");
      canvas.width = w;
      canvas.height = h;
      const g = canvas.getContext("2d");
      g.drawImage(img, x, y, w, h, 0, 0, w, h);
      const data = g.getImageData(0, 0, w, h).data;
      const ok = new Function("r", "g", "b", `return ${testText}`);
      let hits = 0;
      for (let k = 0; k < data.length; k += 4) if (ok(data[k], data[k + 1], data[k + 2])) hits++;
      return hits >= share * w * h;
    },
    [rect, testText, share, W],
  );
}

function near(actual, expected, slack = 2.5) {
  assert.equal(actual.length, expected.length);
  actual.forEach((v, k) => assert.ok(Math.abs(v - expected[k]) <= slack, `${JSON.stringify(actual)} is not near ${JSON.stringify(expected)}`));
}

async function box() {
  return (await layout()).annots.find((a) => a.kind === "box");
}

useSession(async (s) => {
  ({ server, page, problems } = s);
  file = writeFormPdf(path.join(server.files, "Form.pdf"), {
    w: W,
    h: H,
    text: "Keep this secret word safe",
    y: 220,
    field: { name: "fullname", label: "Full name", rect: [40, 60, 300, 84] },
  });
  await page.evaluate((f) => window.onFilesOpened([f]), file);
  await drawnSize(page, 0);
});

test("a box dragged with the Box tool is drawn on the page picture", async () => {
  await page.click('#edit-tools button[aria-label="Box"]');
  assert.equal(await page.getAttribute('#edit-tools button[aria-label="Box"]', "aria-pressed"), "true");
  await page.fill("#tool-colour", "#d1242f");
  await drag([60, 110], [200, 190], {
    hold: async () => {
      assert.equal(await page.locator("#pages .live-shapes rect").count(), 1);
      await shot(page, "annotate-tools.png");
    },
  });
  await status("Box added.");
  assert.equal(await page.locator("#pages .live-shapes > *").count(), 0);
  near((await box()).rect, [60, 110, 200, 190]);
  // The left side of the box is red in the program's own picture of the page.
  await pictureShows([57, 130, 63, 170], "r > 150 && g < 120 && b < 120", 0.15);
});

test("a highlight dragged across a word is yellow behind it", async () => {
  const word = (await layout()).words.find((w) => w[4] === "secret");
  assert.ok(word);
  await page.click('#edit-tools button[aria-label="Highlight"]');
  const mid = (word[1] + word[3]) / 2;
  await drag([word[0] + 1, mid], [word[2] - 1, mid]);
  await status("Highlighted.");
  const mark = (await layout()).annots.find((a) => a.kind === "highlight");
  assert.ok(mark.rect[0] <= word[0] + 1 && mark.rect[2] >= word[2] - 1, JSON.stringify([mark.rect, word]));
  await pictureShows(word.slice(0, 4), "r > 200 && g > 160 && b < 140", 0.3);
});

test("Select moves the box by dragging, resizes it by a corner, and undo takes each back", async () => {
  await page.click('#edit-tools button[aria-label="Select"]');
  await drag([130, 150], [170, 170]);
  await status("Moved.");
  near((await box()).rect, [100, 130, 240, 210]);
  await page.keyboard.press("Control+z");
  await status("Undone.");
  near((await box()).rect, [60, 110, 200, 190]);

  await drag([130, 150], [130, 150]);
  // The selection may be drawn again once the click's answer lands, so the corner is read in the
  // page the moment it is on screen rather than found first and measured after.
  const handle = await (await page.waitForFunction(() => {
    const r = document.querySelector("#pages .sel-box .handle-se")?.getBoundingClientRect();
    return r && r.width > 0 ? { x: r.x, y: r.y, width: r.width, height: r.height } : null;
  })).jsonValue();
  const [hx, hy] = [handle.x + handle.width / 2, handle.y + handle.height / 2];
  const scale = (await page.locator("#pages .page").first().boundingBox()).width / W;
  await page.mouse.move(hx, hy);
  await page.mouse.down();
  await page.mouse.move(hx + 30 * scale, hy + 20 * scale, { steps: 6 });
  await page.mouse.up();
  await status("Updated.");
  near((await box()).rect, [60, 110, 230, 210]);
  // Picking up and putting down is one step.
  await page.keyboard.press("Control+z");
  await status("Undone.");
  near((await box()).rect, [60, 110, 200, 190]);
});

test("a form's text box is filled in place", async () => {
  const input = page.locator('#pages .field input[aria-label="Full name"]');
  await input.fill("Ada Lovelace");
  await input.press("Enter");
  await status("Filled in Full name.");
  const field = (await layout()).fields.find((f) => f.name === "Full name");
  assert.equal(field.value, "Ada Lovelace");
});

test("a redacted word is gone from the saved file", async () => {
  const word = (await layout()).words.find((w) => w[4] === "secret");
  await page.click('#edit-tools button[aria-label="Redact"]');
  const mid = (word[1] + word[3]) / 2;
  await drag([word[0] + 1, mid], [word[2] - 1, mid]);
  await status("Removed for good - the hidden text is gone from the file, not just covered.");
  assert.deepEqual((await layout()).words.map((w) => w[4]), ["Keep", "this", "word", "safe"]);
  await page.keyboard.press("Control+s");
  await status("Saved as Form_edited.pdf.");
  const text = execFileSync("pdftotext", [path.join(server.files, "Form_edited.pdf"), "-"], { encoding: "utf8" });
  assert.match(text, /Keep this/);
  assert.doesNotMatch(text, /secret/);
  assert.deepEqual(problems, []);
});

test("Ctrl+S straight after typing a new text box puts its words in the saved file", async () => {
  await page.click('#edit-tools button[aria-label="Text box"]');
  const [x, y] = await at([60, 260]);
  await page.mouse.click(x, y);
  await page.waitForSelector("#tool-pop-text");
  await page.keyboard.type("Signed in London");
  await page.keyboard.press("Control+s");
  await status("Saved as Form_edited.pdf.");
  assert.ok(await page.isHidden(".tool-pop"));
  assert.equal(await page.locator(".tab-doc .tab-dirty").count(), 0);
  const objects = execFileSync("qpdf", ["--qdf", "--object-streams=disable", path.join(server.files, "Form_edited.pdf"), "-"], { encoding: "latin1" });
  assert.match(objects, /\/Contents \(Signed in London\)/);
  assert.deepEqual(problems, []);
});
