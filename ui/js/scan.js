// SPDX-License-Identifier: AGPL-3.0-or-later
// "Scan a paper document": the scan tray's panel. Pages come from the scanner or a phone (its
// code shown here); they can be turned, removed and put in order (dragged, with their Move
// buttons or with the arrow keys), then made into one PDF. The tray lives while the panel is
// open; closing it throws the pages away, so the panel asks first while it holds pages that
// aren't in a PDF yet.

import { call } from "./api.js";
import { openPaths } from "./documents.js";
import { askDiscard } from "./dialogs.js";
import { showInFolderButton } from "./folder.js";
import { button, make } from "./make.js";
import { showError } from "./notify.js";

const $ = (id) => document.getElementById(id);
const POLL_MS = 700;

let timer = null;
let changes = 0;  // counts the tray's own changes, asked and answered, so that an older status is not shown over them
let open = false;
const thumbs = new Map();  // key -> data URL
let pages = [];
let folder = "";
let dragged = null;
let made = "";  // the tray as it was when its PDF was made
let leave = null;

// What would be lost: the pages in the tray, in their order and turns.
const trayState = () => JSON.stringify(pages.map((p) => [p.id, p.key]));

const SCANNER_WORDS = {
  running: "Scanning a page…",
  done: "The scanned page is in the tray.",
  cancelled: "The scan was cancelled.",
};

export function initScan() {
  const home = document.querySelector("#home .home-inner");
  const tasks = $("tasks");
  if (!home || !tasks) return;
  const section = make("section", { class: "scan-home", "aria-labelledby": "scan-home-heading" },
    make("h2", { id: "scan-home-heading", text: "Scan a paper document" }),
    make("p", { class: "scan-home-lead", text: "Scan pages with your scanner or your phone's camera and make them into one PDF." }),
    button("Scan a paper document", openScan, "primary scan-open"));
  section.querySelector("button").id = "scan-open";
  home.insertBefore(section, tasks);
  const dialog = make("dialog", { class: "dialog scan-dialog", id: "scan-dialog", "aria-labelledby": "scan-title" });
  dialog.addEventListener("close", closed);
  document.body.append(dialog);
  leave = guardPages(dialog);
}

// Escape and Close ask before pages that aren't in a PDF yet are thrown away.
function guardPages(dialog) {
  let asking = false;
  const ask = async () => {
    if (asking) return;
    if (pages.length === 0 || trayState() === made) return dialog.close();
    asking = true;
    const n = pages.length;
    const away = await askDiscard({
      title: `Throw away the ${n === 1 ? "page" : `${n} pages`} in the tray?`,
      text: "They aren't in a PDF yet. Make PDF keeps them.",
      yes: "Throw them away",
      keep: "Keep them",
    });
    asking = false;
    if (away) dialog.close();
  };
  dialog.addEventListener("keydown", (event) => {
    if (event.key !== "Escape" || event.defaultPrevented || !dialog.open) return;
    event.preventDefault();
    ask();
  });
  dialog.addEventListener("cancel", (event) => {
    event.preventDefault();
    ask();
  });
  return ask;
}

async function openScan() {
  const dialog = $("scan-dialog");
  thumbs.clear();
  pages = [];
  made = "";
  const answer = await call("scan_start");
  if (answer.error) return showError(answer.error);
  folder = answer.folder;
  render(answer.paper);
  open = true;
  if (!dialog.open) dialog.showModal();
  poll();
}

function closed() {
  if (!open) return;
  open = false;
  clearTimeout(timer);
  timer = null;
  void call("scan_stop");
}

