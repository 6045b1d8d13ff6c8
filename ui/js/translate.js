// SPDX-License-Identifier: AGPL-3.0-or-later
// The Translate panel beside the document: the Into box that knows a language despite typing
// mistakes, which pages, the cost, the translation of each page growing as it arrives, Stop,
// Translate again, and saving as text or as a PDF.

import { call, tabCall } from "./api.js";
import { currentDoc, pageViewer } from "./documents.js";
import { showError, status } from "./notify.js";
import { sideOpening, sidePanel } from "./side-panels.js";
import { make } from "./make.js";

const POLL_MS = 150;
const LOOKUP_MS = 250;
const ICON =
  '<svg viewBox="0 0 24 24" aria-hidden="true" focusable="false"><path d="M4 5h8M8 3v2M5.5 5c.8 3 3 5.5 6 7M10.5 5c-.8 3-3 5.5-6 7"/><path d="m12 20 4-9 4 9M13.5 17h5"/></svg>';

const state = { tab: null, options: null, language: null, pages: {}, running: null, starting: false, shown: null, lookup: 0 };
let panel;
const el = {};


// "1-3, 5" as 0-based indices of pages that exist; null when the text is not a list of pages.
export function parsePages(text, count) {
  const out = new Set();
  for (const part of text.split(/[,;]/).map((p) => p.trim()).filter(Boolean)) {
    const m = /^(\d+)\s*(?:[-–]\s*(\d+))?$/.exec(part);
    if (!m) return null;
    const a = Number(m[1]);
    const b = m[2] ? Number(m[2]) : a;
    for (let p = Math.min(a, b); p <= Math.max(a, b) && p <= count; p++) if (p >= 1) out.add(p - 1);
  }
  return [...out].sort((x, y) => x - y);
}

function chosenPages() {
  const doc = currentDoc();
  const count = state.options?.page_count || 0;
  if (el.which.value === "this") return doc ? [doc.cur] : [];
  if (el.which.value === "all") return Array.from({ length: count }, (_, i) => i);
  return parsePages(el.range.value, count) || [];
}

// ---- the Into box ----

async function lookUp() {
  const typed = el.into.value;
  const ticket = ++state.lookup;
  const r = await call("translate_language", typed);
  if (ticket !== state.lookup) return;
  el.suggest.replaceChildren();
  if (r.error) return showError(r.error);
  if (r.language) return take(r.language, { keepTyping: true });
  state.language = null;
  if (!typed.trim()) {
    showTranslations();
    return refresh();
  }
  el.suggest.append(make("span", { text: r.message }));
  for (const name of r.suggest || []) {
    el.suggest.append(make("button", { type: "button", class: "quiet translate-take", "data-language": name, text: name, onclick: () => take(name) }));
  }
  refresh();
}

async function take(name, { keepTyping = false } = {}) {
  state.language = name;
  if (!keepTyping || el.into.value.trim().toLowerCase() !== name.toLowerCase()) el.into.value = name;
  el.suggest.replaceChildren();
  await loadCached();
  refresh();
}

async function loadCached() {
  const doc = currentDoc();
  if (!doc || !state.language) return;
  const r = await tabCall(doc.tab, "translate_cached", [state.language]);
  if (r.error) return showError(r.error);
  state.pages = {};
  for (const [i, text] of Object.entries(r.pages || {})) state.pages[i] = { text, done: true };
  showTranslations();
}

// ---- what is shown ----

