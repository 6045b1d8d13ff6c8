// SPDX-License-Identifier: AGPL-3.0-or-later
// Open documents: one tab each, opening (with the password question), switching, closing, and
// the calls that change a document. Every call names its tab, so a slow answer about one
// document never lands on another.

import { call, tabCall } from "./api.js";
import { showCopyNote } from "./copy-note.js";
import { askClose, askPassword } from "./dialogs.js";
import { showInFolderButton } from "./folder.js";
import { icon } from "./icons.js";
import { pageTool } from "./page-tools.js";
import { hideError, progress, report, showError, status } from "./notify.js";
import { showOpening } from "./opening.js";
import { Viewer } from "./viewer.js";

const $ = (id) => document.getElementById(id);

const docs = new Map();
let current = null;
let viewer = null;
let onHome = () => {};
let started = null;
let opening = Promise.resolve();

function makeDoc(info) {
  return { tab: info.tab, info, scale: 1, fit: "auto", cur: 0, offset: 0, gen: 0, chain: Promise.resolve(), kept: null };
}

function displayName(info) {
  return info.name || "Untitled.pdf";
}

export function initDocuments({ ready, homeShown }) {
  started = ready;
  onHome = homeShown;
  viewer = new Viewer({
    onCurrent: updateToolbar,
    onPageMenu: openPageMenu,
    onPageMenuAction: (action, i) => act(action, i),
    onMove: (i, to) => pageAction("move", i, to),
    onClosed: (tab, sentence) => lost(tab, sentence),
  });
  $("tab-home").addEventListener("click", () => showHome());
  setUpStrip();
  $("toolbar").addEventListener("click", (event) => {
    const button = event.target.closest("button[data-act]");
    if (button && current) act(button.dataset.act, current.cur);
  });
  // The box follows the view except while a number is being typed into it.
  const pageInput = $("page-input");
  pageInput.addEventListener("input", () => (pageInput.dataset.typing = "1"));
  pageInput.addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      goToTyped();
      pageInput.select();
    }
  });
  pageInput.addEventListener("change", goToTyped);
  pageInput.addEventListener("blur", () => {
    delete pageInput.dataset.typing;
    if (current) updateToolbar(current);
  });
  setUpPageMenu();
  $("offer-restore").addEventListener("click", () => answerOffer(true));
  $("offer-discard").addEventListener("click", () => answerOffer(false));
}

function goToTyped() {
  delete $("page-input").dataset.typing;
  if (!current) return;
  const n = parseInt($("page-input").value, 10);
  if (Number.isFinite(n)) viewer.goTo(n - 1);
  updateToolbar(current);
}

// A form box being typed in hands its value over only when it loses focus. Whatever saves,
// closes, switches tab, opens another file or quits hands it over first: the blur queues its
// set_field at once, and the answer waits for every queued change. `keep` gives the focus back.
// Words typed elsewhere and not yet added (a new text box) are handed over by the hooks that
// modules above this one give `addHandOver`; each queues its change at once, as the blur does.
const handOvers = [];

// What the reading aids above this module do when a document arrives (its remembered place),
// is shown, changes, moves to another page, or is about to close (the place is written first).
const reading = { arrived() {}, shown() {}, changed() {}, moved() {}, async closing() {} };

export function setReadingHooks(hooks) {
  Object.assign(reading, hooks);
}

export function addHandOver(fn) {
  handOvers.push(fn);
}

export async function handOver({ keep = false } = {}) {
  const el = document.activeElement;
  if (el instanceof HTMLElement && el.closest(".page-fields")) {
    el.blur();
    if (keep) el.focus({ preventScroll: true });
  }
  for (const fn of handOvers) fn();
  await Promise.all([...docs.values()].map((d) => d.chain));
}

// Opens files one after another: only one locked file can wait for its password at a time.
export function openPaths(paths) {
  const list = (Array.isArray(paths) ? paths : [paths]).filter((p) => typeof p === "string" && p.trim());
  const handed = handOver();
  const run = opening.then(async () => {
    await handed;
    await started;
    for (const path of list) await openOne(() => call("open_file", path), baseName(path), !/\.pdf$/i.test(path));
  });
  opening = run.catch(() => {});
  return run;
}

export function openWith(request, label) {
  const handed = handOver();
  const run = opening.then(async () => {
    await handed;
    await started;
    await openOne(request, label);
  });
  opening = run.catch(() => {});
  return run;
}

