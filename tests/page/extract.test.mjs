// SPDX-License-Identifier: AGPL-3.0-or-later
// Pulling out data: the tables of a real document read on this computer, shown with their
// pages, and a click on a page number going there; a statement pulled out by the fake AI, its
// checks following an edited balance, and saved as a CSV file.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "../timed.mjs";
import { openFile, pageCall, shot, useSession, writeTextPdf } from "./harness.mjs";
import { chatAnswer, startFakeAi, useFake } from "../server/fake-ai.mjs";

const BOOKTABS = "/usr/share/doc/texlive-doc/latex/booktabs/booktabs.pdf";

let server;
let page;
let problems;

useSession((s) => ({ server, page, problems } = s));

test("tables as they are: found here, shown with their pages", { skip: !fs.existsSync(BOOKTABS) }, async () => {
  const file = path.join(server.files, "booktabs.pdf");
  fs.copyFileSync(BOOKTABS, file);
  await openFile(page, file);
  await page.click("#extract-open");
  await page.click("#extract-tables");
  await page.waitForSelector("#extract-results .extract-result");
  assert.equal(await page.textContent("#extract-status"), "3 tables found - read on this PC, nothing sent.");
  assert.equal(await page.locator(".extract-result").count(), 3);
  const heads = await page.locator('.extract-result[data-result="1"] thead th').allTextContents();
  assert.deepEqual(heads, ["Animal", "Description", "Price ($)", "Page"]);
  const first = await page.locator('.extract-result[data-result="1"] tbody tr').first().locator("td").allTextContents();
  assert.deepEqual(first, ["Gnat", "per gram", "13.65", "2"]);
  await shot(page, "extract-tables.png");
  await page.locator('.extract-result[data-result="0"] .extract-page').first().click();
  await page.waitForSelector("#extract-dialog:not([open])", { state: "hidden" });
  await page.waitForFunction(() => document.querySelector("#page-input").value === "2");
  assert.deepEqual(problems, []);
});

test("a table saved as CSV from the table screen", { skip: !fs.existsSync(BOOKTABS) }, async () => {
  await page.click("#extract-open");
  await page.click("#extract-tables");
  await page.waitForSelector("#extract-results .extract-result");
  await page.click("#extract-save-csv");
  await page.waitForSelector("#extract-path:not([hidden])");
  const out = path.join(server.files, "tables.csv");
  await page.fill("#extract-path", out);
  await page.click("#extract-save-csv");
  await page.waitForFunction(() => document.querySelector("#extract-status").textContent.startsWith("Saved"));
  assert.equal(await page.textContent("#extract-status"), "Saved tables.csv.");
  const bytes = fs.readFileSync(out, "utf8");
  assert.ok(bytes.startsWith("\ufeffColumn 1,Column 2,Column 3,Page\r\ngnats,gram,$13.65,2\r\n"), bytes);
  assert.deepEqual(problems, []);
});

const api = (name, args) => pageCall(page, name, args);