function showTranslations(current = null) {
  el.list.replaceChildren();
  const keys = Object.keys(state.pages).map(Number).sort((a, b) => a - b);
  for (const i of keys) {
    const page = state.pages[i];
    const text = page.empty ? "Nothing translated for this page." : page.text;
    const item = make("li", { class: "translate-page", "data-page": String(i), "aria-busy": page.done ? null : "true" },
      make("button", {
        type: "button",
        class: "quiet translate-goto",
        text: `Page ${i + 1}`,
        title: `Go to page ${i + 1}`,
        onclick: () => pageViewer()?.goTo(i),
      }),
      make("div", { class: page.empty ? "translate-text empty" : "translate-text", dir: "auto", text }));
    el.list.append(item);
  }
  el.empty.hidden = keys.length > 0;
  const doc = currentDoc();
  if (doc) el.list.querySelector(`[data-page="${doc.cur}"]`)?.classList.add("here");
  if (current !== null) el.list.querySelector(`[data-page="${current}"]`)?.scrollIntoView({ block: "nearest" });
  refresh();
}

function costLine() {
  const o = state.options;
  if (!o || !o.ai || !Array.isArray(o.page_gbp)) return "";
  const pages = chosenPages();
  const gbp = pages.reduce((sum, i) => sum + (o.page_gbp[i] || 0), 0);
  const shown = gbp > 0 && gbp < 0.01 ? "less than 1p" : `about £${gbp.toFixed(2)}`;
  return `${pages.length} ${pages.length === 1 ? "page" : "pages"}: ${shown}`;
}

function refresh() {
  const o = state.options;
  const running = Boolean(state.running);
  // One job at a time; its Stop shows only beside its own document.
  const runningHere = running && state.tab === currentDoc()?.tab;
  const pages = chosenPages();
  el.note.textContent = o?.ai_note || "";
  el.note.hidden = !o?.ai_note;
  el.cost.textContent = costLine();
  el.consent.hidden = !o || !o.ai || o.consent;
  if (o && o.ai && !o.consent) {
    el.consent.textContent = `Translate sends the chosen pages to ${o.provider}${o.local ? " (on this PC)" : ""} - pressing Translate agrees to that.`;
  }
  el.range.hidden = el.which.value !== "range";
  const done = pages.filter((i) => state.pages[i]?.done && state.pages[i].text);
  el.go.disabled = running || !state.language || !pages.length || !o?.ai;
  el.go.hidden = runningHere;
  el.stop.hidden = !runningHere;
  el.again.hidden = runningHere || !done.length;
  el.again.disabled = el.go.disabled;
  const any = Object.values(state.pages).some((p) => p.text && p.text.trim());
  el.saveText.disabled = running || !any;
  el.savePdf.disabled = running || !any;
}

// ---- the job ----

async function start(again) {
  const doc = currentDoc();
  if (!doc || state.running || state.starting || !state.language) return;
  const pages = chosenPages();
  if (!pages.length) return showError("Choose a page to translate.");
  el.problem.textContent = "";
  // A double click would start a second job before the first one is known.
  state.starting = true;
  let r;
  try {
    r = await tabCall(doc.tab, "translate_start", [pages, state.language, again]);
  } finally {
    state.starting = false;
  }
  if (r.error) return showError(r.error);
  state.running = r.job;
  state.tab = doc.tab;
  if (state.options) state.options.consent = true;
  refresh();
  let s;
  for (;;) {
    s = await call("translate_status", r.job);
    if (s.error) break;
    if (doc.tab === currentDoc()?.tab && s.language === state.language) {
      for (const [i, p] of Object.entries(s.pages || {})) state.pages[i] = p;
      el.progress.textContent = s.progress || "";
      showTranslations(s.current);
    }
    if (s.done) break;
    await new Promise((ok) => setTimeout(ok, POLL_MS));
  }
  state.running = null;
  const here = doc.tab === currentDoc()?.tab;
  if (here) el.progress.textContent = "";
  if (s.error) showError(s.error);
  else if (s.problem && here) el.problem.textContent = s.cancelled ? "Stopped - the pages that came before you stopped are kept." : s.problem;
  refresh();
}

function stop() {
  if (state.running) call("translate_cancel", state.running);
}

// ---- saving ----

function shownPages() {
  return Object.keys(state.pages).map(Number).sort((a, b) => a - b)
    .filter((i) => state.pages[i].text && state.pages[i].text.trim());
}

