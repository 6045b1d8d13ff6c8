// SPDX-License-Identifier: AGPL-3.0-or-later
// Shared by the page tests: the developer server in a fresh home folder, Debian's Chromium,
// and small PDFs written here so that no fixture file is needed.

import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { freePort } from "../server/harness.mjs";
import { after, before } from "../timed.mjs";

export const BIN = process.env.VELMORANT_BIN;
export const OUT = process.env.VELMORANT_TEST_OUT || path.join(os.tmpdir(), "velmorant-page-shots");

const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

function answers(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, "127.0.0.1");
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

// Starts the program's developer server with HOME set to a new folder; `stop` ends it and
// removes the folder.
export async function startServer() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "velmorant-page-"));
  const server = await startServerIn(home);
  return {
    ...server,
    async stop() {
      await server.kill("SIGTERM");
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

export async function openBrowser(url) {
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: CHROMIUM_ARGS });
  const context = await browser.newContext({ viewport: { width: 1320, height: 860 } });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(e.message));
  await page.goto(url);
  await page.waitForFunction(() => document.documentElement.dataset.ready === "1");
  return { browser, page, problems };
}

// A server with a home folder of its own and a browser page showing it, for one test file.
export async function openSession() {
  const server = await startServer();
  return { server, ...(await openBrowser(server.url)) };
}

export async function closeSession({ browser, server } = {}) {
  await browser?.close();
  await server?.stop();
}

// One session for the whole test file: opened before its tests and closed after them. `set`
// takes { server, browser, page, problems } and may go on to set the file's scene up.
export function useSession(set) {
  let session = {};
  before(async () => {
    session = await openSession();
    await set(session);
  });
  after(() => closeSession(session));
}

// Opens a file as the program hands one over and waits for its tab.
export async function openFile(page, file) {
  await page.evaluate((f) => window.onFilesOpened([f]), file);
  await page.waitForSelector(`.tab-doc .tab-name:text-is("${path.basename(file)}")`);
}

// Waits for the page's next tab call of one operation (whose arguments `accept` takes) and
// answers its arguments once it is answered.
export async function answered(page, name, accept = () => true) {
  const response = await page.waitForResponse((r) => {
    if (!r.url().endsWith("/api/tab_call")) return false;
    const [, op, args] = JSON.parse(r.request().postData());
    return op === name && accept(args);
  });
  await response.finished();
  return JSON.parse(response.request().postData())[2];
}

// A page call made from inside the page, as its own modules make one.
export function pageCall(page, name, args) {
  return page.evaluate(([n, a]) => fetch(`/api/${n}`, {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(a),
  }).then((r) => r.json()), [name, args]);
}

// Ends what a test file started on a home folder of its own (startServerIn), and removes the folder.
export async function closeAll({ browser, server, keyring, fake, home }) {
  await browser?.close();
  await server?.kill();
  keyring?.stop();
  await fake?.close();
  if (home) fs.rmSync(home, { recursive: true, force: true });
}

// Adds a file to the open task by typing its path, and waits until the task lists it.
export async function addTaskPath(page, file) {
  await page.fill("#task-path", file);
  await page.click("#task-path-add");
  await page.waitForFunction((name) => [...document.querySelectorAll(".task-file-name")].some((n) => n.textContent === name), path.basename(file));
}

export function shot(page, name) {
  fs.mkdirSync(OUT, { recursive: true });
  return page.screenshot({ path: path.join(OUT, name) });
}

function escapeText(text) {
  return text.replace(/[\\()]/g, (c) => `\\${c}`);
}

