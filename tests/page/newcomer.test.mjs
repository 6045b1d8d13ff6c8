// SPDX-License-Identifier: AGPL-3.0-or-later
// The page as a first-time user meets it on a laptop's screen: the panels beside the pages open
// one at a time with the toolbars in one row and on screen, one-off tools hand back to Select
// (and every document opens with Select), Escape closes the panels, typing is never thrown away
// unasked, a Word file shows its tab at once with a way to stop, and the home tab takes the focus.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "../timed.mjs";
import { startKeyring } from "../server/harness.mjs";
import { closeAll, drawnSize, openBrowser, openFile, shot, startServerIn, writeFormPdf, writeTextPdf } from "./harness.mjs";

let server;
let browser;
let page;
let problems;
let keyring;
let home;

const LAPTOP = { width: 1366, height: 768 };

async function status(text) {
  await page.waitForFunction((t) => document.querySelector("#status").textContent === t, text);
}

async function theme(name) {
  await page.evaluate((t) => (document.documentElement.dataset.theme = t), name);
}

before(async () => {
  home = fs.mkdtempSync(path.join(fs.realpathSync("/tmp"), "velmorant-page-newcomer-"));
  keyring = await startKeyring(home);
  // A LibreOffice that never finishes, found before the real one.
  const bin = path.join(home, "slow-bin");
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, "soffice"), "#!/bin/sh\nexec sleep 60\n", { mode: 0o755 });
  server = await startServerIn(home, { ...keyring.env, PATH: `${bin}:${process.env.PATH}` });
  ({ browser, page, problems } = await openBrowser(server.url));
});

after(() => closeAll({ browser, server, keyring, home }));

// Every button of the two toolbars: inside the window, and each bar in one row.
function bars() {
  return page.evaluate(() => {
    const out = { outside: [], rows: {}, wide: document.documentElement.scrollWidth > window.innerWidth };
    for (const bar of ["#toolbar", "#edit-tools"]) {
      const tops = new Set();
      for (const b of document.querySelectorAll(`${bar} button`)) {
        if (!b.offsetParent) continue;
        const r = b.getBoundingClientRect();
        if (r.left < 0 || r.right > window.innerWidth || r.bottom > window.innerHeight) out.outside.push(b.getAttribute("aria-label") || b.textContent.trim());
        tops.add(Math.round(r.top + r.height / 2));
      }
      out.rows[bar] = Math.max(...tops) - Math.min(...tops) < 8 ? 1 : 2;
    }
    return out;
  });
}

function open() {
  return page.evaluate(() => ({
    panels: [...document.querySelectorAll(".viewer-body > .side")].filter((s) => !s.hidden).map((s) => s.id)
      .concat(document.querySelector("#fill-panel")?.open ? ["fill-panel"] : []),
    zoom: document.querySelector("#zoom-level").textContent,
    page: document.querySelector("#page-input").value,
  }));
}

const PANELS = [
  ["#reading-panel", "side"],
  ["#ask-open", "ask-panel"],
  ["#translate-open", "translate-panel"],
  ["#pii-open", "pii-panel"],
  ["#fill-button", "fill-panel"],
];

test("at 1366 x 768 the panels beside the pages take turns, the toolbars stay in one row on screen and the page keeps its zoom", async () => {
  await page.setViewportSize(LAPTOP);
  const pages = Array.from({ length: 6 }, (_, k) => [`Chapter ${k + 1}`, "Some words on this page"]);
  const file = writeTextPdf(path.join(server.files, "Council letter.pdf"), pages,
    pages.map((_, k) => ({ title: `Chapter ${k + 1}`, page: k })));
  await openFile(page, file);
  await drawnSize(page, 0);
  assert.deepEqual(await bars(), { outside: [], rows: { "#toolbar": 1, "#edit-tools": 1 }, wide: false });
  // A zoom of one's own and a later page, as a reader leaves them.
  await page.click('#toolbar button[data-act="zoom-out"]');
  await page.fill("#page-input", "3");
  await page.press("#page-input", "Enter");
  await page.waitForFunction(() => document.querySelector("#page-input").value === "3");
  const before = await open();
  for (const [button, id] of PANELS) {
    await page.click(button);
    await page.waitForFunction((i) => document.getElementById(i)?.hidden === false || document.getElementById(i)?.open, id);
    const now = await open();
    assert.deepEqual(now.panels, [id], `only ${id} is open`);
    assert.equal(now.zoom, before.zoom, `the zoom with ${id}`);
    assert.equal(now.page, "3", `the page on screen with ${id}`);
    assert.deepEqual(await bars(), { outside: [], rows: { "#toolbar": 1, "#edit-tools": 1 }, wide: false }, id);
  }
  for (const look of ["light", "dark"]) {
    await theme(look);
    if (await page.isHidden("#translate-panel")) await page.click("#translate-open");
    await shot(page, `newcomer-panel-1366-${look}.png`);
    await page.setViewportSize({ width: 1920, height: 1080 });
    assert.deepEqual((await bars()).outside, []);
    await shot(page, `newcomer-panel-1920-${look}.png`);
    await page.setViewportSize(LAPTOP);
  }
  await theme("light");
  await page.click("#translate-open");
  assert.deepEqual((await open()).panels, []);
  assert.deepEqual(problems, []);
});

