// SPDX-License-Identifier: AGPL-3.0-or-later
// The PDF Editor window under Xvfb: its title, the page on its grey canvas, the shown page's
// thumbnail frame, a find hit, saving over the file, the question before closing with a change,
// a file named relative to the folder it was started in, and no display at all.
import { test, before, after } from "../timed.mjs";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { askToClose, startXvfb, until } from "./x11.mjs";
import { EDITOR, Session, colourAt, count, home, writePdf } from "./editor_session.mjs";

const REFMAN = "/usr/share/doc/r-doc-pdf/manual/refman.pdf";
let xvfb;
let s;

before(async () => {
  assert.ok(EDITOR, "VELMORANT_EDITOR names the editor program");
  const started = await startXvfb();
  xvfb = started.xvfb;
  s = new Session(started.display);
});

after(() => xvfb?.kill());

// Two wide pages of Helvetica words.
function twoPages(file) {
  return writePdf(file, [{ words: "Hello world, hello again" }, { words: "Second page" }]);
}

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
  const file = twoPages(path.join(h, "sample.pdf"));
  const before = fs.readFileSync(file);
  const editor = s.start(h, [file]);
  try {
    const id = await s.window("PDF Editor - sample.pdf");
    // The wide page fits the width (50 ms after opening); the grey canvas shows below it.
    const shot = await until("the page fitted, grey below", () => {
      const picture = s.capture(id);
      return colourAt(picture, 600, picture.height - 120) === "#707070" && count(picture, "#2563eb") > 200 ? picture : null;
    });
    assert.ok(count(shot, "#2563eb") > 200, "the shown page's thumbnail is framed in blue");
    s.screenshot("editor.png", id);

    s.keys(id, "ctrl+f");
    s.type(id, "hello");
    s.keys(id, "Return");
    await until("a hit frame", () => count(s.capture(id), "#f59e0b") > 80, 60);
    s.screenshot("editor-find.png", id);

    // Saved over the file, after the question.
    s.keys(id, "ctrl+s");
    const question = await s.window("Overwrite\\?");
    s.keys(question, "Return");
    await until("the file rewritten", () => !fs.readFileSync(file).equals(before), 60);
    const info = execFileSync("mutool", ["info", file], { encoding: "utf8" });
    assert.match(info, /Pages: 2/);

    // A change through the Page menu, then closing asks first; Escape keeps the window.
    s.keys(id, "F10", "Right", "Right", "Down", "Return"); // Page > Rotate left
    await until("the page turned", () => count(s.capture(id), "#707070") > 100000, 60);
    await askToClose(s.display, id);
    const ask = await s.window("Unsaved changes");
    s.screenshot("editor-close.png", ask);
    s.keys(ask, "Escape");
    await s.gone("Unsaved changes");
    assert.ok(s.visible("PDF Editor - sample.pdf"), "the window stayed");
  } finally {
    editor.kill();
    await editor.exited;
  }
});

// Stand-ins for LibreOffice (it writes "<stem>.docx" into its --outdir) and the desktop's opener.
function fakePrograms(dir) {
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(
    path.join(dir, "soffice"),
    '#!/bin/sh\nout=""\nlast=""\nwhile [ $# -gt 0 ]; do\n  [ "$1" = --outdir ] && { out="$2"; shift; }\n  last="$1"\n  shift\ndone\n' +
      'echo "a Word file" > "$out/$(basename "$last" .pdf).docx"\n',
    { mode: 0o755 },
  );
  fs.writeFileSync(path.join(dir, "xdg-open"), "#!/bin/sh\nexit 0\n", { mode: 0o755 });
  return dir;
}

test("a file named relative to the starting folder goes to Word and is saved beside itself", async () => {
  const h = home();
  fs.mkdirSync(path.join(h, "letters"));
  twoPages(path.join(h, "letters", "letter.pdf"));
  const bin = fakePrograms(path.join(h, "bin"));
  const editor = s.start(h, ["letter.pdf"], path.join(h, "letters"), { PATH: `${bin}:${process.env.PATH}` });
  try {
    const id = await s.window("PDF Editor - letter.pdf");
    // File > Edit text in Word: the result lands beside the PDF.
    s.keys(id, "F10", ...Array(7).fill("Down"), "Return");
    await until("the Word file beside the PDF", () => fs.existsSync(path.join(h, "letters", "letter.docx")), 60);
    assert.equal(s.visible("PDF Editor"), null, "no error box");

    s.keys(id, "ctrl+shift+s");
    const save = await s.window("Save As");
    assert.equal(await s.field(save), "letter_edited.pdf");
    s.keys(save, "Return");
    await until("the copy beside the file", () => fs.existsSync(path.join(h, "letters", "letter_edited.pdf")), 60);
    await s.window("PDF Editor - letter_edited.pdf");
  } finally {
    editor.kill();
    await editor.exited;
  }
});

test("refman's first page and thumbnails are drawn", { skip: !fs.existsSync(REFMAN) }, async () => {
  const h = home();
  const editor = s.start(h, [REFMAN]);
  try {
    const id = await s.window("PDF Editor - refman.pdf");
    await until("the first page and its framed thumbnail", () => {
      const shot = s.capture(id);
      return count(shot, "#2563eb") > 200 && count(shot, "#000000") > 200;
    });
    s.screenshot("editor-refman.png", id);
  } finally {
    editor.kill();
    await editor.exited;
  }
});
