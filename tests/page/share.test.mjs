// SPDX-License-Identifier: AGPL-3.0-or-later
// The Share menu (printing one sheet per page, the check before e-mailing with its marks) and
// My details saved in a real keyring, in Chromium against the developer server.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { startKeyring } from "../server/harness.mjs";
import { drawnSize, openBrowser, shot, startServerIn, writeTextPdf } from "./harness.mjs";

let home;
let bus;
let server;
let browser;
let page;
let problems;

before(async () => {
  home = fs.mkdtempSync(path.join(os.tmpdir(), "velmorant-share-"));
  bus = await startKeyring(home);
  server = await startServerIn(home, { DBUS_SESSION_BUS_ADDRESS: bus.env.DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR: bus.env.XDG_RUNTIME_DIR });
  ({ browser, page, problems } = await openBrowser(server.url));
});

after(async () => {
  await browser?.close();
  await server?.kill("SIGTERM");
  bus?.stop();
  fs.rmSync(home, { recursive: true, force: true });
});

test("my details are saved in the keyring and come back", async () => {
  await page.click("#md-open");
  await page.waitForSelector("#md-dialog[open] #md-first_name");
  assert.equal(await page.locator("#md-fields input[data-key]").count(), 18);
  assert.equal(await page.getAttribute("#md-date_of_birth", "type"), "password", "hidden until shown");
  await page.fill("#md-first_name", "Sam");
  await page.fill("#md-email", "sam.example.com");
  await page.click("#md-save");
  await page.waitForFunction(() => document.querySelector("#md-message").textContent === "That email address doesn't look right.");
  await page.fill("#md-email", "sam@example.com");
  await page.click('#md-date_of_birth ~ .md-show');
  assert.equal(await page.getAttribute("#md-date_of_birth", "type"), "date");
  await page.fill("#md-date_of_birth", "1990-03-07");
  await page.click("#md-save");
  await page.waitForFunction(() => document.querySelector("#md-message").textContent === "Your details are saved in your keyring.");
  await shot(page, "my-details.png");
  await page.click("#md-close");
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.ready === "1");
  await page.click("#md-open");
  await page.waitForFunction(() => document.querySelector("#md-first_name")?.value === "Sam");
  await page.click('#md-date_of_birth ~ .md-show');
  assert.equal(await page.inputValue("#md-date_of_birth"), "1990-03-07");
  page.once("dialog", (d) => d.accept());
  await page.click("#md-delete");
  await page.waitForFunction(() => document.querySelector("#md-message").textContent === "Your saved details were deleted from this PC.");
  assert.equal(await page.inputValue("#md-first_name"), "");
  await page.click("#md-close");
});

test("the check lists the card number and marks it; print makes one sheet per page", async () => {
  const file = writeTextPdf(path.join(server.files, "Bank.pdf"), [
    ["Statement", "Card 4111 1111 1111 1111 paid", "Old card 4111 1111 1111 1112"],
    ["Page two"],
    ["Page three"],
  ]);
  await page.evaluate((f) => window.onFilesOpened([f]), file);
  await drawnSize(page, 0);
  await page.click("#share-button");
  await page.click('[data-share="email"]');
  await page.waitForSelector("#email-items li");
  assert.equal(await page.locator("#email-items li").count(), 1);
  assert.match(await page.textContent("#email-items"), /Card number\s*4111 1111 1111 1111/);
  assert.equal(await page.locator(".share-mark").count(), 1, "outlined on the page");
  await shot(page, "share-check.png");
  await page.click("#email-cancel");
  await page.waitForFunction(() => document.querySelectorAll(".share-mark").length === 0);

  await page.evaluate(() => {
    window.printed = 0;
    window.print = () => (window.printed += 1);
  });
  await page.keyboard.press("Control+p");
  await page.waitForFunction(() => window.printed === 1);
  assert.equal(await page.locator("#print-sheets .print-sheet img").count(), 3);
  const pdf = await page.pdf({ preferCSSPageSize: true });
  const out = path.join(server.files, "printed.pdf");
  fs.writeFileSync(out, pdf);
  const info = execFileSync("pdfinfo", [out], { encoding: "utf8" });
  assert.match(info, /Pages:\s+3\n/);
  assert.deepEqual(problems, []);
});

test("Save the copy pressed twice saves one copy with the password", async () => {
  const file = writeTextPdf(path.join(server.files, "Lease.pdf"), [["The lease"]]);
  await page.evaluate((f) => window.onFilesOpened([f]), file);
  await page.waitForSelector('.tab-doc.selected .tab-name:text-is("Lease.pdf")');
  await page.click("#share-button");
  await page.click('[data-share="protect"]');
  await page.fill("#protect-one", "tenant-2026");
  await page.fill("#protect-two", "tenant-2026");
  // Every copy the page asks for is made before its answer: once each call sent is answered,
  // a second copy would be on the disk.
  const calls = [];
  const sent = (r) => {
    if (r.url().endsWith("/api/tab_call") && JSON.parse(r.postData() ?? "[]")[1] === "protect_copy") calls.push(r.response());
  };
  page.on("request", sent);
  await page.dblclick('#protect-form button[type="submit"]');
  await page.waitForSelector("#protect-dialog:not([open])", { state: "attached" });
  await page.waitForFunction(() => /Lease_protected\.pdf/.test(document.querySelector("#status").textContent));
  await Promise.all(calls);
  page.off("request", sent);
  const copies = () => fs.readdirSync(server.files).filter((n) => n.startsWith("Lease_protected"));
  assert.deepEqual(copies(), ["Lease_protected.pdf"]);
  assert.match(execFileSync("qpdf", ["--show-encryption", "--password=tenant-2026", path.join(server.files, "Lease_protected.pdf")], { encoding: "utf8" }), /R = 6/);
});
