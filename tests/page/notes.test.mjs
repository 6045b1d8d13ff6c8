// SPDX-License-Identifier: AGPL-3.0-or-later
// Pictures, notes and comments with the mouse: a picture viewed, saved, replaced and undone; a
// highlight noted, read on hover and recoloured; notes exported; the comments list visited and
// emptied; pages inserted from a PDF and a picture, undone; a page saved as a picture.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "../timed.mjs";
import { drawnSize, shot, shotsInBothLooks, useSession, writePdf } from "./harness.mjs";

const W = 420;
const H = 300;

let server;
let page;
let problems;
let answers = [];

async function status(text) {
  await page.waitForFunction((t) => document.querySelector("#status").textContent === t, text);
}

async function statusMatching(re) {
  await page.waitForFunction((s) => new RegExp(s).test(document.querySelector("#status").textContent), re.source);
  return page.textContent("#status");
}

async function layout(i = 0) {
  const tab = await page.evaluate(() => window.Tabs.active());
  const answer = await fetch(new URL("/api/tab_call", server.url), {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify([tab, "page_layout", [i]]),
  });
  return answer.json();
}

async function at([x, y]) {
  const box = await page.locator("#pages .page").first().boundingBox();
  return [box.x + (x / W) * box.width, box.y + (y / H) * box.height];
}

async function drag(from, to) {
  const [x0, y0] = await at(from);
  const [x1, y1] = await at(to);
  await page.mouse.move(x0, y0);
  await page.mouse.down();
  await page.mouse.move(x1, y1, { steps: 6 });
  await page.mouse.up();
}

// A page with a line of text and a 40 x 30 picture, green on the left and blue on the right.
function writeLease(file) {
  const hex = Array.from({ length: 40 * 30 }, (_, p) => ((p % 40) < 20 ? "00C000" : "0000FF")).join("") + ">";
  const text = "BT /F1 20 Tf 30 250 Td (Rent is due monthly) Tj ET\nq 160 0 0 120 200 40 cm /Im1 Do Q\n";
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${W} ${H}] /Resources << /Font << /F1 4 0 R >> /XObject << /Im1 5 0 R >> >> /Contents 6 0 R >>`,
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    `<< /Type /XObject /Subtype /Image /Width 40 /Height 30 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /ASCIIHexDecode /Length ${hex.length} >>\nstream\n${hex}\nendstream`,
    `<< /Length ${text.length} >>\nstream\n${text}endstream`,
  ];
  let out = "%PDF-1.4\n";
  const offsets = [];
  objects.forEach((o, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${o}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n` + offsets.map((o) => `${String(o).padStart(10, "0")} 00000 n \n`).join("");
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  fs.writeFileSync(file, out);
  return file;
}

function writePng(file, w, h, rgb) {
  const ppm = Buffer.concat([Buffer.from(`P6\n${w} ${h}\n255\n`), Buffer.alloc(w * h * 3, 0)]);
  for (let p = 0; p < w * h; p++) ppm.set(rgb, ppm.length - w * h * 3 + p * 3);
  fs.writeFileSync(file, execFileSync("pnmtopng", { input: ppm, stdio: ["pipe", "pipe", "ignore"] }));
  return file;
}

useSession(async (s) => {
  ({ server, page, problems } = s);
  // The developer page asks for paths with the browser's prompt: answered from the queue.
  page.on("dialog", (d) => d.accept(answers.shift() ?? ""));
  const file = writeLease(path.join(server.files, "Lease.pdf"));
  await page.evaluate((f) => window.onFilesOpened([f]), file);
  await drawnSize(page, 0);
});

// How the picture's tab shows: opacity and whether the pointer can reach it.
const tabLook = () => page.$eval("#pages .picture-open", (b) => {
  const style = getComputedStyle(b);
  return { seen: Number(style.opacity) > 0, reachable: style.pointerEvents !== "none" };
});

test("a picture's tab shows only while the pointer is over the picture or the keyboard is on it", async () => {
  await page.waitForSelector("#pages .picture-open", { state: "attached" });
  const picture = (await layout()).images[0].rect;
  const text = (await layout()).words[0];
  const hidden = { seen: false, reachable: false };
  const shown = { seen: true, reachable: true };
  const cases = [
    { where: "nowhere yet", act: async () => {}, want: hidden },
    { where: "over the picture", act: async () => page.mouse.move(...(await at([(picture[0] + picture[2]) / 2, (picture[1] + picture[3]) / 2]))), want: shown },
    { where: "over the words beside it", act: async () => page.mouse.move(...(await at([(text[0] + text[2]) / 2, (text[1] + text[3]) / 2]))), want: hidden },
    { where: "off the pages", act: () => page.mouse.move(2, 2), want: hidden },
    { where: "on it with the keyboard", act: () => page.evaluate(() => {
      document.querySelector("#pages .picture-open").focus({ focusVisible: true });
    }), want: { seen: true, reachable: true } },
  ];
  for (const c of cases) {
    await c.act();
    await page.waitForFunction(([want]) => {
      const style = getComputedStyle(document.querySelector("#pages .picture-open"));
      return (Number(style.opacity) > 0) === want.seen && (style.pointerEvents !== "none") === want.reachable;
    }, [c.want]);
    assert.deepEqual(await tabLook(), c.want, c.where);
    if (c.where === "over the picture") {
      await shotsInBothLooks(page, "picture-tab-on-hover", { ready: async () => {
        await page.waitForSelector("#pages .picture-open", { state: "attached" });
        await c.act();
        await page.waitForSelector("#pages .picture-open.near");
      } });
      await c.act();
    }
  }
  await page.evaluate(() => document.activeElement.blur());
});