async function save(kind) {
  const doc = currentDoc();
  if (!doc || !state.language) return;
  const given = el.path.hidden ? null : el.path.value.trim() || null;
  let r;
  if (kind === "text") {
    const text = shownPages().map((i) => `Page ${i + 1}\n\n${state.pages[i].text.trim()}`).join("\n\n\n");
    r = await tabCall(doc.tab, "translate_save", [text, state.language, given]);
  } else {
    const pages = {};
    for (const i of shownPages()) pages[String(i)] = state.pages[i].text;
    r = await tabCall(doc.tab, "translate_save_pdf", [pages, state.language, given]);
  }
  if (r.error === "Saving needs the app window." && el.path.hidden) {
    el.path.hidden = false;
    el.path.focus();
    return;
  }
  if (r.error) return showError(r.error);
  if (r.cancelled) return;
  el.saved.textContent = r.status;
  status(r.status);
}

// ---- the panel ----

async function load() {
  const doc = currentDoc();
  if (!doc) return;
  state.shown = doc.tab;
  state.pages = {};
  showTranslations();
  if (!(state.running && state.tab === doc.tab)) el.progress.textContent = "";
  el.problem.textContent = "";
  const o = await tabCall(doc.tab, "translate_options");
  if (doc !== currentDoc()) return;
  if (o.error) return showError(o.error);
  state.options = o;
  el.languages.replaceChildren(...[...(o.languages || []), ...(o.others || [])].map((n) => make("option", { value: n })));
  showTranslations();
  if (state.language) await loadCached();
}

function openPanel() {
  sideOpening(panel);
  panel.hidden = false;
  el.toggle.setAttribute("aria-pressed", "true");
  load();
  el.into.focus();
}

function closePanel() {
  panel.hidden = true;
  el.toggle.setAttribute("aria-pressed", "false");
}