function render(paper) {
  const dialog = $("scan-dialog");
  const paperChoice = make("select", { id: "scan-paper" },
    make("option", { value: "auto", text: `Auto (${paper === "letter" ? "Letter" : "A4"})` }),
    make("option", { value: "a4", text: "A4" }),
    make("option", { value: "letter", text: "Letter" }),
    make("option", { value: "image", text: "As the picture" }));
  dialog.replaceChildren(
    make("h2", { id: "scan-title", text: "Scan a paper document" }),
    make("div", { class: "scan-sources" },
      make("div", { class: "scan-source" },
        button("Use the scanner", useScanner, "scan-device"),
        make("p", { class: "scan-state", id: "scan-scanner-state", "aria-live": "polite" })),
      make("div", { class: "scan-source" },
        button("Use your phone", usePhone, "scan-phone"),
        make("div", { class: "scan-phone-box", id: "scan-phone-box", hidden: true }),
        make("p", { class: "scan-notice", id: "scan-notice", role: "status", hidden: true }))),
    make("h3", { class: "scan-tray-title", text: "Pages" }),
    make("p", { class: "scan-empty", id: "scan-empty", text: "Pages you scan or photograph appear here. Drag them into order, or use the arrow keys on a page." }),
    make("ol", { class: "scan-tray", id: "scan-tray", "aria-label": "Pages in the tray" }),
    make("div", { class: "scan-options" },
      make("label", { class: "scan-check" },
        make("input", { type: "checkbox", id: "scan-clean", checked: true }), " Clean up (make photos look like a scan)"),
      make("label", { for: "scan-paper", text: "Paper" }), paperChoice,
      make("label", { for: "scan-folder", text: "Save in" }),
      make("div", { class: "scan-folder-row" },
        make("input", { type: "text", id: "scan-folder", value: folder, readonly: true }),
        button("Choose…", chooseFolder, "scan-folder-choose"))),
    make("div", { class: "scan-result", id: "scan-result", "aria-live": "polite" }),
    make("div", { class: "dialog-buttons" },
      button("Close", () => leave(), "scan-close"),
      button("Make PDF", makePdf, "primary scan-make")));
  dialog.querySelector(".scan-device").id = "scan-device";
  dialog.querySelector(".scan-phone").id = "scan-phone";
  dialog.querySelector(".scan-make").id = "scan-make";
  dialog.querySelector(".scan-close").id = "scan-close";
  dialog.querySelector(".scan-folder-choose").setAttribute("aria-label", "Choose the folder to save the PDF in");
  showPages();
}

async function useScanner() {
  const answer = await call("scan_device");
  if (answer.error) return showError(answer.error);
  $("scan-scanner-state").textContent = SCANNER_WORDS.running;
  poll();
}

async function usePhone() {
  const answer = await call("scan_phone_start");
  const box = $("scan-phone-box");
  if (answer.error) {
    box.hidden = false;
    box.replaceChildren(make("p", { class: "scan-error", role: "alert", text: answer.error }));
    return;
  }
  $("scan-notice").hidden = true;
  box.hidden = false;
  box.replaceChildren(
    make("img", { class: "scan-qr", id: "scan-qr", src: answer.qr, alt: "QR code of the phone's address", width: 180, height: 180 }),
    make("div", { class: "scan-phone-text" },
      make("p", { text: "Point your phone's camera at the code, or type this address in its browser:" }),
      make("p", { class: "scan-url", id: "scan-url", text: answer.url }),
      make("p", { class: "scan-phone-count", id: "scan-phone-count", text: "No photos yet." }),
      button("Stop using the phone", stopPhone, "scan-phone-stop")));
}

async function stopPhone() {
  await call("scan_phone_stop");
  $("scan-phone-box").hidden = true;
}

async function poll() {
  clearTimeout(timer);
  if (!open) return;
  const known = pages.map((p) => p.key).filter((k) => thumbs.has(k));
  const asked = changes;
  const status = await call("scan_status", known);
  if (!open) return;
  // A status asked for before a change of the tray's own answered is older than what is shown.
  if (!status.error && asked === changes) show(status);
  clearTimeout(timer);
  timer = setTimeout(poll, POLL_MS);
}

function show(status) {
  let fresh = false;
  for (const p of status.pages) {
    if (p.thumb && thumbs.get(p.key) !== p.thumb) {
      thumbs.set(p.key, p.thumb);
      fresh = true;
    }
  }
  const before = pages.map((p) => p.key).join();
  pages = status.pages;
  if (fresh || before !== pages.map((p) => p.key).join()) showPages();
  const scanner = status.scanner || {};
  const state = $("scan-scanner-state");
  if (scanner.state === "running") state.textContent = SCANNER_WORDS.running;
  else if (scanner.state === "done" || scanner.state === "cancelled") state.textContent = SCANNER_WORDS[scanner.state];
  else if (scanner.error) state.textContent = scanner.error;
  $("scan-device").disabled = scanner.state === "running";
  const count = $("scan-phone-count");
  if (count && status.phone) {
    const n = status.phone.uploads;
    count.textContent = n ? `${n} photo${n === 1 ? "" : "s"} sent from the phone.` : "No photos yet.";
    if (!status.phone.running) $("scan-phone-box").hidden = true;
  }
  const notice = $("scan-notice");
  notice.hidden = !status.notice;
  notice.textContent = status.notice || "";
}

