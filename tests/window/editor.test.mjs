// SPDX-License-Identifier: AGPL-3.0-or-later
// The PDF Editor window under Xvfb: its title, the page on its grey canvas, the shown page's
// thumbnail frame, a find hit, saving over the file, the question before closing with a change,
// and no display at all.
import { test, before, after } from "../timed.mjs";
import assert from "node:assert/strict";
import { spawn, spawnSync, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { askToClose, startXvfb, until } from "./x11.mjs";

const EDITOR = process.env.VELMORANT_EDITOR;
const OUT = process.env.VELMORANT_TEST_OUT || path.join(os.tmpdir(), "velmorant-window-output");
const REFMAN = "/usr/share/doc/r-doc-pdf/manual/refman.pdf";
let xvfb;
let display;

before(async () => {
  assert.ok(EDITOR, "VELMORANT_EDITOR names the editor program");
  ({ xvfb, display } = await startXvfb());
  fs.mkdirSync(OUT, { recursive: true });
});

after(() => xvfb?.kill());

// Two wide pages of Helvetica words, written by hand (MuPDF repairs the cross-reference table).
function writePdf(file) {
  const page = (n, words) => {
    const stream = `BT /F1 24 Tf 40 60 Td (${words}) Tj ET`;
    return (
      `${n} 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 600 150]/Resources<</Font<</F1 3 0 R>>>>/Contents ${n + 1} 0 R>>endobj\n` +
      `${n + 1} 0 obj<</Length ${stream.length}>>stream\n${stream}\nendstream endobj\n`
    );
  };
  fs.writeFileSync(
    file,
    "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[4 0 R 6 0 R]/Count 2>>endobj\n" +
      "3 0 obj<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>endobj\n" +
      page(4, "Hello world, hello again") +
      page(6, "Second page") +
      "trailer<</Root 1 0 R>>\n%%EOF\n",
  );
  return file;
}

function home() {
  return fs.mkdtempSync(path.join(os.tmpdir(), "velmorant-editor-"));
}

function start(homeDir, args) {
  const env = { ...process.env, HOME: homeDir, DISPLAY: display, NO_AT_BRIDGE: "1" };
  for (const name of ["WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"]) delete env[name];
  const child = spawn(EDITOR, args, { env, stdio: ["ignore", "pipe", "pipe"], cwd: homeDir });
  child.exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  child.stderr.on("data", () => {});
  child.stdout.on("data", () => {});
  return child;
}

function xdotool(...args) {
  const r = spawnSync("xdotool", args, { env: { ...process.env, DISPLAY: display }, encoding: "utf8" });
  return r.status === 0 ? r.stdout.trim() : "";
}

function window(name) {
  return until(`the window "${name}"`, () => {
    const found = xdotool("search", "--onlyvisible", "--name", `^${name}$`).split("\n").filter(Boolean).map(Number);
    return found.length ? found[found.length - 1] : null;
  });
}

// A window's picture: width, height and its RGB bytes (xwd, then netpbm's xwdtopnm).
function capture(id) {
  const env = { ...process.env, DISPLAY: display };
  const xwd = execFileSync("xwd", ["-id", String(id), "-silent"], { env, maxBuffer: 1 << 28 });
  const pnm = execFileSync("xwdtopnm", [], { input: xwd, maxBuffer: 1 << 28, stdio: ["pipe", "pipe", "ignore"] });
  const header = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(pnm.subarray(0, 64).toString("latin1"));
  assert.ok(header, "xwdtopnm answers a binary PNM");
  return { width: Number(header[1]), height: Number(header[2]), rgb: pnm.subarray(header[0].length), pnm };
}

function screenshot(name, id) {
  const png = execFileSync("pnmtopng", [], { input: capture(id).pnm, maxBuffer: 1 << 28, stdio: ["pipe", "pipe", "ignore"] });
  fs.writeFileSync(path.join(OUT, name), png);
}

function colourAt(shot, x, y) {
  const at = (y * shot.width + x) * 3;
  return "#" + [...shot.rgb.subarray(at, at + 3)].map((b) => b.toString(16).padStart(2, "0")).join("");
}

// How many pixels are within a few steps of the colour.
function count(shot, hex) {
  const want = [1, 3, 5].map((k) => parseInt(hex.slice(k, k + 2), 16));
  let n = 0;
  for (let at = 0; at + 2 < shot.rgb.length; at += 3)
    if (Math.abs(shot.rgb[at] - want[0]) < 8 && Math.abs(shot.rgb[at + 1] - want[1]) < 8 && Math.abs(shot.rgb[at + 2] - want[2]) < 8) n++;
  return n;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test("without a display the editor says so and ends", () => {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const r = spawnSync(EDITOR, [], { env, encoding: "utf8" });
  assert.equal(r.status, 1);
  assert.equal(r.stderr, "The PDF Editor window can't open here (no display) - use Velmorant instead.\n");
});

test("the editor shows the page, finds a word, saves over the file and asks before closing", async () => {
  const h = home();
  const file = writePdf(path.join(h, "sample.pdf"));
  const before = fs.readFileSync(file);
  const editor = start(h, [file]);
  try {
    const id = await window("PDF Editor - sample.pdf");
    await sleep(800); // fit width comes 50 ms after opening
    let shot = capture(id);
    // The wide page fits the width; the grey canvas shows below it.
    assert.equal(colourAt(shot, 600, shot.height - 120), "#707070");
    assert.ok(count(shot, "#2563eb") > 200, "the shown page's thumbnail is framed in blue");
    screenshot("editor.png", id);

    xdotool("windowfocus", "--sync", String(id));
    xdotool("key", "ctrl+f");
    xdotool("type", "--delay", "30", "hello");
    xdotool("key", "Return");
    await until("a hit frame", () => count(capture(id), "#f59e0b") > 80, 20);
    screenshot("editor-find.png", id);

    // Saved over the file, after the question.
    xdotool("key", "ctrl+s");
    const question = await window("Overwrite\\?");
    xdotool("windowfocus", "--sync", String(question));
    xdotool("key", "Return");
    await until("the file rewritten", () => !fs.readFileSync(file).equals(before), 20);
    const info = execFileSync("mutool", ["info", file], { encoding: "utf8" });
    assert.match(info, /Pages: 2/);

    // A change through the thumbnail's menu, then closing asks first; Escape keeps the window.
    xdotool("mousemove", "--window", String(id), "80", "120", "click", "3");
    await sleep(500);
    xdotool("key", "Down", "Return");
    await sleep(500);
    await askToClose(display, id);
    const ask = await window("Unsaved changes");
    screenshot("editor-close.png", ask);
    xdotool("windowfocus", "--sync", String(ask));
    xdotool("key", "Escape");
    await sleep(500);
    assert.ok(xdotool("search", "--onlyvisible", "--name", "^PDF Editor - sample.pdf$"), "the window stayed");
  } finally {
    editor.kill();
    await editor.exited;
  }
});

test("refman's first page and thumbnails are drawn", { skip: !fs.existsSync(REFMAN) }, async () => {
  const h = home();
  const editor = start(h, [REFMAN]);
  try {
    const id = await window("PDF Editor - refman.pdf");
    await sleep(1500);
    const shot = capture(id);
    assert.ok(count(shot, "#2563eb") > 200, "the first thumbnail is framed");
    assert.ok(count(shot, "#000000") > 200, "the page's words are drawn");
    screenshot("editor-refman.png", id);
  } finally {
    editor.kill();
    await editor.exited;
  }
});