function baseName(path) {
  return String(path).split(/[\\/]/).filter(Boolean).pop() || String(path);
}

// `copied`: the file opens through a PDF copy, which may take a while to make.
async function openOne(request, label, copied = false) {
  status(label ? `Opening ${label}…` : "Opening…");
  const waiting = copied && label ? showOpening(label) : null;
  try {
    let record;
    try {
      record = await request();
    } finally {
      waiting?.done();
    }
    await openAnswered(record, label);
  } finally {
    progress("");
  }
}

async function openAnswered(record, label) {
  while (record && record.needs_password) {
    const password = await askPassword(record.name || label, Boolean(record.wrong));
    if (password === null) {
      status(`${record.name || label} wasn't opened.`);
      return;
    }
    record = await call("unlock", password);
  }
  if (!record || record.cancelled) {
    status("");
    return;
  }
  if (record.stopped) {
    status(record.status || "");
    return;
  }
  if (record.error) {
    status("");
    showError(record.error);
    return;
  }
  hideError();
  let doc = docs.get(record.tab);
  if (doc) {
    doc.info = record;
  } else {
    doc = makeDoc(record);
    reading.arrived(doc, record);
    docs.set(doc.tab, doc);
  }
  if (record.kept) doc.kept = record.kept;
  renderTabs();
  showDoc(doc, false);
  if (record.already) status(record.status || `${displayName(record)} is already open.`);
  else {
    const n = record.pages.length;
    status(`${displayName(record)} is open - ${n} ${n === 1 ? "page" : "pages"}.`);
  }
  if (!record.already) document.dispatchEvent(new CustomEvent("doc-opened", { detail: record }));
}

// The document's tab goes on screen; `tell` asks the program to switch too.
async function showDoc(doc, tell = true) {
  if (tell) {
    // What is being typed is handed to its own document; the switch needn't wait for that
    // document's queued changes, a long save among them.
    handOver();
    const answer = await call("tab_switch", doc.tab);
    if (answer.error) {
      if (answer.closed) lost(doc.tab, answer.error);
      else showError(answer.error);
      return;
    }
    doc.info = answer;
  }
  current = doc;
  $("home").hidden = true;
  $("viewer").hidden = false;
  $("viewer").setAttribute("aria-labelledby", `tab-${doc.tab}`);
  viewer.show(doc);
  renderTabs({ reveal: true });
  updateToolbar(doc);
  showOffer();
  showCopyNote(doc.info);
  reading.shown(doc);
  document.dispatchEvent(new CustomEvent("doc-shown", { detail: doc }));
}

export function showHome() {
  handOver();
  if (current) viewer.hide();
  current = null;
  $("viewer").hidden = true;
  $("home").hidden = false;
  showOffer();
  showCopyNote(null);
  renderTabs({ reveal: true });
  onHome();
}

export function currentDoc() {
  return current;
}