// A PDF whose pages have the given widths and heights (points) and a label drawn large on each.
// Pages of different widths let a test read the page order from the page's layout.
export function writePdf(file, pages) {
  const objects = [];
  const add = (body) => objects.push(body) && objects.length;
  const catalog = add(null);
  const tree = add(null);
  const font = add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  const kids = [];
  for (const { w, h, label } of pages) {
    const text = `BT /F1 36 Tf 30 ${h - 80} Td (${escapeText(label)}) Tj ET\n0 0 1 rg 30 30 40 20 re f\n`;
    const content = add(`<< /Length ${Buffer.byteLength(text)} >>\nstream\n${text}endstream`);
    kids.push(add(`<< /Type /Page /Parent ${tree} 0 R /MediaBox [0 0 ${w} ${h}] /Resources << /Font << /F1 ${font} 0 R >> >> /Contents ${content} 0 R >>`));
  }
  objects[catalog - 1] = `<< /Type /Catalog /Pages ${tree} 0 R >>`;
  objects[tree - 1] = `<< /Type /Pages /Kids [${kids.map((k) => `${k} 0 R`).join(" ")}] /Count ${kids.length} >>`;
  let out = "%PDF-1.4\n";
  let length = out.length;
  const offsets = [];
  objects.forEach((body, i) => {
    const part = `${i + 1} 0 obj\n${body}\nendobj\n`;
    offsets.push(length);
    out += part;
    length += Buffer.byteLength(part);
  });
  const xref = length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += `${String(o).padStart(10, "0")} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root ${catalog} 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  fs.writeFileSync(file, out);
  return file;
}

// Three pages, A, B and C, 300, 320 and 340 points wide.
export function threePages(file) {
  return writePdf(file, [
    { w: 300, h: 420, label: "Page A" },
    { w: 320, h: 420, label: "Page B" },
    { w: 340, h: 420, label: "Page C" },
  ]);
}

export function encrypt(source, target, user, owner) {
  execFileSync("qpdf", ["--encrypt", user, owner, "256", "--", source, target]);
  return target;
}

// The page widths of a PDF on disk, in order, as MuPDF reads them (rotation applied).
export function widthsOnDisk(file) {
  const xml = execFileSync("mutool", ["pages", file], { encoding: "utf8" });
  const widths = [];
  for (const page of xml.split("<page ").slice(1)) {
    const box = /<MediaBox l="([-\d.]+)" b="([-\d.]+)" r="([-\d.]+)" t="([-\d.]+)"/.exec(page);
    const rot = Number((/<Rotate v="(-?\d+)"/.exec(page) || [0, 0])[1]);
    const w = Number(box[3]) - Number(box[1]);
    const h = Number(box[4]) - Number(box[2]);
    widths.push(rot % 180 ? h : w);
  }
  return widths;
}

// The CSS widths of the page placeholders in order; equal to the points times one scale.
export function shownWidths(page) {
  return page.$$eval("#pages .page", (els) => els.map((el) => el.getBoundingClientRect().width));
}

// Waits until page i's picture has been drawn and answers its natural size.
export async function drawnSize(page, i, accept = "true") {
  const handle = await page.waitForFunction(
    ([i, accept]) => {
      const img = document.querySelector(`#pages .page[data-i="${i}"] img`);
      if (!img || !img.getAttribute("src") || !img.complete || !img.naturalWidth) return false;
      const size = { w: img.naturalWidth, h: img.naturalHeight };
      return new Function("size", `return ${accept}`)(size) ? size : false;
    },
    [i, accept],
  );
  return handle.jsonValue();
}