test("a picture is viewed, saved, replaced and the replacement undone", async () => {
  await page.waitForSelector("#pages .picture-open", { state: "attached" });
  const picture = (await layout()).images[0].rect;
  await page.mouse.move(...(await at([(picture[0] + picture[2]) / 2, (picture[1] + picture[3]) / 2])));
  await page.click("#pages .picture-open");
  await page.waitForSelector("#picture-dialog img.picture-view");
  assert.match(await page.textContent("#picture-dialog .picture-about"), /^40 × 30 pixels, about 18 dpi on the page, PNG\./);
  await shot(page, "picture-viewer.png");
  answers.push(path.join(server.files, "logo.gif"));
  await page.click('#picture-dialog button:text("Save…")');
  await status("Picture saved as logo.png.");
  assert.ok(fs.existsSync(path.join(server.files, "logo.png")));

  answers.push(writePng(path.join(server.files, "red.png"), 40, 30, [220, 0, 0]));
  await page.click('#picture-dialog button:text("Replace…")');
  await status("Picture replaced.");
  const replaced = (await layout()).images[0].xref;
  await page.keyboard.press("Control+z");
  await status("Undone.");
  assert.notEqual((await layout()).images[0].xref, replaced);
});

test("a highlight gets a note read on hover, and a new colour", async () => {
  const word = (await layout()).words.find((w) => w[4] === "Rent");
  await page.click('#edit-tools button[aria-label="Highlight"]');
  const mid = (word[1] + word[3]) / 2;
  await drag([word[0] + 1, mid], [word[2] - 1, mid]);
  await status("Highlighted.");
  await page.click('#edit-tools button[aria-label="Select"]');
  await drag([(word[0] + word[2]) / 2, mid], [(word[0] + word[2]) / 2, mid]);
  await page.waitForSelector(".tool-pop .mark-note-input");
  await page.fill(".tool-pop .mark-note-input", "Ask about the deposit");
  await page.click('.tool-pop button:text("Save note")');
  await status("Note added. Point at the highlight to read it.");
  await shot(page, "note-on-highlight.png");
  const [x, y] = await at([(word[0] + word[2]) / 2, mid]);
  await page.mouse.move(x + 1, y);
  await page.waitForFunction(() => document.querySelector("#pages .page").title === "Ask about the deposit");

  await drag([(word[0] + word[2]) / 2, mid], [(word[0] + word[2]) / 2, mid]);
  await page.waitForSelector('.tool-pop .swatch[aria-label="Green"]');
  await page.click('.tool-pop .swatch[aria-label="Green"]');
  await status("Colour changed.");
  const mark = (await layout()).annots.find((a) => a.kind === "highlight");
  assert.equal(mark.color, "#86efac");
  assert.equal(mark.note, "Ask about the deposit");
});

test("notes are exported and the comments list visits and deletes", async () => {
  await page.click("#reading-panel");
  await page.click('.side-tab:text("Notes")');
  await page.fill("#notes-input", "Keys in the drawer");
  await page.click('.notes-export button:text("Export notes")');
  await status("Exported 1 highlight as Lease - notes.md.");
  const md = fs.readFileSync(path.join(server.files, "Lease - notes.md"), "utf8");
  assert.match(md, /## My notes\n\nKeys in the drawer\n/);
  assert.match(md, /- Highlight \(green\): “Rent”\n  - Note: Ask about the deposit\n/);

  await page.click('.side-tab:text("Comments")');
  await page.waitForSelector(".comment-go");
  assert.match(await page.textContent(".comment-go"), /Highlight.*Rent.*Ask about the deposit/);
  await shot(page, "comments-list.png");
  await page.click(".comment-go");
  await page.click(".comment-delete");
  await status("Highlight deleted.");
  await page.waitForFunction(() => document.querySelector("#side-body .side-empty")?.textContent.startsWith("No comments"));
});

test("pages come in from a PDF and a picture, and a page goes out as a picture", async () => {
  const three = writePdf(path.join(server.files, "three.pdf"), [
    { w: 300, h: 420, label: "A" }, { w: 300, h: 420, label: "B" }, { w: 300, h: 420, label: "C" },
  ]);
  const photo = writePng(path.join(server.files, "photo.png"), 60, 40, [0, 120, 200]);
  answers.push(`${three};${photo}`);
  await page.click('#toolbar button[data-act="insert-files"]');
  await status("Added 4 pages from 2 files after page 1.");
  await page.waitForFunction(() => document.querySelectorAll(".thumb").length === 5);
  assert.equal(await page.textContent("#page-count"), "of 5");
  await shot(page, "pages-inserted.png");
  await page.keyboard.press("Control+z");
  await status("Undone.");
  await page.waitForFunction(() => document.querySelectorAll(".thumb").length === 1);

  await page.locator(".thumb").nth(0).click({ button: "right" });
  await page.click('#page-menu button[data-act="page-picture"]');
  await status("Page 1 saved as Lease_page1.png.");
  assert.match(execFileSync("file", [path.join(server.files, "Lease_page1.png")]).toString(), /1167 x 834/);
  assert.deepEqual(problems, []);
});