function renderTabs({ reveal = false } = {}) {
  const strip = $("tabstrip");
  // The tabs are made again: the strip stays where the person scrolled it.
  const scrolled = strip.scrollLeft;
  for (const el of strip.querySelectorAll(".tab-doc")) el.remove();
  $("tab-home").setAttribute("aria-selected", String(current === null));
  // Every tab is a stop of Tab of its own, the home tab as much as a document's.
  $("tab-home").tabIndex = 0;
  for (const doc of docs.values()) {
    const name = displayName(doc.info);
    const wrap = document.createElement("div");
    wrap.className = "tab tab-doc";
    wrap.setAttribute("role", "presentation");
    wrap.dataset.tab = doc.tab;
    const selected = doc === current;
    wrap.classList.toggle("selected", selected);
    const button = document.createElement("button");
    button.type = "button";
    button.className = "tab-name quiet";
    button.id = `tab-${doc.tab}`;
    button.setAttribute("role", "tab");
    button.setAttribute("aria-selected", String(selected));
    button.setAttribute("aria-controls", "viewer");
    button.title = doc.info.path || name;
    button.textContent = name;
    if (doc.info.dirty) button.setAttribute("aria-label", `${name}, not saved`);
    button.addEventListener("click", () => {
      if (doc !== current) showDoc(doc);
    });
    button.setAttribute("aria-keyshortcuts", "Delete");
    button.addEventListener("keydown", (event) => {
      if (event.key === "Delete") {
        event.preventDefault();
        closeTab(doc.tab);
      }
    });
    button.addEventListener("focus", () => revealTab(wrap));
    wrap.append(button);
    if (doc.info.locked) {
      const lock = document.createElement("span");
      lock.className = "tab-lock";
      lock.title = "Protected with a password";
      lock.innerHTML = `<span class="icon">${icon("lock")}</span>`;
      wrap.append(lock);
    }
    if (doc.info.dirty) {
      const dot = document.createElement("span");
      dot.className = "tab-dirty";
      dot.title = "Not saved";
      wrap.append(dot);
    }
    const close = document.createElement("button");
    close.type = "button";
    close.className = "tab-close";
    close.title = `Close ${name}`;
    // A tab list holds only tabs: the close button is for the pointer, Ctrl+W and Delete on the
    // tab close it from the keyboard.
    close.tabIndex = -1;
    close.setAttribute("aria-hidden", "true");
    close.innerHTML = icon("close");
    close.addEventListener("click", () => closeTab(doc.tab));
    wrap.append(close);
    strip.append(wrap);
  }
  strip.scrollLeft = scrolled;
  fitStrip();
  if (reveal) revealTab(strip.querySelector(".tab-doc.selected") || $("tab-home"));
  if (!$("tabs-menu").hidden) fillTabsMenu();
  document.title = current ? `${displayName(current.info)} - ${document.body.dataset.product || ""}` : document.body.dataset.product || "";
  if (current) $("doc-title").textContent = displayName(current.info);
}

// Many tabs are wider than the window. The strip scrolls (with the ordinary wheel too), the tab on
// screen is brought into view whenever it is opened or chosen, and a menu at the strip's end
// lists every open document for the ones scrolled out of sight.
function setUpStrip() {
  const strip = $("tabstrip");
  strip.addEventListener("wheel", (event) => {
    if (event.ctrlKey || event.metaKey || strip.scrollWidth <= strip.clientWidth) return;
    const delta = Math.abs(event.deltaX) > Math.abs(event.deltaY) ? event.deltaX : event.deltaY;
    const unit = event.deltaMode === 1 ? 16 : event.deltaMode === 2 ? strip.clientWidth : 1;
    event.preventDefault();
    strip.scrollLeft += delta * unit;
  }, { passive: false });
  // The arrow keys move between tabs, as in any tab list; Tab still stops at each one.
  strip.addEventListener("keydown", (event) => {
    if (!["ArrowLeft", "ArrowRight", "Home", "End"].includes(event.key) || event.altKey || event.ctrlKey || event.metaKey) return;
    const tabs = [...strip.querySelectorAll('[role="tab"]')];
    const at = tabs.indexOf(document.activeElement);
    if (at < 0) return;
    event.preventDefault();
    const to = event.key === "Home" ? 0 : event.key === "End" ? tabs.length - 1
      : Math.max(0, Math.min(tabs.length - 1, at + (event.key === "ArrowRight" ? 1 : -1)));
    tabs[to].focus();
  });
  new ResizeObserver(() => {
    fitStrip();
    revealTab(strip.querySelector(".tab-doc.selected"));
  }).observe($("topbar"));

  const button = $("tabs-menu-button");
  const menu = $("tabs-menu");
  button.innerHTML = icon("down");
  button.addEventListener("click", () => (menu.hidden ? openTabsMenu() : closeTabsMenu()));
  menu.addEventListener("click", async (event) => {
    const item = event.target.closest("button[data-tab]");
    const doc = item && docs.get(item.dataset.tab);
    if (!doc) return;
    closeTabsMenu(false);
    if (doc !== current) await showDoc(doc);
    $(`tab-${doc.tab}`)?.focus();
  });
  menu.addEventListener("keydown", (event) => {
    const items = [...menu.querySelectorAll("button")];
    const at = items.indexOf(document.activeElement);
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      closeTabsMenu();
    } else if (["ArrowDown", "ArrowUp", "Home", "End"].includes(event.key)) {
      event.preventDefault();
      const step = event.key === "ArrowDown" ? 1 : -1;
      const to = event.key === "Home" ? 0 : event.key === "End" ? items.length - 1 : (at + step + items.length) % items.length;
      items[to]?.focus();
    } else if (event.key === "Delete" && at >= 0) {
      event.preventDefault();
      const tab = items[at].dataset.tab;
      closeTabsMenu();
      closeTab(tab);
    } else if (event.key === "Tab") {
      closeTabsMenu(false);
    }
  });
  document.addEventListener("pointerdown", (event) => {
    if (!menu.hidden && !menu.contains(event.target) && !button.contains(event.target)) closeTabsMenu(false);
  });
}

