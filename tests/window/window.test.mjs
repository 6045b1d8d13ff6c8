// SPDX-License-Identifier: AGPL-3.0-or-later
// The desktop window under Xvfb: the page in the window, a second start handing its file over,
// and the question before closing with unsaved changes.
import { test, before, after } from "../timed.mjs";
import assert from "node:assert/strict";
import { spawn, spawnSync, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { askToClose, startXvfb, until } from "./x11.mjs";

const BIN = process.env.VELMORANT_BIN;
const OUT = process.env.VELMORANT_TEST_OUT || path.join(os.tmpdir(), "velmorant-window-output");
let xvfb;
let display;

before(async () => {
  assert.ok(BIN, "VELMORANT_BIN names the program");
  ({ xvfb, display } = await startXvfb());
  fs.mkdirSync(OUT, { recursive: true });
});

after(() => xvfb?.kill());

// A one-page PDF written by hand (MuPDF repairs the missing cross-reference table).
function writePdf(file) {
  fs.writeFileSync(
    file,
    "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n" +
      "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 200]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n",
  );
  return file;
}

function home() {
  return fs.mkdtempSync(path.join(os.tmpdir(), "velmorant-window-"));
}

function environment(homeDir) {
  const env = { ...process.env, HOME: homeDir, DISPLAY: display, NO_AT_BRIDGE: "1", VORLANE_SINGLE: "1" };
  for (const name of ["WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"]) delete env[name];
  return env;
}

function start(bin, homeDir, args) {
  const child = spawn(bin, args, { env: environment(homeDir), stdio: ["ignore", "pipe", "pipe"] });
  child.exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  child.stderr.on("data", () => {});
  child.stdout.on("data", () => {});
  return child;
}

function log(homeDir) {
  const file = path.join(homeDir, ".vorlane", "log.txt");
  return fs.existsSync(file) ? fs.readFileSync(file, "utf8") : "";
}

function xdotool(...args) {
  const r = spawnSync("xdotool", args, { env: { ...process.env, DISPLAY: display }, encoding: "utf8" });
  return r.status === 0 ? r.stdout.trim() : "";
}

function windows(name) {
  return xdotool("search", "--onlyvisible", "--name", `^${name}$`).split("\n").filter(Boolean).map(Number);
}

function geometry(window) {
  const text = xdotool("getwindowgeometry", String(window));
  const m = /Geometry: (\d+)x(\d+)/.exec(text);
  return m ? { width: Number(m[1]), height: Number(m[2]) } : null;
}

// A window's picture as binary PNM (xwd from x11-apps, then netpbm's xwdtopnm).
function capture(window) {
  const env = { ...process.env, DISPLAY: display };
  const xwd = execFileSync("xwd", ["-id", String(window), "-silent"], { env, maxBuffer: 1 << 28 });
  return execFileSync("xwdtopnm", [], { input: xwd, maxBuffer: 1 << 28, stdio: ["pipe", "pipe", "ignore"] });
}

// Saves the window as a PNG for a person to look at.
function screenshot(name, window) {
  const png = execFileSync("pnmtopng", [], { input: capture(window), maxBuffer: 1 << 28, stdio: ["pipe", "pipe", "ignore"] });
  fs.writeFileSync(path.join(OUT, name), png);
}

// The colour at (x, y) of the window as "#rrggbb".
function pixel(window, x, y) {
  const pnm = capture(window);
  const header = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(pnm.subarray(0, 64).toString("latin1"));
  assert.ok(header, "xwdtopnm answers a binary PNM");
  const at = header[0].length + (y * Number(header[1]) + x) * 3;
  return "#" + [...pnm.subarray(at, at + 3)].map((b) => b.toString(16).padStart(2, "0")).join("");
}

test("the window shows the page and a second start hands its file over", async () => {
  const h = home();
  const letter = writePdf(path.join(h, "letter.pdf"));
  const first = start(BIN, h, [letter]);
  try {
    await until("the page opens the start file", () => log(h).includes(`INFO opened ${letter} (1 pages)`));
    const [window] = await until("the window", () => windows("Velmorant").length === 1 && windows("Velmorant"));
    assert.deepEqual(geometry(window), { width: 1320, height: 860 });
    const info = JSON.parse(fs.readFileSync(path.join(h, ".vorlane", "instance.json"), "utf8"));
    assert.equal(info.pid, first.pid);

    const second = writePdf(path.join(h, "second.pdf"));
    const other = start(BIN, h, [second]);
    assert.equal(await other.exited, 0);
    assert.match(log(h), /INFO handed 1 file\(s\) to the copy that's already running/);
    await until("the running copy is asked", () => log(h).includes("INFO asked to open second.pdf"));
    await until("its page opens the file", () => log(h).includes(`INFO opened ${second} (1 pages)`));
    assert.equal(windows("Velmorant").length, 1, "the second start made no window of its own");
    screenshot("window.png", window);

    // Nothing unsaved: the window closes when asked, and takes its instance file with it.
    await askToClose(display, window);
    assert.equal(await first.exited, 0);
    assert.equal(fs.existsSync(path.join(h, ".vorlane", "instance.json")), false);
  } finally {
    first.kill();
  }
});

// A program folder of its own, with a page that draws no background, makes an unsaved change and
// reports what it saw through settings: look "highlighter" when the page's folder kept a link out
// of it, a private name was refused and a page picture came as a PNG with its record beside it,
// theme "light" once the change is made.
function fixtureProgram(h) {
  const dir = path.join(h, "program");
  fs.mkdirSync(path.join(dir, "ui"), { recursive: true });
  fs.copyFileSync(BIN, path.join(dir, "velmorant"));
  // The program loads the core library from beside itself.
  fs.symlinkSync(path.join(path.dirname(BIN), "libvelmorant_core.so"), path.join(dir, "libvelmorant_core.so"));
  fs.chmodSync(path.join(dir, "velmorant"), 0o755);
  fs.symlinkSync(path.join(path.dirname(BIN), "data"), path.join(dir, "data"));
  fs.writeFileSync(path.join(h, "secret.txt"), "not for the page");
  fs.symlinkSync(path.join(h, "secret.txt"), path.join(dir, "ui", "outside.txt"));
  fs.writeFileSync(
    path.join(dir, "ui", "index.html"),
    `<!doctype html><meta charset="utf-8"><title>fixture</title><p>Fixture page</p><script>
const call = async (op, ...args) => (await fetch("/api/" + op, { method: "POST",
  headers: { "Content-Type": "application/json" }, body: JSON.stringify(args) }));
(async () => {
  const start = await (await call("startup")).json();
  for (const p of start.start_files) await call("open_file", p);
  const outside = (await fetch("outside.txt")).status;
  const hidden = (await call("_info")).status;
  const picture = await fetch("/api/tab_call", { method: "POST",
    headers: { "Content-Type": "application/json", Accept: "image/*, application/json" },
    body: JSON.stringify([null, "render_page", [0, 1]]) });
  const record = JSON.parse(picture.headers.get("X-Answer") || "{}");
  const bytes = new Uint8Array(await picture.arrayBuffer());
  const png = picture.headers.get("Content-Type") === "image/png" && record.page === 0 && bytes[1] === 0x50;
  await call("look_set", outside === 404 && hidden === 404 && png ? "highlighter" : "classic");
  await call("page_op", "rotate", 0, 90);
  await call("theme_set", "light");
})();
</script>`,
  );
  return path.join(dir, "velmorant");
}

function settings(h) {
  try {
    return JSON.parse(fs.readFileSync(path.join(h, ".vorlane", "settings.json"), "utf8"));
  } catch {
    return {};
  }
}

async function question() {
  const [dialog] = await until("the close question", () => windows("Unsaved changes").length === 1 && windows("Unsaved changes"));
  return dialog;
}

test("the desk colour of the look, and closing with an unsaved change asks first", async () => {
  const h = home();
  const bin = fixtureProgram(h);
  const letter = writePdf(path.join(h, "letter.pdf"));
  fs.mkdirSync(path.join(h, ".vorlane"));
  fs.writeFileSync(path.join(h, ".vorlane", "settings.json"), JSON.stringify({ theme: "dark", look: "teal" }));
  const app = start(bin, h, [letter]);
  try {
    await until("the page makes its change", () => settings(h).theme === "light");
    assert.equal(settings(h).look, "highlighter", "a link out of the page's folder and a private name answer 404; a picture comes as a PNG");
    const [window] = windows("Velmorant");
    assert.equal(pixel(window, 1300, 840), "#0d1a18", "the dark teal desk shows where the page draws nothing");

    await askToClose(display, window);
    let dialog = await question();
    screenshot("close-question.png", dialog);
    xdotool("windowfocus", "--sync", String(dialog));
    xdotool("key", "--clearmodifiers", "alt+n");
    await until("the question goes", () => windows("Unsaved changes").length === 0);
    assert.deepEqual(windows("Velmorant"), [window], "a no keeps the window");

    await askToClose(display, window);
    dialog = await question();
    xdotool("windowfocus", "--sync", String(dialog));
    xdotool("key", "--clearmodifiers", "alt+y");
    assert.equal(await app.exited, 0);
    assert.equal(fs.existsSync(path.join(h, ".vorlane", "instance.json")), false);
  } finally {
    app.kill();
  }
});

test("a picture copied in the window is on the clipboard as a PNG of its size", async () => {
  const h = home();
  const dir = path.join(h, "program");
  fs.mkdirSync(path.join(dir, "ui"), { recursive: true });
  fs.copyFileSync(BIN, path.join(dir, "velmorant"));
  // The program loads the core library from beside itself.
  fs.symlinkSync(path.join(path.dirname(BIN), "libvelmorant_core.so"), path.join(dir, "libvelmorant_core.so"));
  fs.chmodSync(path.join(dir, "velmorant"), 0o755);
  fs.symlinkSync(path.join(path.dirname(BIN), "data"), path.join(dir, "data"));
  fs.writeFileSync(
    path.join(dir, "ui", "index.html"),
    `<!doctype html><meta charset="utf-8"><title>fixture</title><script>
const call = async (op, ...args) => (await fetch("/api/" + op, { method: "POST",
  headers: { "Content-Type": "application/json" }, body: JSON.stringify(args) })).json();
(async () => {
  const start = await call("startup");
  for (const p of start.start_files) await call("open_file", p);
  const copied = await call("picture_copy", 0, 0);
  if (copied.status) await call("theme_set", "light");
})();
</script>`,
  );
  // A 40 x 30 picture drawn on a page.
  const hex = "00FF00".repeat(40 * 30) + ">";
  const objects = [
    "<</Type/Catalog/Pages 2 0 R>>",
    "<</Type/Pages/Kids[3 0 R]/Count 1>>",
    "<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 200]/Resources<</XObject<</Im1 4 0 R>>>>/Contents 5 0 R>>",
    `<</Type/XObject/Subtype/Image/Width 40/Height 30/ColorSpace/DeviceRGB/BitsPerComponent 8/Filter/ASCIIHexDecode/Length ${hex.length}>>stream\n${hex}\nendstream`,
    "<</Length 30>>stream\nq 80 0 0 60 10 10 cm /Im1 Do Q\nendstream",
  ];
  const file = path.join(h, "picture.pdf");
  fs.writeFileSync(file, "%PDF-1.4\n" + objects.map((o, i) => `${i + 1} 0 obj${o}endobj\n`).join("") + "trailer<</Root 1 0 R>>\n%%EOF\n");
  fs.mkdirSync(path.join(h, ".vorlane"));
  const app = start(path.join(dir, "velmorant"), h, [file]);
  try {
    await until("the page copies the picture", () => settings(h).theme === "light");
    const png = execFileSync("xclip", ["-selection", "clipboard", "-t", "image/png", "-o"], {
      env: { ...process.env, DISPLAY: display },
      maxBuffer: 1 << 24,
    });
    assert.equal(png.subarray(1, 4).toString("latin1"), "PNG");
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [40, 30]);
  } finally {
    app.kill();
  }
});

// A print server of the test's own: every folder in a temporary one, a file queue whose output a
// test can read, and a socket there that the window's print dialog is pointed at.
async function startPrintServer(dir) {
  for (const d of ["spool", "temp", "cache", "state", "log", "out"]) fs.mkdirSync(path.join(dir, d), { recursive: true });
  // Filters run as the print system's own user, which must reach its temporary folder.
  fs.chmodSync(dir, 0o755);
  fs.chmodSync(path.join(dir, "temp"), 0o1777);
  fs.chmodSync(path.join(dir, "out"), 0o777);
  const socket = path.join(dir, "cups.sock");
  fs.writeFileSync(
    path.join(dir, "cups-files.conf"),
    [
      `ServerRoot ${dir}`,
      `RequestRoot ${dir}/spool`,
      `TempDir ${dir}/temp`,
      `CacheDir ${dir}/cache`,
      `StateDir ${dir}/state`,
      `AccessLog ${dir}/log/access_log`,
      `ErrorLog ${dir}/log/error_log`,
      `PageLog ${dir}/log/page_log`,
      "ServerBin /usr/lib/cups",
      "DataDir /usr/share/cups",
      "FileDevice Yes",
      "",
    ].join("\n"),
  );
  fs.writeFileSync(
    path.join(dir, "cupsd.conf"),
    [`Listen ${socket}`, "LogLevel warn", "AccessLogLevel all", "WebInterface No", "Browsing No", "DefaultAuthType None",
      "<Location />", "  Order allow,deny", "  Allow all", "</Location>",
      "<Policy default>", "  <Limit All>", "    Order deny,allow", "  </Limit>", "</Policy>", ""].join("\n"),
  );
  const cupsd = spawn("/usr/sbin/cupsd", ["-f", "-c", path.join(dir, "cupsd.conf"), "-s", path.join(dir, "cups-files.conf")], { stdio: "ignore" });
  const env = { ...process.env, CUPS_SERVER: socket };
  await until("the print server", () => fs.existsSync(socket) && spawnSync("lpstat", ["-r"], { env, encoding: "utf8" }).stdout.includes("is running"), 20);
  const printed = path.join(dir, "out", "printed.ps");
  execFileSync("lpadmin", ["-p", "Test", "-E", "-v", `file://${printed}`, "-m", "drv:///sample.drv/generic.ppd"], { env, stdio: "ignore" });
  execFileSync("lpadmin", ["-d", "Test"], { env, stdio: "ignore" });
  const requests = () => {
    const log = path.join(dir, "log", "access_log");
    return fs.existsSync(log) ? fs.readFileSync(log, "utf8") : "";
  };
  return { cupsd, socket, printed, requests };
}

// Three pages of different sizes' worth of text, written by hand.
function writeThreePages(file) {
  const objects = ["<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[3 0 R 4 0 R 5 0 R]/Count 3>>"];
  for (let k = 0; k < 3; k++) objects.push("<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 200]>>");
  fs.writeFileSync(file, "%PDF-1.4\n" + objects.map((o, i) => `${i + 1} 0 obj${o}endobj\n`).join("") + "trailer<</Root 1 0 R>>\n%%EOF\n");
  return file;
}

test("Ctrl+P in the window prints every page through the system's print dialog", { skip: !fs.existsSync("/usr/sbin/cupsd") && "no print server here" }, async () => {
  const h = home();
  const server = await startPrintServer(fs.mkdtempSync(path.join(os.tmpdir(), "velmorant-cups-")));
  const doc = writeThreePages(path.join(h, "three.pdf"));
  const child = spawn(BIN, [doc], { env: { ...environment(h), CUPS_SERVER: server.socket }, stdio: "ignore" });
  try {
    await until("the page opens the file", () => log(h).includes(`INFO opened ${doc} (3 pages)`));
    const [window] = await until("the window", () => windows("Velmorant").length === 1 && windows("Velmorant"));
    xdotool("windowfocus", "--sync", String(window));
    xdotool("key", "--clearmodifiers", "ctrl+p");
    const [dialog] = await until("the print dialog", () => windows("Print").length === 1 && windows("Print"));
    // The dialog lists the system's printers a moment after it opens, chooses the default one
    // and reads its driver file from the print server; Print takes the Return once it has.
    await until("the dialog reads the test printer's driver", () => /GET \/printers\/Test\.ppd HTTP\/[0-9.]+" 200/.test(server.requests()));
    screenshot("print-dialog.png", dialog);
    xdotool("windowfocus", "--sync", String(dialog));
    xdotool("key", "--clearmodifiers", "Return");
    // The print server writes the file as the job runs (and ps2write's prolog itself holds
    // "%%EOF"): the file is whole once the server lists the job as completed.
    const printEnv = { ...process.env, CUPS_SERVER: server.socket };
    const text = await until("the printed job, completed", () => {
      const done = spawnSync("lpstat", ["-W", "completed", "-o", "Test"], { env: printEnv, encoding: "utf8" }).stdout;
      return /^Test-\d+/m.test(done) && fs.existsSync(server.printed) && fs.readFileSync(server.printed, "latin1");
    }, 90);
    assert.match(text, /^%%Pages: 3$/m);
  } finally {
    child.kill();
    server.cupsd.kill();
  }
});