test("a statement pulled out with the AI: rows and checks, an edited balance, saved as CSV", async () => {
  const fake = await startFakeAi();
  try {
    await useFake(api, fake.url, { consent: false });
    const statement = {
      fields: { bank: "Hill Bank", opening_balance: { value: "100.00", page: 1 }, closing_balance: { value: "140.00", page: 1 } },
      rows: [
        { date: "1 May", description: "Shop", money_out: "10.00", balance: "90.00", page: 1 },
        { date: "2 May", description: "Pay", money_in: "50.00", balance: "140.00", page: 1 },
      ],
      doubts: [],
    };
    fake.on("POST", "/v1/chat/completions", () => chatAnswer([JSON.stringify(statement)], { gapMs: 0 }));
    const file = writeTextPdf(path.join(server.files, "Statement.pdf"), [[
      "Hill Bank statement", "Opening balance 100.00", "1 May Shop 10.00 90.00", "2 May Pay 50.00 140.00", "Closing balance 140.00",
    ]]);
    if (await page.locator("#extract-dialog[open]").count()) await page.click("#extract-close");
    await openFile(page, file);
    await page.click("#extract-open");
    await page.waitForSelector("#extract-choose-bank_statement:not([disabled])");
    assert.match(await page.textContent("#extract-choose-bank_statement .extract-estimate"), /^1 page in 1 request$/);
    assert.match(await page.textContent("#extract-consent"), /^Starting sends this document's pages to 127\.0\.0\.1/);
    await shot(page, "extract-choices.png");
    await page.click("#extract-choose-bank_statement");
    await page.waitForSelector("#extract-results .extract-result");
    assert.equal(await page.locator(".extract-rows tbody tr").count(), 2);
    assert.equal(await page.locator(".extract-check.bad").count(), 0);
    assert.ok(await page.locator(".extract-check.ok").count() >= 1);
    await shot(page, "extract-statement.png");

    // The second row's balance, made wrong: its check turns bad and the row is picked out.
    const balance = page.locator('tr[data-row="1"] td.extract-cell').nth(4);
    await balance.click();
    await page.keyboard.press("End");
    await page.keyboard.press("Backspace");
    await page.keyboard.type("1");
    await page.waitForSelector(".extract-check.bad");
    await page.waitForSelector('tr[data-row="1"].flag.bad');

    await page.click("#extract-save-csv");
    await page.waitForSelector("#extract-path:not([hidden])");
    const out = path.join(server.files, "statement.csv");
    await page.fill("#extract-path", out);
    // Enter in the path saves, as its button would.
    await page.press("#extract-path", "Enter");
    await page.waitForFunction(() => document.querySelector("#extract-status").textContent.startsWith("Saved"));
    assert.equal(await page.textContent("#extract-save-json"), "Save for another program (JSON)");
    const bytes = fs.readFileSync(out, "utf8");
    assert.ok(bytes.startsWith("\ufeffDate,Description,Money in,Money out,Balance,Page\r\n1 May,Shop,,10.00,90.00,1\r\n2 May,Pay,50.00,,140.01,1\r\n"), bytes);
    assert.deepEqual(problems, []);
  } finally {
    await api("ai_settings_set", [{ enabled: false }]);
    await fake.close();
  }
});

test("a choice pressed twice starts one job", async () => {
  const fake = await startFakeAi();
  try {
    await useFake(api, fake.url);
    const answer = { fields: {}, rows: [{ date: "1 May", description: "Shop", money_out: "10.00", balance: "90.00", page: 1 }], doubts: [] };
    fake.on("POST", "/v1/chat/completions", () => chatAnswer([JSON.stringify(answer)]));
    const file = writeTextPdf(path.join(server.files, "Twice.pdf"), [["Hill Bank statement", "1 May Shop 10.00 90.00"]]);
    if (await page.locator("#extract-dialog[open]").count()) await page.click("#extract-close");
    await page.evaluate((f) => window.onFilesOpened([f]), file);
    await page.waitForSelector('.tab-doc.selected .tab-name:text-is("Twice.pdf")');
    await page.click("#extract-open");
    await page.waitForSelector("#extract-choose-bank_statement:not([disabled])");
    // Both presses are handled before the first job's answer is shown: the jobs the page asked
    // for by then are all it asks for.
    const starts = [];
    const count = (req) => {
      if (req.url().includes("/api/") && (req.postData() || "").includes('"extract_start"')) starts.push(req);
    };
    page.on("request", count);
    await page.dblclick("#extract-choose-bank_statement");
    await page.waitForSelector("#extract-results .extract-result");
    page.off("request", count);
    assert.equal(starts.length, 1);
    assert.equal(fake.to("/v1/chat/completions").length, 1);
    assert.deepEqual(problems, []);
  } finally {
    await api("ai_settings_set", [{ enabled: false }]);
    await fake.close();
  }
});
