// SPDX-License-Identifier: AGPL-3.0-or-later
// A Word file opens through its PDF copy: the progress line, its pages, the details row, and Save
// writing a PDF beside it; a words-only copy says so above the pages.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "../timed.mjs";
import { axeInBothLooks, openFile, shot, shotsInBothLooks, useSession } from "./harness.mjs";

let server;
let page;
let problems;

useSession((s) => ({ server, page, problems } = s));

async function status(text) {
  await page.waitForFunction((t) => document.querySelector("#status").textContent === t, text);
}

// A .docx that LibreOffice writes from a text file, with a profile of its own.
function wordFile(dir, stem, text) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "velmorant-lo-"));
  try {
    fs.writeFileSync(path.join(work, `${stem}.txt`), text);
    execFileSync("/usr/bin/soffice", [`-env:UserInstallation=file://${work}/profile`, "--headless", "--convert-to",
      "docx:MS Word 2007 XML", "--outdir", dir, path.join(work, `${stem}.txt`)], { stdio: "ignore", timeout: 120000 });
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
  return path.join(dir, `${stem}.docx`);
}

test("a Word file opens as its PDF copy and saves as a PDF beside it", async () => {
  const file = wordFile(server.files, "minutes", "Minutes of the meeting\nEveryone agreed.\n");
  const seen = [];
  await page.exposeFunction("noteStatus", (t) => seen.push(t));
  await page.evaluate(() => {
    const s = document.querySelector("#status");
    new MutationObserver(() => window.noteStatus(s.textContent)).observe(s, { childList: true, characterData: true, subtree: true });
  });
  await openFile(page, file);
  await status("minutes.docx is open - 1 page.");
  assert.ok(seen.includes("Opening minutes.docx…"), JSON.stringify(seen));
  assert.equal(await page.textContent("#page-count"), "of 1");
  assert.ok(await page.isHidden("#copy-note"));

  await page.click("#reading-details");
  await page.waitForSelector("#details-dialog[open]");
  assert.match(await page.textContent("#details-dialog"), /A PDF copy of minutes\.docx/);
  await page.click("#details-close");

  // Saved under a name the person didn't choose: the status line says where, with its folder.
  await page.click('button[data-act="save"]');
  await status("Saved as minutes_edited.pdf in the folder of minutes.docx. Show in folder");
  const show = page.getByRole("button", { name: "Show in folder: minutes_edited.pdf" });
  assert.equal(await show.textContent(), "Show in folder");
  assert.deepEqual(await axeInBothLooks(page, "a document saved from a Word file"), []);
  await shotsInBothLooks(page, "page-saved-from-word");
  const words = execFileSync("/usr/bin/pdftotext", [path.join(server.files, "minutes_edited.pdf"), "-"]).toString();
  assert.match(words, /Everyone agreed/);
  assert.deepEqual(problems, []);
});

test("a words-only copy says that only the words are shown", async () => {
  const file = path.join(server.files, "notes.md");
  fs.writeFileSync(file, "Only words\n");
  // A text file is never words-only; the record is made to look like a Word file's words-only copy.
  await page.route("**/api/open_file", async (route) => {
    const response = await route.fetch();
    const record = await response.json();
    record.converted = { from: "report.docx", kind: "Word document", via: "text", text_only: true };
    await route.fulfill({ response, json: record });
  });
  await openFile(page, file);
  await page.waitForSelector("#copy-note:not([hidden])");
  assert.match(await page.textContent("#copy-note"), /Only the words of report\.docx are shown here/);
  await shot(page, "page-words-only.png");
  await page.click("#tab-home");
  assert.ok(await page.isHidden("#copy-note"));
  await page.unroute("**/api/open_file");
});
