// SPDX-License-Identifier: AGPL-3.0-or-later
// The Translate panel against a fake AI service: the Into box takes a language typed with a
// mistake, each page's translation grows beside the pages as it streams, Stop keeps what came,
// the panel opened again shows the translated pages at once, and the translation is saved.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { after, before, test } from "../timed.mjs";
import { closeAll, openBrowser, pageCall, shot, startServerIn, writeTextPdf } from "./harness.mjs";
import { chatAnswer, startFakeAi, useFake } from "../server/fake-ai.mjs";

let server;
let browser;
let page;
let problems;
let fake;
let home;

const CHAT = "/v1/chat/completions";
const AXE = createRequire(import.meta.url).resolve("axe-core/axe.min.js");
const FRENCH = ["Bonjour, voici la première page.", "La deuxième page arrive lentement, mot après mot, jusqu'à la fin.", "Troisième page."];
const pageOf = (request) => Number((/Translate page (\d+) of/.exec(JSON.stringify(request.body.messages.at(-1))) || [0, 0])[1]);
const words = (text) => text.split(" ").map((w, i) => (i ? " " : "") + w);

before(async () => {
  fake = await startFakeAi();
  home = fs.mkdtempSync(path.join(fs.realpathSync("/tmp"), "velmorant-page-translate-"));
  server = await startServerIn(home);
  ({ browser, page, problems } = await openBrowser(server.url));
  await useFake(api, fake.url, { consent: false });
});

const api = (name, args) => pageCall(page, name, args);

after(() => closeAll({ browser, server, fake, home }));