// The menu button is there only while some tabs are out of sight.
function fitStrip() {
  const strip = $("tabstrip");
  const button = $("tabs-menu-button");
  const over = strip.scrollWidth > strip.clientWidth + 1;
  if (button.hidden === over) button.hidden = !over;
  if (!over && !$("tabs-menu").hidden) closeTabsMenu(false);
}

// Scrolls the strip just enough to show the whole tab, its close button with it.
function revealTab(el) {
  const strip = $("tabstrip");
  if (!el || !strip.contains(el)) return;
  const box = strip.getBoundingClientRect();
  const tab = el.getBoundingClientRect();
  if (tab.left < box.left) strip.scrollLeft -= box.left - tab.left;
  else if (tab.right > box.right) strip.scrollLeft += tab.right - box.right;
}

function fillTabsMenu() {
  const menu = $("tabs-menu");
  menu.replaceChildren();
  for (const doc of docs.values()) {
    const item = document.createElement("button");
    item.type = "button";
    item.setAttribute("role", "menuitemradio");
    item.setAttribute("aria-checked", String(doc === current));
    item.setAttribute("aria-keyshortcuts", "Delete");
    item.dataset.tab = doc.tab;
    item.className = "tabs-menu-item";
    item.title = doc.info.path || displayName(doc.info);
    item.textContent = displayName(doc.info);
    if (doc.info.dirty) item.setAttribute("aria-label", `${displayName(doc.info)}, not saved`);
    menu.append(item);
  }
}

function openTabsMenu() {
  const menu = $("tabs-menu");
  const button = $("tabs-menu-button");
  fillTabsMenu();
  menu.hidden = false;
  button.setAttribute("aria-expanded", "true");
  const box = button.getBoundingClientRect();
  const size = menu.getBoundingClientRect();
  menu.style.left = `${Math.max(8, Math.min(box.right - size.width, window.innerWidth - size.width - 8))}px`;
  menu.style.top = `${box.bottom + 4}px`;
  (menu.querySelector('[aria-checked="true"]') || menu.querySelector("button"))?.focus();
}

function closeTabsMenu(refocus = true) {
  $("tabs-menu").hidden = true;
  $("tabs-menu-button").setAttribute("aria-expanded", "false");
  if (refocus) $("tabs-menu-button").focus();
}

export function switchBy(step) {
  const list = [null, ...docs.values()];
  const at = list.indexOf(current);
  const next = list[(at + step + list.length) % list.length];
  if (next) showDoc(next);
  else showHome();
}

// Closes a document's tab, asking first when it has changes that aren't saved.
export async function closeTab(tab) {
  if (!docs.has(tab)) return false;
  await handOver();
  const doc = docs.get(tab);
  if (!doc) return false;
  if (doc.info.dirty) {
    const choice = await askClose(displayName(doc.info));
    if (choice === "cancel") return false;
    if (choice === "save") {
      const saved = await tabCall(tab, "save", []);
      if (saved.error) {
        showError(saved.error);
        if (saved.closed) lost(tab);
        return false;
      }
      if (saved.cancelled) return false;
      status(saved.status || "");
    } else {
      await tabCall(tab, "kept_discard", [true]);
    }
  }
  await reading.closing(doc);
  const answer = await tabCall(tab, "close_document", []);
  if (answer.error && !answer.closed) {
    showError(answer.error);
    return false;
  }
  forget(doc);
  status(`${displayName(doc.info)} was closed.`);
  return true;
}

function forget(doc) {
  const order = [...docs.keys()];
  const at = order.indexOf(doc.tab);
  docs.delete(doc.tab);
  if (current === doc) {
    viewer.hide();
    current = null;
    const rest = [...docs.values()];
    const next = rest[Math.min(at, rest.length - 1)];
    if (next) showDoc(next);
    else showHome();
  } else {
    renderTabs();
  }
}

// The program says the tab is gone (closed elsewhere): drop it here too.
function lost(tab, sentence) {
  const doc = docs.get(tab);
  if (sentence) showError(sentence);
  if (doc) forget(doc);
}

