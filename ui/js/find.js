// SPDX-License-Identifier: AGPL-3.0-or-later
// The find bar: the program searches the document's text and answers each match with its boxes
// on the page (in points, as the page is shown) and a snippet; the page marks the boxes over the
// page pictures and moves between them.

import { tabCall } from "./api.js";
import { currentDoc, pageViewer } from "./documents.js";
import { icon } from "./icons.js";
import { showError } from "./notify.js";

const $ = (id) => document.getElementById(id);
const TYPE_DELAY = 350;
const MOST = 2000;

let side = null;
let typeTimer = null;

function findState(doc) {
  if (!doc.find) doc.find = { text: "", options: null, hits: [], at: -1, asked: 0 };
  return doc.find;
}

function options() {
  return { match_case: $("find-case").checked, whole_words: $("find-words").checked };
}

export function initFind(sidePanel) {
  side = sidePanel;
  const bar = $("findbar");
  bar.innerHTML = `
    <label class="find-label" for="find-input">Find</label>
    <input type="search" id="find-input" spellcheck="false" autocomplete="off" placeholder="Words to find">
    <span class="find-options">
      <input type="checkbox" id="find-case"><label for="find-case">Match case</label>
      <input type="checkbox" id="find-words"><label for="find-words">Whole words</label>
    </span>
    <span class="find-count" id="find-count" aria-live="polite"></span>
    <button type="button" class="find-step" id="find-prev" aria-label="Previous match" title="Previous match (Shift+Enter)">${icon("up")}</button>
    <button type="button" class="find-step" id="find-next" aria-label="Next match" title="Next match (Enter)">${icon("down")}</button>
    <button type="button" class="find-close quiet" id="find-close" aria-label="Close the find bar" title="Close (Esc)">${icon("close")}</button>`;
  const input = $("find-input");
  input.addEventListener("input", () => {
    clearTimeout(typeTimer);
    typeTimer = setTimeout(() => search(), TYPE_DELAY);
  });
  input.addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      step(event.shiftKey ? -1 : 1);
    } else if (event.key === "Escape") {
      event.preventDefault();
      closeFind();
    }
  });
  bar.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && event.target !== input) {
      event.preventDefault();
      closeFind();
    }
  });
  for (const id of ["find-case", "find-words"]) $(id).addEventListener("change", () => search());
  $("find-prev").addEventListener("click", () => step(-1));
  $("find-next").addEventListener("click", () => step(1));
  $("find-close").addEventListener("click", () => closeFind());
  // Only the pages near the view exist: those made as the view moves get their marks then.
  $("pages").addEventListener("pages-made", (e) => paint(e.detail.doc, new Set(e.detail.pages)));
}

export function openFind() {
  const doc = currentDoc();
  if (!doc) return;
  const bar = $("findbar");
  const input = $("find-input");
  const wasOpen = !bar.hidden;
  bar.hidden = false;
  $("reading-find").setAttribute("aria-pressed", "true");
  const state = findState(doc);
  if (!wasOpen && state.text && input.value !== state.text) input.value = state.text;
  input.focus();
  input.select();
  side.openSide("matches");
}

export function closeFind() {
  const doc = currentDoc();
  clearTimeout(typeTimer);
  $("findbar").hidden = true;
  $("reading-find").setAttribute("aria-pressed", "false");
  if (doc) {
    doc.find = null;
    paint(doc);
  }
  $("find-input").value = "";
  $("find-count").textContent = "";
  if (side.sideView() === "matches") side.renderSide();
  $("pages").focus();
}

// Text changes, option changes and document changes all search again from the start.
async function search(force = false) {
  clearTimeout(typeTimer);
  const doc = currentDoc();
  if (!doc) return;
  const state = findState(doc);
  const text = $("find-input").value.trim();
  const opts = options();
  const same = text === state.text && JSON.stringify(opts) === JSON.stringify(state.options);
  if (same && !force) return state;
  const asked = ++state.asked;
  state.text = text;
  state.options = opts;
  if (!text) {
    state.hits = [];
    state.at = -1;
    showResults(doc);
    return state;
  }
  $("find-count").textContent = "Looking…";
  const answer = await tabCall(doc.tab, "search", [text, opts]);
  if (doc.find !== state || asked !== state.asked) return state;
  if (answer.error) {
    $("find-count").textContent = "";
    showError(answer.error);
    return state;
  }
  state.hits = Array.isArray(answer.hits) ? answer.hits : [];
  // The first match at or after the page on screen comes first.
  const ahead = state.hits.findIndex((h) => h.page >= doc.cur);
  state.at = state.hits.length ? (ahead < 0 ? 0 : ahead) : -1;
  showResults(doc);
  if (state.at >= 0) reveal(doc, state.at);
  return state;
}