test("Escape closes the panel beside the pages, from inside it or from the pages", async () => {
  for (const [button, id] of PANELS.slice(0, 4)) {
    await page.click(button);
    await page.waitForFunction((i) => !document.getElementById(i).hidden, id);
    // The focus starts inside the panel (its first box) or stays on its button.
    await page.keyboard.press("Escape");
    await page.waitForFunction((i) => document.getElementById(i).hidden, id);
  }
  await page.click("#pii-open");
  await page.focus("#pages");
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => document.getElementById("pii-panel").hidden);
  // An on tool takes the first Escape; the panel the next.
  await page.click("#ask-open");
  await page.click('#edit-tools button[aria-label="Highlight"]');
  await page.focus("#pages");
  await page.keyboard.press("Escape");
  assert.equal(await page.getAttribute('#edit-tools button[aria-label="Select"]', "aria-pressed"), "true");
  assert.equal(await page.isVisible("#ask-panel"), true);
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => document.getElementById("ask-panel").hidden);
});

test("a note hands back to Select, and a document opened later starts with Select and its form boxes", async () => {
  const box = await page.locator("#pages .page").nth(2).boundingBox();
  await page.click('#edit-tools button[aria-label="Note"]');
  await page.mouse.click(box.x + 60, box.y + 200);
  await page.fill("#tool-pop-text", "Ask about this");
  await page.click('.tool-pop button:text("Add note")');
  await status("Note added.");
  assert.equal(await page.getAttribute('#edit-tools button[aria-label="Select"]', "aria-pressed"), "true");

  // A drawing tool stays on until Escape, and is still on when the next document opens.
  await page.click('#edit-tools button[aria-label="Box"]');
  const form = writeFormPdf(path.join(server.files, "Form.pdf"), {
    w: 400, h: 300, text: "Your name", y: 250, field: { name: "name", label: "Your name", rect: [40, 180, 300, 210] },
  });
  await openFile(page, form);
  await drawnSize(page, 0);
  assert.equal(await page.getAttribute('#edit-tools button[aria-label="Select"]', "aria-pressed"), "true");
  await page.waitForSelector("#pages .page .field input");
  await page.click("#pages .page .field input");
  await page.keyboard.type("Sam");
  assert.equal(await page.inputValue("#pages .page .field input"), "Sam");
  assert.ok(await page.isHidden(".tool-pop:not([hidden])"), "no note box opened");
});

test("My details asks before Escape or Close throws away what was typed", async () => {
  await page.click("#tab-home");
  await page.click("#md-open");
  await page.waitForSelector("#md-dialog[open]");
  // Nothing typed: Escape closes at once.
  await page.keyboard.press("Escape");
  await page.waitForSelector("#md-dialog:not([open])", { state: "attached" });
  await page.click("#md-open");
  await page.waitForSelector("#md-dialog[open]");
  const first = page.locator("#md-fields input").first();
  await first.fill("Sam Lee");
  await page.keyboard.press("Escape");
  await page.waitForSelector("#discard-dialog[open]");
  for (const look of ["light", "dark"]) {
    await theme(look);
    await shot(page, `newcomer-discard-${look}.png`);
  }
  await theme("light");
  await page.click("#discard-keep");
  assert.ok(await page.isVisible("#md-dialog[open]"));
  assert.equal(await first.inputValue(), "Sam Lee");
  await page.click("#md-close");
  await page.waitForSelector("#discard-dialog[open]");
  await page.click("#discard-yes");
  await page.waitForSelector("#md-dialog:not([open])", { state: "attached" });
  // Saved, nothing is lost: Close needs no question.
  await page.click("#md-open");
  await first.fill("Sam Lee");
  await page.click("#md-save");
  await page.waitForSelector("#md-message.ok:not([hidden])");
  await page.click("#md-close");
  await page.waitForSelector("#md-dialog:not([open])", { state: "attached" });
  assert.ok(await page.isHidden("#discard-dialog[open]"));
});

test("a Word file shows its tab at once with how long the copy has taken, and Stop gives up", async () => {
  const file = path.join(server.files, "letter.docx");
  fs.writeFileSync(file, "PK not really a Word file");
  const tabs = await page.locator(".tab-doc").count();
  await page.evaluate((f) => void window.onFilesOpened([f]), file);
  await page.waitForSelector("#opening");
  assert.equal(await page.textContent("#tab-opening"), "letter.docx");
  assert.equal(await page.getAttribute("#tab-opening", "aria-selected"), "true");
  assert.match(await page.textContent("#opening-line"), /A PDF copy of letter\.docx is being made so that it can be shown here\./);
  await page.waitForFunction(() => /It has taken [1-9]\d* seconds? so far\./.test(document.querySelector("#opening-time").textContent));
  for (const look of ["light", "dark"]) {
    await theme(look);
    await shot(page, `newcomer-opening-1366-${look}.png`);
  }
  await theme("light");
  await page.click("#opening-stop");
  await status("letter.docx wasn't opened.");
  assert.equal(await page.$("#opening"), null);
  assert.equal(await page.$("#tab-opening"), null);
  assert.equal(await page.locator(".tab-doc").count(), tabs);
  assert.ok(await page.isVisible("#home"));
});

test("the home tab is reached with Tab while a document is on screen", async () => {
  await page.click(".tab-doc .tab-name");
  await page.waitForSelector("#viewer:not([hidden])");
  await page.focus(".tab-doc .tab-name");
  await page.keyboard.press("Shift+Tab");
  assert.equal(await page.evaluate(() => document.activeElement.id), "tab-home");
  await page.keyboard.press("Enter");
  await page.waitForSelector("#home:not([hidden])");
  assert.deepEqual(problems, []);
});