export const Tabs = {
  // Answers true when a document tab was on screen: it is then closed (after the question
  // about unsaved changes), and the window itself stays open.
  closeKey() {
    if (!current) return false;
    closeTab(current.tab);
    return true;
  },
  close: closeTab,
  list: () => [...docs.values()].map((d) => ({ tab: d.tab, name: displayName(d.info), dirty: Boolean(d.info.dirty) })),
  active: () => (current ? current.tab : null),
};

// Runs changes to one document one after another, so a double click can't race itself.
function queued(doc, job) {
  const run = doc.chain.then(job);
  doc.chain = run.catch(() => {});
  return run;
}

// Takes a record that may carry a DocumentInfo; answers false for a refusal.
function take(doc, record, { redraw }) {
  if (record.error) {
    showError(record.error);
    if (record.closed) lost(doc.tab);
    return false;
  }
  if (record.cancelled) return false;
  hideError();
  if (Array.isArray(record.pages)) {
    doc.info = record;
    if (redraw) viewer.refresh(doc);
    reading.changed(doc);
  }
  if (typeof record.status === "string") status(record.status);
  renderTabs();
  if (doc === current) updateToolbar(doc);
  return true;
}

// A save. A document opened from an Office file is saved as a PDF beside it, under a name the
// person didn't choose, so the status line says where it went and offers its folder.
async function saveAs(doc, op, args) {
  const record = await tabCall(doc.tab, op, args);
  if (!take(doc, record, { redraw: false })) return false;
  if (record.saved && doc.info.converted) $("status").append(" ", showInFolderButton(record.saved, "", "quiet status-action"));
  return true;
}

// An edit of the document on screen: its answer is shown and the pages it names are drawn
// again (all of them when it names none). Answers the record, or null for a refusal.
export function edit(name, args) {
  const doc = current;
  if (!doc) return Promise.resolve(null);
  return queued(doc, async () => {
    const record = await tabCall(doc.tab, name, args);
    if (!take(doc, record, { redraw: false })) return null;
    if (Array.isArray(record.changed)) viewer.redraw(doc, record.changed);
    else viewer.refresh(doc);
    return record;
  });
}

// The finished result of a document's background edit, taken as an edit's answer is.
export function tookEdit(doc, record) {
  return queued(doc, async () => {
    if (!take(doc, record, { redraw: false })) return null;
    if (Array.isArray(record.changed)) viewer.redraw(doc, record.changed);
    else viewer.refresh(doc);
    return record;
  });
}

export function act(action, i) {
  const doc = current;
  if (!doc) return;
  handOver({ keep: true });
  switch (action) {
    case "undo":
    case "redo":
      return queued(doc, async () => take(doc, await tabCall(doc.tab, action, []), { redraw: true }));
    case "rotate-left":
      return pageAction("rotate", i, -90);
    case "rotate-right":
      return pageAction("rotate", i, 90);
    case "delete":
    case "duplicate":
    case "blank":
    case "extract":
      return pageAction(action, i);
    case "move-up":
      return pageAction("move", i, i - 1);
    case "move-down":
      return pageAction("move", i, i + 1);
    case "save":
      return queued(doc, () => saveAs(doc, "save", []));
    case "save-as":
      return queued(doc, () => saveAs(doc, "save_as", [null]));
    case "zoom-in":
      return viewer.zoomStep(1);
    case "zoom-out":
      return viewer.zoomStep(-1);
    case "fit-width":
      return viewer.setFit("width");
    case "fit-page":
      return viewer.setFit("page");
    case "spread":
      return viewer.setSpread(!doc.spread);
    case "insert-files":
    case "page-picture":
      return pageTool(action, i, { doc, edit, viewer });
  }
}

// Ctrl+wheel zooms around the point under the pointer.
export function zoomAt(direction, point) {
  if (!current) return;
  handOver({ keep: true });
  viewer.zoomStep(direction, point);
}

function pageAction(op, i, arg) {
  const doc = current;
  if (!doc) return;
  const args = arg === undefined ? [op, i] : [op, i, arg];
  return queued(doc, async () => {
    const record = await tabCall(doc.tab, "page_op", args);
    const count = Array.isArray(record.pages) ? record.pages.length : 0;
    const changesPages = op !== "extract";
    if (!take(doc, record, { redraw: false })) return;
    if (!changesPages || doc !== current) return;
    if (op === "move") doc.cur = Math.max(0, Math.min(count - 1, arg));
    else if (op === "duplicate" || op === "blank") doc.cur = Math.min(count - 1, i + 1);
    else doc.cur = Math.min(count - 1, i);
    viewer.refresh(doc);
    viewer.goTo(doc.cur);
    if (op === "move") viewer.thumbEls[doc.cur]?.focus();
  });
}