function build() {
  el.languages = make("datalist", { id: "translate-languages" });
  el.into = make("input", { type: "text", id: "translate-into", list: "translate-languages", autocomplete: "off", spellcheck: "false", placeholder: "French, Polski, 中文…" });
  el.suggest = make("div", { class: "translate-suggest", id: "translate-suggest", "aria-live": "polite" });
  let timer = null;
  el.into.addEventListener("input", () => {
    clearTimeout(timer);
    // Until the lookup answers, what is typed is no language: Translate must not take the last one.
    if (state.language && el.into.value.trim().toLowerCase() !== state.language.toLowerCase()) {
      state.language = null;
      el.suggest.replaceChildren();
      refresh();
    }
    timer = setTimeout(lookUp, LOOKUP_MS);
  });
  el.into.addEventListener("keydown", (event) => {
    if (event.key !== "Enter") return;
    event.preventDefault();
    clearTimeout(timer);
    const first = el.suggest.querySelector(".translate-take");
    if (first && !state.language) take(first.dataset.language);
    else if (state.language) start(false);
    else lookUp();
  });
  el.which = make("select", { id: "translate-which" },
    make("option", { value: "this", text: "This page" }),
    make("option", { value: "all", text: "All pages", selected: true }),
    make("option", { value: "range", text: "These pages:" }));
  el.range = make("input", { type: "text", id: "translate-range", placeholder: "1-3, 5", "aria-label": "Pages to translate", hidden: true });
  el.which.addEventListener("change", refresh);
  el.range.addEventListener("input", refresh);
  el.cost = make("p", { class: "translate-cost", id: "translate-cost" });
  el.consent = make("p", { class: "translate-consent", id: "translate-consent", hidden: true });
  el.note = make("p", { class: "translate-note", id: "translate-note", hidden: true });
  el.go = make("button", { type: "button", class: "primary", id: "translate-go", text: "Translate", onclick: () => start(false) });
  el.again = make("button", { type: "button", id: "translate-again", text: "Translate again", title: "Send the chosen pages again, even those already translated", hidden: true, onclick: () => start(true) });
  el.stop = make("button", { type: "button", id: "translate-stop", text: "Stop", hidden: true, onclick: stop });
  el.progress = make("p", { class: "translate-progress", id: "translate-progress", "aria-live": "polite" });
  el.problem = make("p", { class: "translate-problem", id: "translate-problem", role: "alert" });
  el.list = make("ol", { class: "translate-pages", id: "translate-pages", "aria-label": "The translation" });
  el.empty = make("p", { class: "side-empty", id: "translate-empty", text: "Choose a language, then Translate: each page's translation appears here as it arrives." });
  el.path = make("input", { type: "text", id: "translate-path", placeholder: "Full path to save to", "aria-label": "Where to save", hidden: true });
  el.saveText = make("button", { type: "button", id: "translate-save-text", text: "Save as text", onclick: () => save("text") });
  el.savePdf = make("button", { type: "button", id: "translate-save-pdf", text: "Save as PDF", onclick: () => save("pdf") });
  el.saved = make("p", { class: "translate-saved", id: "translate-saved", "aria-live": "polite" });

  const close = make("button", { type: "button", class: "side-close quiet", "aria-label": "Close the Translate panel", title: "Close", onclick: closePanel });
  close.innerHTML = '<svg viewBox="0 0 24 24" aria-hidden="true" focusable="false"><path d="M6 6l12 12M18 6 6 18"/></svg>';
  const form = make("div", { class: "translate-form" },
    make("label", { for: "translate-into", text: "Into" }), make("div", {}, el.into, el.languages, el.suggest),
    make("label", { for: "translate-which", text: "Pages" }), make("div", {}, el.which, el.range));
  panel = make("aside", { class: "side translate-panel", id: "translate-panel", "aria-label": "Translate this document", hidden: true },
    make("div", { class: "side-head" }, make("h2", { class: "translate-title", text: "Translate" }), close),
    make("div", { class: "side-body translate-body" },
      form, el.note, el.cost, el.consent,
      make("div", { class: "translate-buttons" }, el.again, el.stop, el.go),
      el.progress, el.problem, el.list, el.empty,
      make("div", { class: "translate-save" }, el.path, make("div", { class: "translate-buttons" }, el.saveText, el.savePdf), el.saved)));
  document.querySelector(".viewer-body").append(panel);
}

export function initTranslate() {
  build();
  el.toggle = make("button", { type: "button", id: "translate-open", class: "reading-tool", "aria-label": "Translate this document", title: "Translate this document with the AI", "aria-pressed": "false" });
  el.toggle.innerHTML = ICON;
  el.toggle.addEventListener("click", () => (panel.hidden ? openPanel() : closePanel()));
  sidePanel(panel, closePanel);
  document.getElementById("reading-tools").append(el.toggle);
  // Another document on screen shows its own translations.
  new MutationObserver(() => {
    const doc = currentDoc();
    if (!panel.hidden && doc && doc.tab !== state.shown) load();
  }).observe(document.getElementById("tabstrip"), { subtree: true, attributes: true, attributeFilter: ["aria-selected"] });
  // The translation of the page on screen comes into view beside it.
  new MutationObserver((changes) => {
    if (panel.hidden) return;
    const thumb = changes.map((c) => c.target).find((t) => t.getAttribute?.("aria-current") === "page");
    if (thumb) follow(Number(thumb.dataset.i));
  }).observe(document.getElementById("thumbs"), { subtree: true, attributes: true, attributeFilter: ["aria-current"] });
}

function follow(i) {
  for (const item of el.list.querySelectorAll(".translate-page.here")) item.classList.remove("here");
  const item = el.list.querySelector(`[data-page="${i}"]`);
  if (!item) return;
  item.classList.add("here");
  if (!state.running) item.scrollIntoView({ block: "nearest" });
}
