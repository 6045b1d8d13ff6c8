// SPDX-License-Identifier: AGPL-3.0-or-later
// The PDF Editor's dialogs under Xvfb, each opened the way a person opens it and checked by its
// fields and by what it leaves in the document: properties, the certificate, Fix word's text
// dialog (its size field, a size that is no number, 10.25), the signature dialog's Draw and
// Type tabs, signing into a new file and verifying with unsaved changes. Also a page MuPDF
// can't draw, and the first window on a 1366 x 768 screen.
import { test, before, after } from "../timed.mjs";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { askToClose, startXvfb, until } from "./x11.mjs";
import { EDITOR, Session, count, home, writePdf, writeWidePicturePdf } from "./editor_session.mjs";

let xvfb;
let s;

before(async () => {
  assert.ok(EDITOR, "VELMORANT_EDITOR names the editor program");
  const started = await startXvfb();
  xvfb = started.xvfb;
  s = new Session(started.display);
});

after(() => xvfb?.kill());

// The page's white area on the canvas: its left, top, width and height in window pixels.
function pageArea(shot) {
  const white = (x, y) => {
    const at = (y * shot.width + x) * 3;
    return shot.rgb[at] === 255 && shot.rgb[at + 1] === 255 && shot.rgb[at + 2] === 255;
  };
  // Below the toolbars, right of the thumbnails: the first white run wider than a field.
  for (let y = 90; y < shot.height; y++)
    for (let x = 172; x < shot.width; x += 4)
      if (white(x, y) && white(x + 20, y) && white(x, y + 20)) {
        let left = x;
        while (left > 0 && white(left - 1, y)) left--;
        let right = left;
        while (right + 1 < shot.width && white(right + 1, y)) right++;
        if (right - left < 300) {
          x = right;
          continue;
        }
        let bottom = y;
        while (bottom + 1 < shot.height && white(left + 2, bottom + 1)) bottom++;
        return { x: left, y, width: right - left + 1, height: bottom - y + 1 };
      }
  return null;
}

// The toolbar's buttons, left to right, found by their labels (dark text with gaps between).
function toolButtons(shot) {
  const found = [];
  let start = -1;
  let last = -100;
  for (let x = 0; x < shot.width; x++) {
    let dark = false;
    for (let y = 28; y < 54 && !dark; y++) {
      const at = (y * shot.width + x) * 3;
      dark = shot.rgb[at] < 110 && shot.rgb[at + 1] < 110 && shot.rgb[at + 2] < 110;
    }
    if (!dark) continue;
    if (x - last > 8) {
      if (start >= 0) found.push((start + last) / 2);
      start = x;
    }
    last = x;
  }
  if (start >= 0) found.push((start + last) / 2);
  return found;
}
const TOOL_ORDER = ["select", "pan", "highlight", "underline", "strikeout", "pen", "rect", "ellipse", "line", "arrow",
  "text", "note", "image", "signature", "whiteout", "block", "redact", "link", "crop", "dsign"];

function chooseTool(id, key) {
  const buttons = toolButtons(s.capture(id));
  assert.equal(buttons.length, TOOL_ORDER.length, "one label per tool in the toolbar");
  s.click(id, Math.round(buttons[TOOL_ORDER.indexOf(key)]), 40);
}

// Opens a menu's entry with the keyboard: F10, then across to the menu and down to the entry.
function menu(id, across, down) {
  s.keys(id, "F10");
  for (let k = 0; k < across; k++) s.xdotool("key", "Right");
  for (let k = 0; k < down; k++) s.xdotool("key", "Down");
  s.xdotool("key", "Return");
}

// The signature dialog above its "Ink colour" button, which is painted in the ink itself.
function aboveInkButton(shot, ink = "#1a237e") {
  for (let y = 0; y < shot.height; y++)
    if (count(shot, ink, { x: 0, y, width: shot.width, height: 1 }) > shot.width * 0.6)
      return { x: 0, y: 0, width: shot.width, height: y };
  return { x: 0, y: 0, width: shot.width, height: shot.height };
}
const inkShown = (shot) => count(shot, "#1a237e", aboveInkButton(shot));