function updateToolbar(doc) {
  if (doc !== current) return;
  const info = doc.info;
  const count = info.pages.length;
  const bar = $("toolbar");
  bar.querySelector('[data-act="undo"]').disabled = !info.can_undo;
  bar.querySelector('[data-act="redo"]').disabled = !info.can_redo;
  bar.querySelector('[data-act="delete"]').disabled = count < 2;
  const input = $("page-input");
  if (!input.dataset.typing) input.value = String(doc.cur + 1);
  $("page-count").textContent = `of ${count}`;
  reading.moved(doc);
}

// The tools menu of one page picture.
let menuPage = 0;
let menuReturn = null;

function setUpPageMenu() {
  const menu = $("page-menu");
  menu.addEventListener("click", (event) => {
    const button = event.target.closest("button[data-act]");
    if (!button) return;
    closePageMenu();
    act(button.dataset.act, menuPage);
  });
  menu.addEventListener("keydown", (event) => {
    const items = [...menu.querySelectorAll("button:not(:disabled)")];
    const at = items.indexOf(document.activeElement);
    if (event.key === "Escape") {
      event.preventDefault();
      closePageMenu();
    } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      const step = event.key === "ArrowDown" ? 1 : -1;
      items[(at + step + items.length) % items.length]?.focus();
    } else if (event.key === "Tab") {
      closePageMenu();
    }
  });
  document.addEventListener("pointerdown", (event) => {
    if (!menu.hidden && !menu.contains(event.target)) closePageMenu(false);
  });
}

function openPageMenu(i, x, y, from) {
  const menu = $("page-menu");
  const count = current ? current.info.pages.length : 0;
  menuPage = i;
  menuReturn = from;
  menu.setAttribute("aria-label", `Page ${i + 1}`);
  menu.querySelector('[data-act="move-up"]').disabled = i === 0;
  menu.querySelector('[data-act="move-down"]').disabled = i >= count - 1;
  menu.querySelector('[data-act="delete"]').disabled = count < 2;
  menu.hidden = false;
  const box = menu.getBoundingClientRect();
  menu.style.left = `${Math.min(x, window.innerWidth - box.width - 8)}px`;
  menu.style.top = `${Math.min(y, window.innerHeight - box.height - 8)}px`;
  menu.querySelector("button:not(:disabled)").focus();
}

function closePageMenu(refocus = true) {
  $("page-menu").hidden = true;
  if (refocus && menuReturn && document.contains(menuReturn)) menuReturn.focus();
  menuReturn = null;
}

// Changes kept from an earlier session that weren't saved are offered back once.
function showOffer() {
  const offer = $("offer");
  const kept = current && current.kept;
  offer.hidden = !kept;
  if (!kept) return;
  const when = kept.when ? ` from ${kept.when}` : "";
  $("offer-text").textContent = `There are changes to ${kept.name || displayName(current.info)}${when} that weren't saved.`;
}

async function answerOffer(restore) {
  const doc = current;
  if (!doc) return;
  doc.kept = null;
  showOffer();
  await queued(doc, async () => {
    if (restore) take(doc, await tabCall(doc.tab, "kept_restore", []), { redraw: true });
    else report(await tabCall(doc.tab, "kept_discard", [false]));
  });
}

// After the page was loaded again (the program kept running), its open documents come back.
export async function adoptOpenTabs() {
  const open = await call("tabs");
  if (open.error || !Array.isArray(open.tabs) || !open.tabs.length) return;
  for (const { tab } of open.tabs) {
    const info = await call("tab_switch", tab);
    if (!info.error && !docs.has(tab)) {
      const doc = makeDoc(info);
      reading.arrived(doc, info);
      docs.set(tab, doc);
    }
  }
  const back = docs.get(open.active) || [...docs.values()].pop();
  if (back) await showDoc(back);
}

// For the reading aids, which move the view to a match, a bookmark or a contents entry.
export function pageViewer() {
  return viewer;
}