test("type a language with a mistake, watch pages translate, stop, come back and save", async () => {
  const file = writeTextPdf(path.join(server.files, "Letter.pdf"), [["Hello, this is the first page."], ["The second page comes slowly."], ["Third page."]]);
  await page.evaluate((f) => window.onFilesOpened([f]), file);
  await page.waitForSelector('.tab-doc .tab-name:text-is("Letter.pdf")');
  await page.click("#translate-open");
  await page.waitForSelector("#translate-panel:not([hidden])");
  await page.waitForFunction(() => document.querySelectorAll("#translate-languages option").length > 10);
  assert.match(await page.textContent("#translate-consent"), /sends the chosen pages to 127\.0\.0\.1/);

  await page.fill("#translate-into", "frnch");
  await page.waitForSelector('#translate-suggest .translate-take[data-language="French"]');
  assert.match(await page.textContent("#translate-suggest"), /Did you mean French\?/);
  assert.equal(await page.isDisabled("#translate-go"), true, "no language chosen yet");
  await page.click('#translate-suggest .translate-take[data-language="French"]');
  assert.equal(await page.inputValue("#translate-into"), "French");

  // Page 2 streams a word at a time; Stop while it grows.
  fake.on("POST", CHAT, (request) => {
    const n = pageOf(request);
    return chatAnswer(words(FRENCH[n - 1] ?? "Rien."), { gapMs: n === 1 ? 0 : 250 });
  });
  await page.click("#translate-go");
  await page.waitForFunction(() => document.querySelector('#translate-pages [data-page="0"] .translate-text')?.textContent === "Bonjour, voici la première page.");
  await page.waitForFunction(() => (document.querySelector('#translate-pages [data-page="1"] .translate-text')?.textContent || "").split(" ").length >= 2);
  const growing = await page.textContent('#translate-pages [data-page="1"] .translate-text');
  assert.ok(FRENCH[1].startsWith(growing) && growing !== FRENCH[1], growing);
  assert.match(await page.textContent("#translate-progress"), /^Translating page 2 \(1 of 3 done\)…$/);
  await shot(page, "translate-growing.png");
  await page.click("#translate-stop");
  await page.waitForSelector("#translate-go:not([hidden])");
  assert.match(await page.textContent("#translate-problem"), /^Stopped/);
  assert.equal(await page.textContent('#translate-pages [data-page="2"] .translate-text'), "Nothing translated for this page.");

  // Closed and opened again: the finished page is back at once, without a request.
  const asked = fake.to(CHAT).length;
  await page.click("#translate-open");
  await page.click("#translate-open");
  await page.waitForFunction(() => document.querySelectorAll("#translate-pages .translate-page").length === 1);
  assert.equal(await page.textContent('#translate-pages [data-page="0"] .translate-text'), "Bonjour, voici la première page.");
  assert.equal(fake.to(CHAT).length, asked);

  // Translate finishes the rest: only pages 2 and 3 go, page 1 is kept.
  fake.on("POST", CHAT, (request) => chatAnswer(words(FRENCH[pageOf(request) - 1])));
  await page.click("#translate-go");
  await page.waitForFunction(() => document.querySelectorAll("#translate-pages .translate-page").length === 3 && !document.querySelector("#translate-pages [aria-busy]") && !document.querySelector("#translate-go[hidden]"));
  assert.deepEqual(fake.to(CHAT).slice(asked).map(pageOf), [2, 3]);
  assert.equal(await page.textContent('#translate-pages [data-page="2"] .translate-text'), "Troisième page.");
  await shot(page, "translate-done.png");
  await page.addScriptTag({ path: AXE });
  const serious = await page.evaluate(async () => (await window.axe.run("#translate-panel", { resultTypes: ["violations"] })).violations
    .filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`));
  assert.deepEqual(serious, []);

  // Without a window the save asks for a path, then writes the text and the PDF there.
  await page.click("#translate-save-text");
  await page.waitForSelector("#translate-path:not([hidden])");
  const text = path.join(server.files, "Letter - French.txt");
  await page.fill("#translate-path", text);
  await page.click("#translate-save-text");
  await page.waitForFunction(() => /^Saved /.test(document.getElementById("translate-saved").textContent));
  const saved = fs.readFileSync(text, "utf8");
  assert.ok(saved.startsWith("\ufeffPage 1\n\nBonjour, voici la première page."), saved);
  assert.ok(saved.endsWith("Troisième page.\n"), saved);

  const pdf = path.join(server.files, "Letter - French.pdf");
  await page.fill("#translate-path", pdf);
  await page.click("#translate-save-pdf");
  await page.waitForFunction(() => document.getElementById("translate-saved").textContent === "Saved Letter - French.pdf.");
  const laid = execFileSync("pdftotext", [pdf, "-"]).toString().normalize("NFKC").replace(/\s+/g, " ");
  for (const line of [...FRENCH, "Page 1", "Letter - French · translated by AI", "3 of 3"]) assert.ok(laid.includes(line), `${line} in: ${laid}`);

  assert.equal(problems.length, 0, problems.join("\n"));
});

test("a language typed over the last one is the one used, and a running translation stays with its document", async () => {
  const notes = writeTextPdf(path.join(server.files, "Notes.pdf"), [["First note."], ["Second note."]]);
  const memo = writeTextPdf(path.join(server.files, "Memo.pdf"), [["A memo."]]);
  for (const file of [memo, notes]) {
    await page.evaluate((f) => window.onFilesOpened([f]), file);
    await page.waitForSelector(`.tab-doc.selected .tab-name:text-is("${path.basename(file)}")`);
  }
  await page.waitForSelector("#viewer:not([hidden])");
  if (await page.$eval("#translate-panel", (p) => p.hidden)) await page.click("#translate-open");
  await page.waitForSelector("#translate-panel:not([hidden])");
  const GERMAN = "Hallo, das ist eine Notiz.";
  fake.on("POST", CHAT, () => chatAnswer(words(GERMAN), { gapMs: 150 }));
  const asked = fake.to(CHAT).length;
  // French is still chosen from before: Enter straight after typing must not translate into it.
  await page.fill("#translate-into", "German");
  await page.press("#translate-into", "Enter");
  await page.waitForSelector("#translate-go:not([disabled])");
  await page.click("#translate-go");
  await page.waitForFunction(() => (document.querySelector('#translate-pages [data-page="0"] .translate-text')?.textContent || "").startsWith("Hallo"));
  const sent = fake.to(CHAT).slice(asked).map((r) => JSON.stringify(r.body));
  assert.ok(sent.length && sent.every((b) => b.includes("German") && !b.includes("French")), sent.join("\n"));

  await page.click('.tab-name:text-is("Memo.pdf")');
  await page.waitForFunction(() => !document.querySelector("#translate-pages").textContent.includes("Hallo"));
  assert.ok(await page.isHidden("#translate-stop"), "Stop belongs to the other document");
  await page.waitForSelector("#translate-go:not([disabled])", { timeout: 60_000 });
  assert.doesNotMatch(await page.textContent("#translate-pages"), /Hallo/);
  assert.ok(await page.isDisabled("#translate-save-text"), "nothing of Memo's is translated");

  await page.click('.tab-name:text-is("Notes.pdf")');
  await page.waitForFunction((t) => [0, 1].every((i) => document.querySelector(`#translate-pages [data-page="${i}"] .translate-text`)?.textContent === t), GERMAN);
  assert.equal(problems.length, 0, problems.join("\n"));
});

test("Translate pressed twice starts one job", async () => {
  const single = writeTextPdf(path.join(server.files, "Single.pdf"), [["Just one page."]]);
  await page.evaluate((f) => window.onFilesOpened([f]), single);
  await page.waitForSelector('.tab-doc.selected .tab-name:text-is("Single.pdf")');
  await page.waitForSelector("#translate-panel:not([hidden])");
  fake.on("POST", CHAT, () => chatAnswer(["Nur eine Seite."]));
  await page.waitForSelector("#translate-go:not([disabled])");
  const asked = fake.to(CHAT).length;
  await page.dblclick("#translate-go");
  await page.waitForFunction(() => document.querySelector('#translate-pages [data-page="0"] .translate-text')?.textContent === "Nur eine Seite.");
  await page.waitForSelector("#translate-go:not([hidden]):not([disabled])");
  assert.equal(fake.to(CHAT).length - asked, 1);
});
