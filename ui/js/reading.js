// SPDX-License-Identifier: AGPL-3.0-or-later
// Reading aids: where each document was left (page, zoom, fit, side by side), bookmarks, the document's
// notes, the side panel that lists them with the contents, the carry-on-reading card on the
// home screen, and full screen. The program keeps the memory; the page only tells it what changed.

import { call, isDev, tabCall } from "./api.js";
import { currentDoc, edit, openPaths, pageViewer, setReadingHooks } from "./documents.js";
import { showComments } from "./comments.js";
import { icon } from "./icons.js";
import { exportRow, keepNotes } from "./notes-ui.js";
import { showDetails } from "./details.js";
import { closeFind, findChanged, findShown, initFind, openFind, renderMatches } from "./find.js";
import { loadOutline, renderOutline } from "./outline.js";
import { showError, status } from "./notify.js";
import { sideOpening, sidePanel } from "./side-panels.js";

const $ = (id) => document.getElementById(id);
const PX_PER_PT = 96 / 72;
const FITS = ["auto", "width", "page"];
const PLACE_DELAY = 700;
const NOTES_DELAY = 800;

function button(id, iconName, label, title) {
  const b = document.createElement("button");
  b.type = "button";
  b.id = id;
  b.className = "reading-tool";
  b.setAttribute("aria-label", label);
  b.title = title;
  b.innerHTML = icon(iconName);
  return b;
}

// ---- the remembered place ----

function placeOf(doc) {
  return {
    page: doc.cur + 1,
    zoom: Math.round((doc.scale / PX_PER_PT) * 1000) / 1000,
    fit: doc.fit || null,
    spread: Boolean(doc.spread),
  };
}

// A document that was just opened takes its remembered place before it is first shown.
export function applyMemory(doc, record) {
  const memory = record && typeof record.memory === "object" && record.memory ? record.memory : {};
  doc.remembers = Boolean(record && record.remembers);
  const count = doc.info.pages.length;
  if (Number.isInteger(memory.page) && memory.page >= 1) doc.cur = Math.min(count, memory.page) - 1;
  if ("fit" in memory) {
    if (FITS.includes(memory.fit)) doc.fit = memory.fit;
    else if (memory.fit === null && typeof memory.zoom === "number" && memory.zoom > 0) {
      doc.fit = null;
      doc.scale = Math.min(5, Math.max(0.1, memory.zoom)) * PX_PER_PT;
    }
  }
  doc.spread = memory.spread === true;
  doc.bookmarks = Array.isArray(memory.bookmarks) ? memory.bookmarks.filter((b) => Number.isInteger(b)) : [];
  doc.notes = typeof memory.notes === "string" ? memory.notes : "";
  // Without a remembered page the first place is written at once, so the home screen can offer it.
  doc.placeSent = Number.isInteger(memory.page) ? null : "";
}

function remember(doc, values) {
  if (!doc.remembers) return Promise.resolve(null);
  return tabCall(doc.tab, "doc_remember", [values]).then((answer) => {
    if (answer.error && !answer.closed) showError(answer.error);
    return answer;
  });
}

// Called whenever the page on screen, the zoom or the fit may have changed.
export function placeChanged(doc) {
  if (!doc || !doc.remembers || doc !== currentDoc()) return;
  const text = JSON.stringify(placeOf(doc));
  if (doc.placeSent === null) {
    doc.placeSent = text;
    return;
  }
  if (text === doc.placeSent) return;
  clearTimeout(doc.placeTimer);
  doc.placeTimer = setTimeout(() => flushPlace(doc), PLACE_DELAY);
  updateBookmarkButton();
}

export function flushPlace(doc) {
  if (!doc) return Promise.resolve();
  clearTimeout(doc.placeTimer);
  doc.placeTimer = null;
  const jobs = [];
  if (doc.notesTimer) jobs.push(flushNotes(doc));
  if (doc.remembers && doc.placeSent !== null) {
    const place = placeOf(doc);
    const text = JSON.stringify(place);
    if (text !== doc.placeSent) {
      doc.placeSent = text;
      jobs.push(remember(doc, place));
    }
  }
  return Promise.all(jobs);
}

// ---- bookmarks ----

function toggleBookmark(doc, i) {
  if (!doc) return;
  if (!doc.remembers) {
    showError("Bookmarks can't be kept for this document, because it is protected with a password.");
    return;
  }
  const had = doc.bookmarks.includes(i);
  doc.bookmarks = had ? doc.bookmarks.filter((b) => b !== i) : [...doc.bookmarks, i].sort((a, b) => a - b);
  remember(doc, { bookmarks: doc.bookmarks }).then((answer) => {
    if (answer && Array.isArray(answer.memory?.bookmarks)) doc.bookmarks = answer.memory.bookmarks;
    markBookmarks(doc);
  });
  status(had ? `The bookmark on page ${i + 1} was taken away.` : `Page ${i + 1} is bookmarked.`);
  markBookmarks(doc);
}

