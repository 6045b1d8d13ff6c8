// SPDX-License-Identifier: AGPL-3.0-or-later
// What the PDF Editor's window tests share: the program started on a display of their own, its
// windows found by title, keys and clicks sent with xdotool, pictures of windows, and a field's
// text read back through the clipboard.
import assert from "node:assert/strict";
import { spawn, spawnSync, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import zlib from "node:zlib";
import { until } from "./x11.mjs";

export const EDITOR = process.env.VELMORANT_EDITOR;
export const OUT = process.env.VELMORANT_TEST_OUT || path.join(os.tmpdir(), "velmorant-window-output");

// A PDF written by hand from objects (MuPDF repairs the missing cross-reference table).
// `pages`: [{ words, size, rotate, extra: more content, resources: more resource entries }].
export function writePdf(file, pages, more = []) {
  const objects = ["<</Type/Catalog/Pages 2 0 R>>", null, "<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>"];
  const kids = [];
  for (const p of pages) {
    const stream = `${p.extra || ""} BT /F1 ${p.size || 24} Tf 40 60 Td (${p.words}) Tj ET`;
    const page = objects.length + 1;
    kids.push(`${page} 0 R`);
    objects.push(
      `<</Type/Page/Parent 2 0 R/MediaBox[0 0 ${p.width || 600} ${p.height || 150}]/Rotate ${p.rotate || 0}` +
        `/Resources<</Font<</F1 3 0 R>>${p.resources || ""}>>/Contents ${page + 1} 0 R>>`,
    );
    objects.push(Buffer.concat([Buffer.from(`<</Length ${stream.length}>>stream\n${stream}\nendstream`)]));
  }
  objects[1] = `<</Type/Pages/Kids[${kids.join(" ")}]/Count ${kids.length}>>`;
  for (const m of more) objects.push(m);
  const parts = [Buffer.from("%PDF-1.4\n")];
  objects.forEach((o, k) => parts.push(Buffer.from(`${k + 1} 0 obj\n`), Buffer.isBuffer(o) ? o : Buffer.from(o), Buffer.from("\nendobj\n")));
  parts.push(Buffer.from("trailer<</Root 1 0 R>>\n%%EOF\n"));
  fs.writeFileSync(file, Buffer.concat(parts));
  return file;
}

// A page that draws a picture 100,000 pixels wide (MuPDF refuses to decode it) and a plain one.
export function writeWidePicturePdf(file) {
  const data = zlib.deflateSync(Buffer.alloc(100000, 128));
  const image = Buffer.concat([
    Buffer.from(`<</Type/XObject/Subtype/Image/Width 100000/Height 1/BitsPerComponent 8/ColorSpace/DeviceGray/Filter/FlateDecode/Length ${data.length}>>stream\n`),
    data,
    Buffer.from("\nendstream"),
  ]);
  // Objects: 1 catalog, 2 pages, 3 font, 4-5 first page, 6-7 second page, 8 the picture.
  return writePdf(
    file,
    [
      { words: "Wide picture page", extra: "q 500 0 0 20 50 100 cm /Im1 Do Q", resources: "/XObject<</Im1 8 0 R>>", height: 300 },
      { words: "Second page draws", height: 300 },
    ],
    [image],
  );
}

export function home() {
  return fs.mkdtempSync(path.join(os.tmpdir(), "velmorant-editor-"));
}

export class Session {
  constructor(display) {
    this.display = display;
    fs.mkdirSync(OUT, { recursive: true });
  }

  start(homeDir, args, cwd = homeDir, more = {}) {
    const env = { ...process.env, HOME: homeDir, DISPLAY: this.display, NO_AT_BRIDGE: "1", LC_ALL: "C.UTF-8", ...more };
    for (const name of ["WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"]) delete env[name];
    const child = spawn(EDITOR, args, { env, stdio: ["ignore", "pipe", "pipe"], cwd });
    child.output = "";
    child.exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve(code ?? signal)));
    child.stderr.on("data", (d) => (child.output += d));
    child.stdout.on("data", (d) => (child.output += d));
    this.last = child;
    return child;
  }

  xdotool(...args) {
    const r = spawnSync("xdotool", args, { env: { ...process.env, DISPLAY: this.display }, encoding: "utf8" });
    return r.status === 0 ? r.stdout.trim() : "";
  }

  visible(name) {
    const found = this.xdotool("search", "--onlyvisible", "--name", `^${name}$`).split("\n").filter(Boolean).map(Number);
    return found.length ? found[found.length - 1] : null;
  }

  // A window that never comes says what became of the editor last started, which is most often why.
  async window(name, seconds = 60) {
    try {
      return await until(`the window "${name}"`, () => this.visible(name), seconds);
    } catch (e) {
      const child = this.last;
      if (!child) throw e;
      const state = child.exitCode !== null || child.signalCode ? `ended (${child.exitCode ?? child.signalCode})` : "still runs";
      throw new Error(`${e.message}; the editor ${state}, its output: ${child.output.slice(-3000)}`);
    }
  }

  gone(name) {
    return until(`the window "${name}" gone`, () => !this.visible(name));
  }

  // Keys to a window once it has the focus.
  keys(id, ...keys) {
    this.xdotool("windowfocus", "--sync", String(id));
    this.xdotool("key", "--clearmodifiers", ...keys);
  }

  type(id, text) {
    this.xdotool("windowfocus", "--sync", String(id));
    this.xdotool("type", "--delay", "20", text);
  }

  click(id, x, y, button = 1) {
    this.xdotool("mousemove", "--window", String(id), String(x), String(y));
    this.xdotool("click", String(button));
  }

  // The focused field's whole text, through the clipboard. An editable field gets a "~" at its
  // end while it is copied (an empty one copies nothing), taken away again after.
  async field(id, editable = true) {
    const mark = `unread-${Math.random()}`;
    if (editable) this.keys(id, "End", "asciitilde");
    // xclip stays behind to serve what it holds until the editor takes the clipboard over.
    spawnSync("xclip", ["-selection", "clipboard"], { input: mark, stdio: ["pipe", "ignore", "ignore"], env: { ...process.env, DISPLAY: this.display } });
    this.keys(id, "ctrl+a", "ctrl+c");
    const r = await until("the field copied", () => {
      const r = spawnSync("xclip", ["-o", "-selection", "clipboard"], { env: { ...process.env, DISPLAY: this.display }, encoding: "utf8", timeout: 5000 });
      return r.status === 0 && r.stdout !== mark ? { text: r.stdout } : null;
    }, 20);
    if (!editable) return r.text;
    this.keys(id, "End", "BackSpace");
    assert.ok(r.text.endsWith("~"), `the field's end copied: ${r.text}`);
    return r.text.slice(0, -1);
  }

  geometry(id) {
    const out = this.xdotool("getwindowgeometry", "--shell", String(id));
    const g = Object.fromEntries(out.split("\n").map((l) => l.split("=")).filter((p) => p.length === 2).map(([k, v]) => [k, Number(v)]));
    return { x: g.X, y: g.Y, width: g.WIDTH, height: g.HEIGHT };
  }

  // A window's picture: width, height and its RGB bytes (xwd, then netpbm's xwdtopnm).
  capture(id) {
    const env = { ...process.env, DISPLAY: this.display };
    const xwd = execFileSync("xwd", ["-id", String(id), "-silent"], { env, maxBuffer: 1 << 28 });
    const pnm = execFileSync("xwdtopnm", [], { input: xwd, maxBuffer: 1 << 28, stdio: ["pipe", "pipe", "ignore"] });
    const header = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(pnm.subarray(0, 64).toString("latin1"));
    assert.ok(header, "xwdtopnm answers a binary PNM");
    return { width: Number(header[1]), height: Number(header[2]), rgb: pnm.subarray(header[0].length), pnm };
  }

  screenshot(name, id) {
    if (id === "root") {
      execFileSync("import", ["-window", "root", path.join(OUT, name)], { env: { ...process.env, DISPLAY: this.display } });
      return;
    }
    const png = execFileSync("pnmtopng", [], { input: this.capture(id).pnm, maxBuffer: 1 << 28, stdio: ["pipe", "pipe", "ignore"] });
    fs.writeFileSync(path.join(OUT, name), png);
  }
}

export function colourAt(shot, x, y) {
  const at = (y * shot.width + x) * 3;
  return "#" + [...shot.rgb.subarray(at, at + 3)].map((b) => b.toString(16).padStart(2, "0")).join("");
}

// How many pixels of the area (whole picture by default) are within a few steps of the colour.
export function count(shot, hex, area = { x: 0, y: 0, width: shot.width, height: shot.height }) {
  const want = [1, 3, 5].map((k) => parseInt(hex.slice(k, k + 2), 16));
  let n = 0;
  for (let y = area.y; y < area.y + area.height && y < shot.height; y++)
    for (let x = area.x; x < area.x + area.width && x < shot.width; x++) {
      const at = (y * shot.width + x) * 3;
      if (Math.abs(shot.rgb[at] - want[0]) < 8 && Math.abs(shot.rgb[at + 1] - want[1]) < 8 && Math.abs(shot.rgb[at + 2] - want[2]) < 8) n++;
    }
  return n;
}