// A PDF's text as MuPDF reads it: "text" for the words, "stext" for the fonts and sizes.
function mutoolText(file, format) {
  return execFileSync("mutool", ["draw", "-q", "-F", format, "-o", "-", file], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
}

test("a page MuPDF can't draw shows blank with a sentence while the rest of the document works", async () => {
  const h = home();
  const file = writeWidePicturePdf(path.join(h, "wide.pdf"));
  const editor = s.start(h, [file]);
  try {
    const id = await s.window("PDF Editor - wide.pdf");
    // Blank white with its sentence in grey.
    const blank = await until("the blank page with its sentence", () => {
      const shot = s.capture(id);
      const page = pageArea(shot);
      return page && page.width > 500 && count(shot, "#444444", { x: page.x, y: page.y, width: 600, height: 60 }) > 30 ? shot : null;
    });
    s.screenshot("editor-undrawable-page.png", id);
    const page = pageArea(blank);
    assert.ok(count(blank, "#000000", page) < 10, "nothing of the page itself is drawn");
    // The next page draws.
    s.keys(id, "Page_Down");
    await until("the second page's words", () => {
      const shot = s.capture(id);
      return count(shot, "#000000", pageArea(shot) || page) > 100;
    });
    assert.equal(editor.exitCode, null, `the editor still runs: ${editor.output}`);
    assert.doesNotMatch(editor.output, /unhandled exception/);
  } finally {
    editor.kill();
    await editor.exited;
  }
});

test("on a 1366 x 768 screen the first window fits, bottom bar and all", async () => {
  const small = await startXvfb("1366x768x24");
  const session = new Session(small.display);
  const h = home();
  const file = writePdf(path.join(h, "fit.pdf"), [{ words: "Fits the screen" }]);
  const editor = session.start(h, [file]);
  try {
    const id = await session.window("PDF Editor - fit.pdf");
    const g = await until("the window laid out", () => {
      const geometry = session.geometry(id);
      return geometry.height > 100 ? geometry : null;
    });
    assert.ok(g.y + g.height <= 768, `the window ends within the screen: ${JSON.stringify(g)}`);
    assert.ok(g.x + g.width <= 1366, `the window ends within the screen: ${JSON.stringify(g)}`);
    assert.equal(g.width, 1200);
    session.screenshot("editor-1366x768.png", "root");
  } finally {
    editor.kill();
    await editor.exited;
    small.xvfb.kill();
  }
});

test("each dialog shows its fields and leaves its result", async () => {
  const h = home();
  const file = writePdf(path.join(h, "letter.pdf"), [{ words: "Hello world, hello again", size: 10, height: 300 }]);
  const editor = s.start(h, [file]);
  const config = path.join(h, ".vorlane");
  try {
    const id = await s.window("PDF Editor - letter.pdf");
    const shot = await until("the page fitted to the width", () => {
      const picture = s.capture(id);
      const page = pageArea(picture);
      return page && page.width > 900 ? picture : null;
    });
    const page = pageArea(shot);
    const zoom = page.width / 600;
    const at = (x, y) => [Math.round(page.x + x * zoom), Math.round(page.y + y * zoom)];

    // Document properties: four empty fields; the title typed is kept.
    menu(id, 0, 8);
    const props = await s.window("Document properties");
    s.screenshot("editor-properties.png", props);
    assert.equal(await s.field(props), "");
    s.type(props, "Quarterly letter");
    s.keys(props, "Return");
    await s.gone("Document properties");

    // The certificate: the profile's fields (none yet, the country GB), passwords that differ
    // keep the dialog, then it is made.
    menu(id, 3, 4);
    let cert = await s.window("Create my signing certificate");
    s.screenshot("editor-certificate.png", cert);
    assert.equal(await s.field(cert), "");
    s.type(cert, "Ann Example");
    s.keys(cert, "Tab", "Tab", "Tab");
    assert.equal(await s.field(cert), "GB");
    s.keys(cert, "Tab");
    s.type(cert, "secret1");
    s.keys(cert, "Tab");
    s.type(cert, "secret2");
    s.keys(cert, "alt+r");
    const mismatch = await s.window("Certificate");
    s.keys(mismatch, "Return");
    cert = await s.window("Create my signing certificate");
    s.keys(cert, "Tab", "Tab", "Tab", "Tab", "Tab", "ctrl+a");
    s.type(cert, "secret1");
    s.keys(cert, "alt+r");
    const made = await s.window("Certificate created");
    s.keys(made, "Return");
    assert.ok(fs.existsSync(path.join(config, "my_certificate.pfx")), "the identity file is made");
    assert.equal(JSON.parse(fs.readFileSync(path.join(config, "signer.json"), "utf8")).name, "Ann Example");

    // Fix word through the right button's menu: the span's text, its 10-point size shown "10";
    // a size that is no number keeps the dialog with a warning; 10.25 is taken as typed.
    s.click(id, ...at(60, 237), 3);
    await until("the menu", () => s.xdotool("search", "--onlyvisible", "--class", "velmorant-editor").split("\n").length > 1, 60);
    s.xdotool("key", "Down", "Down", "Return");
    const edit = await s.window("Replace text");
    s.screenshot("editor-replace-text.png", edit);
    assert.equal(await s.field(edit), "Hello world, hello again");
    s.keys(edit, "Tab", "Tab");
    assert.equal(await s.field(edit), "10");
    s.type(edit, "abc");
    s.keys(edit, "shift+Tab", "shift+Tab");
    s.keys(edit, "Return");
    const warning = await s.window("Size");
    s.keys(warning, "Return");
    await s.gone("Size");
    assert.ok(s.visible("Replace text"), "the dialog stays for another size");
    s.keys(edit, "Tab", "Tab", "ctrl+a");
    s.type(edit, "10.25");
    s.keys(edit, "shift+Tab", "shift+Tab", "ctrl+a");
    s.type(edit, "Goodbye world");
    s.keys(edit, "Return");
    await s.gone("Replace text");

    // The signature dialog, from the Sign tool's box: a click is no drawing; the Type tab starts
    // with the signer's name and shows the picture that will be placed.
    chooseTool(id, "signature");
    const [x0, y0] = at(300, 60);
    const [x1, y1] = at(520, 130);
    s.xdotool("mousemove", "--window", String(id), String(x0), String(y0), "mousedown", "1");
    s.xdotool("mousemove", "--window", String(id), String((x0 + x1) >> 1), String((y0 + y1) >> 1));
    s.xdotool("mousemove", "--window", String(id), String(x1), String(y1), "mouseup", "1");
    const sig = await s.window("Your signature");
    let picture = s.capture(sig);
    s.screenshot("editor-signature-draw.png", sig);
    assert.ok(count(picture, "#cccccc") > 150, "the dashed guide line");
    assert.ok(count(picture, "#cccccc") < 460, "dashed, not whole");
    s.click(sig, 200, 100); // one point: not kept
    s.keys(sig, "alt+u");
    const empty = await s.window("Signature");
    s.keys(empty, "Return");
    await s.gone("Signature");
    s.keys(sig, "ctrl+Page_Down");
    await until("the Type tab's preview", () => inkShown(s.capture(sig)) > 150, 60);
    s.screenshot("editor-signature-type.png", sig);
    s.keys(sig, "Tab");
    let name = await s.field(sig);
    if (name !== "Ann Example") {
      s.keys(sig, "shift+Tab");
      name = await s.field(sig);
    }
    assert.equal(name, "Ann Example", "the Name starts with the signer's name");
    s.keys(sig, "ctrl+a", "BackSpace");
    await until("the empty name's line", () => {
      const p = s.capture(sig);
      return count(p, "#999999") > 20 && inkShown(p) < 20;
    }, 20);
    s.screenshot("editor-signature-empty.png", sig);
    s.type(sig, "Ann Example");
    await until("the preview again", () => inkShown(s.capture(sig)) > 150, 60);
    s.keys(sig, "alt+u");
    await s.gone("Your signature");
    assert.equal(JSON.parse(fs.readFileSync(path.join(config, "signature.json"), "utf8")).name, "Ann Example");

    // Verifying an unsigned document; then signing it, unsaved changes and all, into a new file.
    menu(id, 3, 3);
    const report = await s.window("Signatures");
    s.screenshot("editor-verify.png", report);
    assert.equal(await s.field(report, false), "This document has no digital signatures.");
    await askToClose(s.display, report);
    await s.gone("Signatures");

    menu(id, 3, 2);
    const sign = await s.window("Sign digitally");
    s.screenshot("editor-sign.png", sign);
    // The password has the cursor (a hidden field copies nothing); the reason follows it.
    s.keys(sign, "Tab");
    assert.equal(await s.field(sign), "I approve this document");
    s.keys(sign, "shift+Tab");
    s.type(sign, "wrong");
    // No time stamp: a test reaches no service. The check box follows Location.
    s.keys(sign, "Tab", "Tab", "Tab", "space");
    s.keys(sign, "shift+Tab", "shift+Tab", "shift+Tab", "Return");
    const refused = await s.window("Sign");
    s.keys(refused, "Return");
    await s.gone("Sign");
    s.keys(sign, "ctrl+a");
    s.type(sign, "secret1");
    s.keys(sign, "Return");
    const target = await s.window("Save signed PDF");
    assert.equal(await s.field(target), "letter_signed.pdf");
    s.keys(target, "Return");
    const signed = await s.window("Signed");
    s.screenshot("editor-signed.png", signed);
    s.keys(signed, "Return"); // open the signed copy
    await s.window("PDF Editor - letter_signed.pdf");

    const copy = path.join(h, "letter_signed.pdf");
    const words = mutoolText(copy, "text");
    assert.match(words, /Goodbye world/);
    assert.doesNotMatch(words, /Hello/);
    assert.match(words, /Ann Example/);
    assert.match(mutoolText(copy, "stext"), /size="10.25"/);
    assert.match(execFileSync("mutool", ["info", copy], { encoding: "utf8" }), /Quarterly letter/);
    const check = spawnSync("pdfsig", ["-nocert", copy], { encoding: "utf8" });
    assert.match(check.stdout, /Signature is Valid/);

    // An unsaved change to the signed copy: verifying says the signature no longer holds for it.
    menu(id, 2, 1); // Page > Rotate left
    menu(id, 3, 3);
    const again = await s.window("Signatures");
    const said = await s.field(again, false);
    assert.match(said, /INVALID - the (document|pages) (was|were) changed after signing/);
    assert.doesNotMatch(said, /could not validate/);
    s.screenshot("editor-verify-changed.png", again);
  } finally {
    editor.kill();
    await editor.exited;
  }
});