function markBookmarks(doc) {
  if (doc !== currentDoc()) return;
  const viewer = pageViewer();
  viewer.markThumbs(doc.bookmarks);
  updateBookmarkButton();
  if (side.view === "bookmarks") renderSide();
}

function updateBookmarkButton() {
  const doc = currentDoc();
  const b = $("reading-bookmark");
  if (!doc || !b) return;
  const on = doc.bookmarks.includes(doc.cur);
  b.setAttribute("aria-pressed", String(on));
  b.title = on ? `Take the bookmark off page ${doc.cur + 1} (Ctrl+D)` : `Bookmark page ${doc.cur + 1} (Ctrl+D)`;
}

// ---- notes ----

function notesTyped(doc, text) {
  doc.notes = text;
  clearTimeout(doc.notesTimer);
  doc.notesTimer = setTimeout(() => flushNotes(doc), NOTES_DELAY);
}

function flushNotes(doc) {
  clearTimeout(doc.notesTimer);
  doc.notesTimer = null;
  // A blank text takes the notes away. An export waits for this.
  doc.notesSaving = keepNotes(doc, doc.notes);
  return doc.notesSaving;
}

// ---- the side panel ----

const side = { view: "contents" };
const VIEWS = [
  ["matches", "Matches"],
  ["contents", "Contents"],
  ["bookmarks", "Bookmarks"],
  ["comments", "Comments"],
  ["notes", "Notes"],
];

export function openSide(view) {
  side.view = view;
  sideOpening($("side"));
  $("side").hidden = false;
  $("reading-panel").setAttribute("aria-pressed", "true");
  renderSide();
}

export function closeSide() {
  $("side").hidden = true;
  $("reading-panel").setAttribute("aria-pressed", "false");
  if (side.view === "matches") side.view = "contents";
}

export function sideView() {
  return $("side").hidden ? null : side.view;
}

export function renderSide() {
  const el = $("side");
  const doc = currentDoc();
  if (el.hidden || !doc) return;
  const finding = !$("findbar").hidden;
  if (side.view === "matches" && !finding) side.view = "contents";
  const head = document.createElement("div");
  head.className = "side-head";
  const tabs = document.createElement("div");
  tabs.className = "side-tabs";
  tabs.setAttribute("role", "group");
  tabs.setAttribute("aria-label", "Show");
  for (const [view, label] of VIEWS) {
    if (view === "matches" && !finding) continue;
    const b = document.createElement("button");
    b.type = "button";
    b.className = "side-tab";
    b.textContent = label;
    b.setAttribute("aria-pressed", String(view === side.view));
    b.addEventListener("click", () => {
      side.view = view;
      renderSide();
      el.querySelector(".side-tab[aria-pressed=true]")?.focus();
    });
    tabs.append(b);
  }
  const close = document.createElement("button");
  close.type = "button";
  close.className = "side-close quiet";
  close.setAttribute("aria-label", "Close the side panel");
  close.title = "Close the side panel";
  close.innerHTML = icon("close");
  close.addEventListener("click", () => {
    closeSide();
    $("reading-panel").focus();
  });
  head.append(tabs, close);

  const body = document.createElement("div");
  body.className = "side-body";
  body.id = "side-body";
  el.replaceChildren(head, body);
  if (side.view === "matches") renderMatches(body, doc);
  else if (side.view === "contents") showContents(body, doc);
  else if (side.view === "bookmarks") showBookmarks(body, doc);
  else if (side.view === "comments") {
    showComments(body, doc, { go: (page, y, x) => goToPlace(doc, page, y, x), edit, again: renderSide });
  } else showNotes(body, doc);
}

async function showContents(body, doc) {
  const wait = document.createElement("p");
  wait.className = "side-empty";
  wait.textContent = "Reading the contents…";
  body.replaceChildren(wait);
  const outline = await loadOutline(doc);
  if (doc !== currentDoc() || !body.isConnected) return;
  renderOutline(body, outline, (page, y) => goToPlace(doc, page, y));
}