async function step(direction) {
  const doc = currentDoc();
  if (!doc) return;
  const text = $("find-input").value.trim();
  const state = findState(doc);
  const fresh = text !== state.text || JSON.stringify(options()) !== JSON.stringify(state.options);
  if (fresh) {
    await search();
    return;
  }
  if (!state.hits.length) return;
  state.at = (state.at + direction + state.hits.length) % state.hits.length;
  showResults(doc);
  reveal(doc, state.at);
}

function countText(state) {
  const n = state.hits.length;
  if (!state.text) return "";
  if (!n) return "No matches";
  const total = n >= MOST ? `${MOST} or more` : String(n);
  return `${state.at + 1} of ${total}`;
}

function showResults(doc) {
  if (doc !== currentDoc()) return;
  const state = findState(doc);
  $("find-count").textContent = countText(state);
  $("find-prev").disabled = state.hits.length < 2;
  $("find-next").disabled = state.hits.length < 2;
  paint(doc);
  if (side.sideView() === "matches") {
    const body = $("side-body");
    if (body) renderMatches(body, doc);
  }
}

// Marks every match on the pages that exist now, or only on the pages of `only` (a set of page
// numbers) when those were just made; the current one stands out.
function paint(doc, only = null) {
  if (doc !== currentDoc()) return;
  const viewer = pageViewer();
  for (const layer of viewer.pagesEl.querySelectorAll(".find-hits")) {
    if (!only || only.has(Number(layer.parentElement.dataset.i))) layer.remove();
  }
  const state = doc.find;
  if (!state || !state.hits.length) return;
  const pages = doc.info.pages;
  const layers = new Map();
  state.hits.forEach((hit, n) => {
    if (only && !only.has(hit.page)) return;
    const el = viewer.pageEls[hit.page];
    const size = pages[hit.page];
    if (!el || !size) return;
    let layer = layers.get(hit.page);
    if (!layer) {
      layer = document.createElement("div");
      layer.className = "find-hits";
      layer.setAttribute("aria-hidden", "true");
      el.append(layer);
      layers.set(hit.page, layer);
    }
    for (const [x0, y0, x1, y1] of hit.rects || [hit.rect]) {
      const box = document.createElement("div");
      box.className = n === state.at ? "find-hit current" : "find-hit";
      box.dataset.hit = n;
      box.style.left = `${(x0 / size.w) * 100}%`;
      box.style.top = `${(y0 / size.h) * 100}%`;
      box.style.width = `${((x1 - x0) / size.w) * 100}%`;
      box.style.height = `${((y1 - y0) / size.h) * 100}%`;
      layer.append(box);
    }
  });
}

function reveal(doc, n) {
  const hit = doc.find.hits[n];
  if (!hit) return;
  const [x0, y0] = hit.rect || hit.rects[0];
  side.goToPlace(doc, hit.page, y0, x0);
  const item = $("side-body")?.querySelector(`[data-hit="${n}"]`);
  if (item) item.scrollIntoView({ block: "nearest" });
}

export function renderMatches(body, doc) {
  const state = findState(doc);
  if (!state.text) {
    const p = document.createElement("p");
    p.className = "side-empty";
    p.textContent = "Type in the find bar above. Matches are listed here with the words around them.";
    body.replaceChildren(p);
    return;
  }
  if (!state.hits.length) {
    const p = document.createElement("p");
    p.className = "side-empty";
    p.textContent = `“${state.text}” isn't in this document${state.options?.match_case || state.options?.whole_words ? " with these choices" : ""}.`;
    body.replaceChildren(p);
    return;
  }
  const ol = document.createElement("ol");
  ol.className = "match-list";
  state.hits.forEach((hit, n) => {
    const li = document.createElement("li");
    const b = document.createElement("button");
    b.type = "button";
    b.className = "match-item";
    b.dataset.hit = n;
    if (n === state.at) b.setAttribute("aria-current", "true");
    const where = document.createElement("span");
    where.className = "match-page";
    where.textContent = `Page ${hit.page + 1}`;
    const words = document.createElement("span");
    words.className = "match-words";
    if (hit.snippet) {
      const mark = document.createElement("mark");
      mark.textContent = hit.snippet.match;
      words.append(hit.snippet.before, mark, hit.snippet.after);
    } else {
      words.textContent = state.text;
    }
    b.append(where, words);
    b.addEventListener("click", () => {
      state.at = n;
      showResults(doc);
      reveal(doc, n);
    });
    li.append(b);
    ol.append(li);
  });
  body.replaceChildren(ol);
}

// Another document came on screen, or this one was built again.
export function findShown(doc) {
  const bar = $("findbar");
  if (bar.hidden) return;
  const state = doc.find;
  $("find-input").value = state ? state.text : "";
  if (state) {
    $("find-case").checked = Boolean(state.options?.match_case);
    $("find-words").checked = Boolean(state.options?.whole_words);
  }
  showResults(doc);
}

export function findChanged(doc) {
  if (doc !== currentDoc() || $("findbar").hidden || !doc.find || !doc.find.text) return;
  search(true);
}