function showPages() {
  const list = $("scan-tray");
  // Drawn again, the page that had the focus (or one of its buttons) keeps it.
  const focused = document.activeElement?.closest?.(".scan-page");
  const keep = focused && list.contains(focused) ? { id: focused.dataset.id, tool: document.activeElement.dataset.tool } : null;
  $("scan-empty").hidden = pages.length > 0;
  $("scan-make").disabled = pages.length === 0;
  list.replaceChildren(...pages.map((p, i) => pageItem(p, i)));
  if (keep) focusPage(keep.id, keep.tool);
}

function focusPage(id, tool) {
  const item = [...$("scan-tray").children].find((li) => li.dataset.id === id);
  if (!item) return;
  const button = tool && item.querySelector(`[data-tool="${tool}"]`);
  (button && !button.disabled ? button : item).focus();
}

function pageItem(p, i) {
  const label = `Page ${i + 1}`;
  const last = i === pages.length - 1;
  const earlier = iconButton("←", `Move ${label} earlier`, () => act("move", p.id, i - 1), "earlier");
  const later = iconButton("→", `Move ${label} later`, () => act("move", p.id, i + 1), "later");
  earlier.disabled = i === 0;
  later.disabled = last;
  const item = make("li", {
    class: `scan-page${p.landscape ? " landscape" : ""}`, draggable: "true", "data-id": p.id, tabindex: "0",
    "aria-label": `${label} of ${pages.length}`, "aria-keyshortcuts": "ArrowLeft ArrowRight",
  },
    make("img", { class: "scan-thumb", src: thumbs.get(p.key) || "", alt: label }),
    make("div", { class: "scan-page-order" }, earlier, make("span", { class: "scan-page-label", text: label }), later),
    make("div", { class: "scan-page-tools" },
      iconButton("↺", `Turn ${label} to the left`, () => act("rotate", p.id, -1)),
      iconButton("↻", `Turn ${label} to the right`, () => act("rotate", p.id, 1)),
      iconButton("✕", `Remove ${label}`, () => act("delete", p.id, null))));
  item.addEventListener("dragstart", (event) => {
    dragged = p.id;
    event.dataTransfer.effectAllowed = "move";
    event.dataTransfer.setData("text/plain", p.id);
    item.classList.add("dragging");
  });
  item.addEventListener("dragend", () => item.classList.remove("dragging"));
  // On a focused page the arrow keys move it: left and up earlier, right and down later.
  item.addEventListener("keydown", (event) => {
    if (event.target !== item || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
    const step = { ArrowLeft: -1, ArrowUp: -1, ArrowRight: 1, ArrowDown: 1 }[event.key];
    if (!step) return;
    event.preventDefault();
    const to = i + step;
    if (to >= 0 && to < pages.length) act("move", p.id, to);
  });
  item.addEventListener("dragover", (event) => {
    event.preventDefault();
    event.dataTransfer.dropEffect = "move";
  });
  item.addEventListener("drop", (event) => {
    event.preventDefault();
    const id = dragged || event.dataTransfer.getData("text/plain");
    dragged = null;
    if (id && id !== p.id) act("move", id, i);
  });
  return item;
}

function iconButton(text, label, onClick, tool = "") {
  const b = button(text, onClick, "quiet scan-tool");
  b.setAttribute("aria-label", label);
  b.title = label;
  if (tool) b.dataset.tool = tool;
  return b;
}

async function act(op, id, arg) {
  changes += 1;
  const answer = await call("scan_page", op, id, arg);
  changes += 1;
  if (answer.error) return showError(answer.error);
  show(answer);
  // A turned page's new picture comes with the next status.
  poll();
}

async function chooseFolder() {
  const answer = await call("pick_folder");
  if (answer.error) return showError(answer.error);
  if (answer.path) {
    folder = answer.path;
    $("scan-folder").value = folder;
  }
}

async function makePdf() {
  const make_button = $("scan-make");
  const result = $("scan-result");
  make_button.disabled = true;
  result.replaceChildren(make("p", { class: "scan-busy", text: "Making the PDF…" }));
  const sent = trayState();
  const answer = await call("scan_make_pdf", { clean: $("scan-clean").checked, paper: $("scan-paper").value, folder });
  make_button.disabled = pages.length === 0;
  if (answer.error) {
    result.replaceChildren(make("p", { class: "scan-error", role: "alert", text: answer.error }));
    return;
  }
  made = sent;
  const openIt = button("Open", () => {
    $("scan-dialog").close();
    openPaths([answer.path]);
  }, "primary scan-open-pdf");
  openIt.setAttribute("aria-label", `Open ${answer.name}`);
  const showIt = showInFolderButton(answer.path, answer.name, "scan-show");
  result.replaceChildren(
    make("p", { class: "scan-done", id: "scan-done", text: answer.status }),
    make("div", { class: "scan-result-actions" }, openIt, showIt));
}