function showBookmarks(body, doc) {
  const list = doc.bookmarks.filter((b) => b < doc.info.pages.length);
  if (!list.length) {
    const p = document.createElement("p");
    p.className = "side-empty";
    p.textContent = doc.remembers
      ? "No bookmarks yet. Press the bookmark button in the toolbar to mark the page you are on."
      : "Bookmarks can't be kept for a document protected with a password.";
    body.replaceChildren(p);
    return;
  }
  const ul = document.createElement("ul");
  ul.className = "bookmark-list";
  for (const i of list) {
    const li = document.createElement("li");
    const go = document.createElement("button");
    go.type = "button";
    go.className = "bookmark-go";
    go.innerHTML = `<span class="icon">${icon("bookmark")}</span>`;
    go.append(`Page ${i + 1}`);
    go.addEventListener("click", () => goToPlace(doc, i, null));
    const off = document.createElement("button");
    off.type = "button";
    off.className = "bookmark-off quiet";
    off.setAttribute("aria-label", `Take the bookmark off page ${i + 1}`);
    off.title = `Take the bookmark off page ${i + 1}`;
    off.innerHTML = icon("close");
    off.addEventListener("click", () => toggleBookmark(doc, i));
    li.append(go, off);
    ul.append(li);
  }
  body.replaceChildren(ul);
}

function showNotes(body, doc) {
  const label = document.createElement("label");
  label.htmlFor = "notes-input";
  label.className = "notes-label";
  label.textContent = "Your notes on this document";
  const area = document.createElement("textarea");
  area.id = "notes-input";
  area.className = "notes-input";
  area.maxLength = 20000;
  area.value = doc.notes || "";
  area.disabled = !doc.remembers;
  area.placeholder = doc.remembers ? "Anything you want to remember - it stays with this document." : "";
  area.addEventListener("input", () => notesTyped(doc, area.value));
  area.addEventListener("blur", () => doc.notesTimer && flushNotes(doc));
  const hint = document.createElement("p");
  hint.className = "side-empty";
  hint.textContent = doc.remembers
    ? "Kept on this PC, not in the file."
    : "Notes can't be kept for a document protected with a password.";
  // Notes typed a moment ago go into the export too.
  const typed = async () => {
    if (doc.notesTimer) flushNotes(doc);
    await doc.notesSaving;
  };
  body.replaceChildren(label, area, hint, exportRow(doc, typed));
}

// Scrolls so that a point on a page (points from the page's top) is in view.
export function goToPlace(doc, page, y, x = null) {
  if (doc !== currentDoc() || page === null || page === undefined) return;
  const viewer = pageViewer();
  viewer.goTo(page);
  const el = viewer.pageEls[page];
  if (!el) return;
  const pages = viewer.pagesEl;
  if (typeof y === "number") {
    pages.scrollTop = el.offsetTop + y * doc.scale - pages.clientHeight / 4;
  }
  if (typeof x === "number" && pages.scrollWidth > pages.clientWidth) {
    pages.scrollLeft = el.offsetLeft + x * doc.scale - pages.clientWidth / 2;
  }
  viewer.heldAt = pages.scrollTop;
}

// ---- full screen ----

let full = false;

async function toggleFullscreen() {
  const on = !full;
  if (isDev()) {
    try {
      if (on) await document.documentElement.requestFullscreen();
      else if (document.fullscreenElement) await document.exitFullscreen();
    } catch {
      showError("Full screen isn't available here.");
      return;
    }
  } else {
    const nowFull = window.innerWidth >= screen.width - 1 && window.innerHeight >= screen.height - 1;
    const answer = await call("fullscreen", on, nowFull);
    if (answer.error) return showError(answer.error);
  }
  setFull(on);
}

function setFull(on) {
  full = on;
  const b = $("reading-full");
  b.setAttribute("aria-pressed", String(on));
  b.innerHTML = icon(on ? "full-exit" : "full");
  b.setAttribute("aria-label", on ? "Leave full screen" : "Full screen");
  b.title = on ? "Leave full screen (F11 or Esc)" : "Fill the screen (F11)";
}

// ---- the carry-on card ----

export function showCarryOn(card) {
  const el = $("carry-on");
  if (!card || typeof card.path !== "string") {
    el.hidden = true;
    el.replaceChildren();
    return;
  }
  const text = document.createElement("div");
  text.className = "carry-on-text";
  const head = document.createElement("span");
  head.className = "carry-on-head";
  head.textContent = "Carry on reading";
  const name = document.createElement("span");
  name.className = "carry-on-name";
  name.textContent = card.name;
  name.title = card.path;
  const where = document.createElement("span");
  where.className = "carry-on-where";
  where.textContent = card.pages ? `Page ${card.page} of ${card.pages}` : `Page ${card.page}`;
  text.append(head, name, where);
  const go = document.createElement("button");
  go.type = "button";
  go.className = "primary";
  go.id = "carry-on-open";
  go.textContent = `Carry on at page ${card.page}`;
  go.setAttribute("aria-label", `Carry on at page ${card.page} of ${card.name}`);
  go.addEventListener("click", () => openPaths([card.path]));
  const hide = document.createElement("button");
  hide.type = "button";
  hide.className = "quiet carry-on-hide";
  hide.setAttribute("aria-label", "Hide the carry on reading card");
  hide.title = "Hide this";
  hide.innerHTML = icon("close");
  hide.addEventListener("click", async () => {
    const answer = await call("forget_carry_on");
    if (answer.error) return showError(answer.error);
    showCarryOn(null);
    $("open-button").hidden ? $("path-input")?.focus() : $("open-button").focus();
  });
  el.replaceChildren(text, go, hide);
  el.hidden = false;
}