// Starts the developer server on a home folder that outlives it (so another server can start on
// the same one), with extra environment; `kill` ends it with the given signal.
export async function startServerIn(home, env = {}) {
  if (!BIN) throw new Error("VELMORANT_BIN must name the program to test");
  const port = await freePort();
  const child = spawn(BIN, ["--serve", String(port)], {
    env: { ...process.env, HOME: home, ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  let exited = false;
  child.once("exit", () => (exited = true));
  process.once("exit", () => exited || child.kill("SIGKILL"));
  while (!(await answers(port))) {
    if (exited) throw new Error(`the developer server stopped at once:\n${output}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  const files = path.join(home, "files");
  fs.mkdirSync(files, { recursive: true });
  return {
    home,
    files,
    url: `http://127.0.0.1:${port}/index.html`,
    async kill(signal = "SIGTERM") {
      if (exited) return;
      const gone = new Promise((r) => child.once("exit", r));
      child.kill(signal);
      await gone;
    },
  };
}

// A PDF of Letter pages with lines of text (each line a string, 28 points apart from the top)
// and, optionally, an outline of { title, page, level } entries pointing at page tops.
export function writeTextPdf(file, pages, outline = []) {
  const objects = [];
  const add = (body) => objects.push(body) && objects.length;
  const catalog = add(null);
  const tree = add(null);
  const font = add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  const kids = [];
  for (const lines of pages) {
    const text = `BT /F1 16 Tf 72 720 Td ${lines.map((l) => `(${escapeText(l)}) Tj 0 -28 Td`).join(" ")} ET\n`;
    const content = add(`<< /Length ${Buffer.byteLength(text)} >>\nstream\n${text}endstream`);
    kids.push(add(`<< /Type /Page /Parent ${tree} 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 ${font} 0 R >> >> /Contents ${content} 0 R >>`));
  }
  let outlines = "";
  if (outline.length) {
    const root = add(null);
    const items = outline.map(() => add(null));
    // Level 1 entries hang from the root, deeper ones from the entry before them of one level up.
    const parents = outline.map((e, i) => {
      for (let j = i - 1; j >= 0; j--) if ((outline[j].level || 1) < (e.level || 1)) return items[j];
      return root;
    });
    const children = (p) => items.filter((_, i) => parents[i] === p);
    const link = (p) => {
      const list = children(p);
      return list.length ? ` /First ${list[0]} 0 R /Last ${list[list.length - 1]} 0 R /Count ${list.length}` : "";
    };
    outline.forEach((e, i) => {
      const siblings = children(parents[i]);
      const at = siblings.indexOf(items[i]);
      const prev = at > 0 ? ` /Prev ${siblings[at - 1]} 0 R` : "";
      const next = at < siblings.length - 1 ? ` /Next ${siblings[at + 1]} 0 R` : "";
      objects[items[i] - 1] = `<< /Title (${escapeText(e.title)}) /Parent ${parents[i]} 0 R${prev}${next}${link(items[i])} /Dest [${kids[e.page]} 0 R /XYZ 0 792 0] >>`;
    });
    objects[root - 1] = `<< /Type /Outlines${link(root)} >>`;
    outlines = ` /Outlines ${root} 0 R`;
  }
  objects[catalog - 1] = `<< /Type /Catalog /Pages ${tree} 0 R${outlines} >>`;
  objects[tree - 1] = `<< /Type /Pages /Kids [${kids.map((k) => `${k} 0 R`).join(" ")}] /Count ${kids.length} >>`;
  let out = "%PDF-1.4\n";
  const offsets = [];
  for (const [i, body] of objects.entries()) {
    offsets.push(Buffer.byteLength(out));
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  }
  const xref = Buffer.byteLength(out);
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += `${String(o).padStart(10, "0")} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root ${catalog} 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, out);
  return file;
}

// One page with a line of text and, when `field` is given, a form's text box:
// field = {name, label, rect: [x0, y0, x1, y1] in PDF points from the bottom left}.
export function writeFormPdf(file, { w, h, text, size = 20, x = 40, y, field }) {
  const content = `BT /F1 ${size} Tf ${x} ${y} Td (${escapeText(text)}) Tj ET\n`;
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R" +
      (field ? " /AcroForm << /Fields [5 0 R] /DA (/Helv 0 Tf 0 g) /DR << /Font << /Helv 3 0 R >> >> >>" : "") +
      " >>",
    "<< /Type /Pages /Kids [6 0 R] /Count 1 >>",
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
    `<< /Length ${Buffer.byteLength(content)} >>\nstream\n${content}endstream`,
    field
      ? `<< /Type /Annot /Subtype /Widget /FT /Tx /T (${escapeText(field.name)}) /TU (${escapeText(field.label)}) ` +
        `/Rect [${field.rect.join(" ")}] /F 4 /P 6 0 R /DA (/Helv 12 Tf 0 g) /V () /MK << /BC [0.5 0.5 0.5] >> >>`
      : "<< >>",
    `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${w} ${h}] /Resources << /Font << /F1 3 0 R /Helv 3 0 R >> >> ` +
      `/Contents 4 0 R${field ? " /Annots [5 0 R]" : ""} >>`,
  ];
  let out = "%PDF-1.7\n";
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(Buffer.byteLength(out));
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = Buffer.byteLength(out);
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += `${String(o).padStart(10, "0")} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  fs.writeFileSync(file, out);
  return file;
}

const AXE = createRequire(import.meta.url).resolve("axe-core/axe.min.js");

// axe-core's serious and critical findings on what the page shows now, each named after `screen`.
// `rules` switches on rules axe leaves off by default (its experimental ones).
export async function axeViolations(page, screen, rules = []) {
  if (!(await page.evaluate(() => Boolean(window.axe)))) await page.addScriptTag({ path: AXE });
  const found = await page.evaluate(async (extra) => {
    const options = { resultTypes: ["violations"], rules: Object.fromEntries(extra.map((r) => [r, { enabled: true }])) };
    const result = await window.axe.run(document, options);
    return result.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  }, rules);
  return found.map((f) => `${screen}: ${f}`);
}

// axe-core's serious and critical findings on what the page shows now, in the light look and in
// the dark one, with the check that a control's spoken name begins with its visible words; the look the page had is put back. A page of its own (the phone's) follows the
// system's look: `system` switches that instead.
export async function axeInBothLooks(page, screen, { system = false } = {}) {
  const found = [];
  const had = system ? null : await page.evaluate(() => document.documentElement.dataset.theme);
  for (const look of ["light", "dark"]) {
    if (system) await page.emulateMedia({ colorScheme: look });
    else await page.evaluate((t) => (document.documentElement.dataset.theme = t), look);
    found.push(...(await axeViolations(page, `${screen} (${look})`, ["label-content-name-mismatch"])));
  }
  if (system) await page.emulateMedia({ colorScheme: null });
  else await putLook(page, had);
  return found;
}

function putLook(page, look) {
  return page.evaluate((t) => {
    if (t === undefined || t === null) delete document.documentElement.dataset.theme;
    else document.documentElement.dataset.theme = t;
  }, look);
}

// A screenshot at a laptop's 1366 x 768 in the light and the dark look, named <name>-light.png
// and <name>-dark.png; the viewport and look are put back. `ready` runs once the size is set (to
// point at something again, say).
export async function shotsInBothLooks(page, name, { system = false, ready = async () => {} } = {}) {
  const size = page.viewportSize();
  const had = system ? null : await page.evaluate(() => document.documentElement.dataset.theme);
  if (!system) await page.setViewportSize({ width: 1366, height: 768 });
  await ready();
  for (const look of ["light", "dark"]) {
    if (system) await page.emulateMedia({ colorScheme: look });
    else await page.evaluate((t) => (document.documentElement.dataset.theme = t), look);
    await shot(page, `${name}-${look}.png`);
  }
  if (system) await page.emulateMedia({ colorScheme: null });
  else await putLook(page, had);
  if (!system && size) await page.setViewportSize(size);
}