// ---- hooks from the document tabs ----

// The document's view was (re)built on screen.
export function documentShown(doc) {
  for (const other of [..._pending]) if (other !== doc) flushPlace(other);
  _pending.clear();
  _pending.add(doc);
  markBookmarks(doc);
  findShown(doc);
  renderSide();
}
const _pending = new Set();

// The document was changed (pages added, moved, turned, undone...).
export function documentChanged(doc) {
  doc.outline = null;
  if (doc.remembers) {
    // Page changes move the bookmarks in the program's memory; fetch them back.
    tabCall(doc.tab, "doc_memory").then((answer) => {
      if (Array.isArray(answer.memory?.bookmarks)) doc.bookmarks = answer.memory.bookmarks;
      else if (answer.memory && !answer.error) doc.bookmarks = [];
      markBookmarks(doc);
    });
  }
  findChanged(doc);
  if (doc === currentDoc() && side.view !== "matches") renderSide();
}

// ---- start-up ----

export function initReading() {
  setReadingHooks({ arrived: applyMemory, shown: documentShown, changed: documentChanged, moved: placeChanged, closing: flushPlace });
  const tools = $("reading-tools");
  const find = button("reading-find", "search", "Find", "Find words in this document (Ctrl+F)");
  const mark = button("reading-bookmark", "bookmark", "Bookmark this page", "Bookmark this page (Ctrl+D)");
  mark.setAttribute("aria-pressed", "false");
  const panel = button("reading-panel", "panel", "Contents, bookmarks and notes", "Contents, bookmarks and notes");
  panel.setAttribute("aria-pressed", "false");
  const details = button("reading-details", "info", "About this document", "About this document");
  const fullBtn = button("reading-full", "full", "Full screen", "Fill the screen (F11)");
  fullBtn.setAttribute("aria-pressed", "false");
  tools.append(find, mark, panel, details, fullBtn);

  find.addEventListener("click", () => openFind());
  mark.addEventListener("click", () => {
    const doc = currentDoc();
    if (doc) toggleBookmark(doc, doc.cur);
  });
  panel.addEventListener("click", () => ($("side").hidden ? openSide(side.view) : closeSide()));
  sidePanel($("side"), closeSide);
  details.addEventListener("click", () => {
    const doc = currentDoc();
    if (doc) showDetails(doc);
  });
  fullBtn.addEventListener("click", toggleFullscreen);
  document.addEventListener("fullscreenchange", () => {
    if (isDev()) setFull(Boolean(document.fullscreenElement));
  });

  initFind({ openSide, sideView, renderSide, goToPlace });

  // Zoom and fit are shown in the toolbar; a change there is a change of place.
  const watch = new MutationObserver(() => placeChanged(currentDoc()));
  watch.observe($("zoom-level"), { childList: true, characterData: true, subtree: true });
  for (const b of document.querySelectorAll('#toolbar [data-act="fit-width"], #toolbar [data-act="fit-page"]')) {
    watch.observe(b, { attributes: true, attributeFilter: ["aria-pressed"] });
  }

  document.addEventListener("keydown", (event) => {
    if (document.querySelector("dialog[open]")) return;
    const doc = currentDoc();
    const mod = event.ctrlKey || event.metaKey;
    const key = event.key.toLowerCase();
    if (mod && !event.altKey && key === "f" && doc) {
      event.preventDefault();
      openFind();
    } else if (mod && !event.altKey && key === "d" && doc) {
      event.preventDefault();
      toggleBookmark(doc, doc.cur);
    } else if (event.key === "F11" && doc) {
      event.preventDefault();
      toggleFullscreen();
    } else if (event.key === "Escape" && full && !isDev() && !event.defaultPrevented) {
      toggleFullscreen();
    }
  });
  window.addEventListener("pagehide", () => {
    const doc = currentDoc();
    if (doc) flushPlace(doc);
  });
}

export { closeFind };
