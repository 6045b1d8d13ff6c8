// SPDX-License-Identifier: AGPL-3.0-or-later
// The Ask panel beside the document: the question box, the ready-made questions, Explain on a
// selection, the preview of what would be sent, the answer as it streams in, the document's
// conversation and the letter card.

import { call, tabCall } from "./api.js";
import { currentDoc } from "./documents.js";
import { goToPlace } from "./reading.js";
import { showError, status } from "./notify.js";
import { sideOpening, sidePanel } from "./side-panels.js";
import { make } from "./make.js";

const POLL_MS = 150;
const MODES = [
  ["summary", "Summarise this document"],
  ["todo", "What do I need to do?"],
  ["dates", "Dates, deadlines & money"],
];
const CARD_FIELDS = [
  ["from", "From"],
  ["about", "About"],
  ["asks", "What it asks"],
  ["deadline", "Deadline"],
  ["amount", "Amount"],
  ["references", "References"],
  ["contact", "Contact"],
  ["next_step", "Next step"],
];
const ASK_ICON =
  '<svg viewBox="0 0 24 24" aria-hidden="true" focusable="false"><path d="M4 5h16v11H9l-5 4z"/><path d="M9.5 9.2a2.5 2.5 0 1 1 3.3 2.4c-.5.2-.8.6-.8 1.1v.3M12 15.2v.1"/></svg>';

const state = { tab: null, running: null, preparing: false, last: null, cardLabel: "What does this letter want?" };
let panel;
const el = {};


function pageButton(page, doc) {
  if (!page) return null;
  return make("button", {
    type: "button",
    class: "ask-page quiet",
    text: `page ${page}`,
    title: `Go to page ${page}`,
    onclick: () => goToPlace(doc, page - 1, 0),
  });
}

// found: true (printed in the document), false (printed nowhere), null (some pages are scans).
function mark(found) {
  if (found === true) return make("span", { class: "ask-mark found", text: "Found in the document" });
  if (found === false) return make("span", { class: "ask-mark missing", text: "Not found in the document - look yourself" });
  return make("span", { class: "ask-mark unchecked", text: "Not checked - some pages are scans" });
}

// A definition list holds only its terms and their values: the note and the button go beside it.
function cardView(card, doc) {
  const box = make("div", { class: "ask-card-box" });
  const list = make("dl", { class: "ask-card" });
  if (card.empty) box.append(make("p", { class: "ask-note", text: "The letter doesn't seem to ask anything of you." }));
  box.append(list);
  for (const [key, label] of CARD_FIELDS) {
    const value = card[key];
    const rows = [];
    if (key === "asks") for (const a of value || []) rows.push([a.text, a.page, undefined]);
    else if (key === "references") for (const r of value || []) rows.push([`${r.label}: ${r.value}`, r.page, r.found]);
    else if (value && value.text) rows.push([value.text, value.page, "found" in value ? value.found : undefined]);
    if (!rows.length) continue;
    list.append(make("dt", { text: label }));
    for (const [text, page, found] of rows) {
      list.append(make("dd", { "data-field": key }, make("span", { class: "ask-value", text }), pageButton(page, doc),
        found === undefined ? null : mark(found)));
    }
  }
  if (card.deadline?.date) {
    box.append(make("div", { class: "ask-card-actions" }, make("button", {
      type: "button",
      class: "ask-calendar",
      text: "Add to calendar",
      onclick: async () => {
        const r = await tabCall(state.tab, "ai_card_calendar", [card]);
        if (r.error) showError(r.error);
        else status("The deadline was put in a calendar file and opened.");
      },
    })));
  }
  return box;
}

function turnView(turn, doc) {
  const item = make("li", { class: "ask-turn" });
  item.append(make("p", { class: "ask-question", text: turn.label }));
  if (turn.card && typeof turn.card === "object") item.append(cardView(turn.card, doc));
  else item.append(make("div", { class: "ask-answer", text: turn.answer }));
  const notes = [];
  if (turn.provider) notes.push(`${turn.provider}${turn.think ? ", thought it through" : ""}`);
  if (turn.partial) notes.push(`only pages ${turn.pages} were sent`);
  if (notes.length) item.append(make("p", { class: "ask-note", text: notes.join(" · ") }));
  return item;
}

async function showHistory() {
  const doc = currentDoc();
  if (!doc) return;
  // An answer still coming belongs beside its own document's conversation.
  el.live.hidden = Boolean(state.running) && doc.tab !== state.tab;
  const h = await tabCall(doc.tab, "ai_history");
  if (doc !== currentDoc()) return;
  el.turns.replaceChildren();
  if (h.error) return showError(h.error);
  for (const t of h.turns || []) el.turns.append(turnView(t, doc));
  el.empty.hidden = (h.turns || []).length > 0;
  el.kept.textContent = h.kept ? "This conversation is kept on this PC." : "Nothing is kept for a document protected with a password.";
  el.turns.lastElementChild?.scrollIntoView({ block: "nearest" });
}

function selectionText() {
  const s = window.getSelection();
  return s ? s.toString() : "";
}

// ---- asking ----

async function start(mode, { question = "", selection = null, think = false } = {}) {
  const doc = currentDoc();
  if (!doc || state.running || state.preparing) return;
  // Reading a long document takes seconds: one question at a time, however often it is pressed.
  state.preparing = true;
  setBusy(true);
  try {
    state.tab = doc.tab;
    el.live.hidden = false;
    const request = { mode, question, selection, page: doc.cur };
    // Read each time: "Show me what is sent" may have been changed in Settings since.
    const settings = await call("ai_settings_get");
    const showSent = Boolean(settings.cfg?.show_sent);
    const preview = await tabCall(doc.tab, "ai_preview", [mode, question, selection, doc.cur]);
    if (preview.error) return showError(preview.error);
    if (preview.consent && !showSent && !(preview.warn_scans && (preview.pictures || preview.ocr))) {
      return await send(request, true, think);
    }
    showPreview(preview, request, think);
  } finally {
    state.preparing = false;
    if (!state.running) setBusy(false);
  }
}

function showPreview(p, request, think) {
  const rows = [
    ["Sent to", p.local ? `${p.provider} (on this PC)` : p.provider],
    ["Model", p.model],
    ["Pages", `${p.pages || "none"} of ${p.page_count}${p.partial ? " (only part of the document fits)" : ""}`],
    ["Characters", String(p.chars)],
  ];
  if (p.pictures) rows.push(["Sent as pictures", `pages ${p.pictures} (about ${p.picture_mb} MB)`]);
  if (p.ocr) rows.push(["Read on this PC", `pages ${p.ocr}`]);
  const facts = make("dl", { class: "ask-facts" });
  for (const [k, v] of rows) facts.append(make("dt", { text: k }), make("dd", { text: v }));
  const remember = make("input", { type: "checkbox", id: "ask-remember", checked: true });
  const box = make("section", { class: "ask-preview", id: "ask-preview", "aria-label": "What will be sent" },
    make("h3", { text: p.consent ? "What will be sent" : `Send this to ${p.provider}?` }),
    facts,
    p.warn_scans && (p.pictures || p.ocr)
      ? make("p", { class: "ask-warn", text: "Some pages are scans: check the answer against the page itself." })
      : null,
    make("details", {}, make("summary", { text: "Show the text that will be sent" }),
      make("pre", { class: "ask-sent", text: `${p.prompt}\n\n${p.text}` })),
    p.consent ? null : make("label", { class: "ask-consent" }, remember, ` Don't ask again for ${p.provider}`),
    make("div", { class: "ask-buttons" },
      make("button", { type: "button", class: "quiet", text: "Don't send", onclick: () => box.remove() }),
      make("button", {
        type: "button",
        class: "primary",
        id: "ask-send",
        text: "Send",
        onclick: () => {
          box.remove();
          send(request, p.consent || remember.checked, think);
        },
      })));
  el.live.replaceChildren(box);
  box.querySelector("#ask-send").focus();
}

async function send(request, remember, think) {
  const r = await tabCall(state.tab, "ai_ask", [request.mode, request.question, request.selection, request.page, remember, think]);
  if (r.error) return showError(r.error);
  // The box empties only once the question is on its way: a refused one stays to be sent again.
  if (request.mode === "ask" && el.question.value === request.question) el.question.value = "";
  state.last = request;
  const answer = make("div", { class: "ask-answer", id: "ask-streaming", "aria-live": "polite" });
  const progressLine = make("p", { class: "ask-progress", id: "ask-progress" });
  const cancel = make("button", { type: "button", id: "ask-cancel", text: "Cancel", onclick: () => tabCall(state.tab, "ai_cancel", [r.job]) });
  const label = request.mode === "ask" ? request.question.trim() : request.mode === "card" ? state.cardLabel
    : request.mode === "explain" ? "Explain the selection" : MODES.find((m) => m[0] === request.mode)?.[1];
  const box = make("section", { class: "ask-running", id: "ask-running" },
    make("p", { class: "ask-question", text: label }), progressLine, answer, make("div", { class: "ask-buttons" }, cancel));
  el.live.replaceChildren(box);
  state.running = r.job;
  setBusy(true);
  let s;
  for (;;) {
    s = await call("ai_status", r.job);
    if (s.error) break;
    answer.textContent = request.mode === "card" ? (s.text ? "Reading the letter…" : "") : s.text;
    progressLine.textContent = s.progress || "";
    if (s.done) break;
    await new Promise((ok) => setTimeout(ok, POLL_MS));
  }
  state.running = null;
  setBusy(false);
  if (s.error) {
    box.remove();
    return showError(s.error);
  }
  await finished(s, request, box, answer);
}

async function finished(s, request, box, answer) {
  box.querySelector(".ask-buttons").replaceChildren();
  box.querySelector("#ask-progress").textContent = "";
  if (s.cancelled || s.problem || s.truncated) {
    if (s.cancelled) box.append(make("p", { class: "ask-mark cancelled", text: "Cancelled - this is what came before you stopped it." }));
    // A problem says it in its own words (a letter card cut short is one).
    if (s.truncated && !s.problem) box.append(make("p", { class: "ask-mark truncated", text: "The answer was cut short." }));
    if (s.problem) box.append(make("p", { class: "ask-problem", role: "alert", text: s.problem }));
    if (!s.text || s.problem) answer.remove();
    if (!s.cancelled && !s.problem) await showHistoryAndClear();
    return;
  }
  await showHistoryAndClear();
  if (s.can_think && request.mode !== "card" && currentDoc()?.tab === state.tab) {
    el.live.append(make("div", { class: "ask-buttons" }, make("button", {
      type: "button",
      id: "ask-think",
      text: "Think it through",
      title: "Ask again and let the AI take longer over it",
      onclick: () => start(request.mode, { question: request.question, selection: request.selection, think: true }),
    })));
  }
}

async function showHistoryAndClear() {
  el.live.replaceChildren();
  await showHistory();
}

function setBusy(on) {
  for (const b of panel.querySelectorAll(".ask-modes button, #ask-form button")) b.disabled = on;
}

// ---- the panel ----

function openPanel() {
  sideOpening(panel);
  panel.hidden = false;
  el.toggle.setAttribute("aria-pressed", "true");
  showHistory();
  el.question.focus();
}

function closePanel() {
  panel.hidden = true;
  el.toggle.setAttribute("aria-pressed", "false");
}

function build() {
  el.turns = make("ol", { class: "ask-turns", id: "ask-turns", "aria-label": "The conversation" });
  el.empty = make("p", { class: "side-empty", id: "ask-empty", text: "Ask anything about this document, or choose one of the questions above." });
  el.kept = make("p", { class: "side-empty", id: "ask-kept" });
  el.live = make("div", { class: "ask-live", id: "ask-live" });
  el.question = make("textarea", { id: "ask-question", rows: "3", maxlength: "4000", "aria-label": "Your question", placeholder: "Type a question about this document" });
  const modes = make("div", { class: "ask-modes", role: "group", "aria-label": "Ready-made questions" });
  for (const [mode, label] of MODES) modes.append(make("button", { type: "button", "data-mode": mode, text: label, onclick: () => start(mode) }));
  el.card = make("button", { type: "button", "data-mode": "card", text: state.cardLabel, onclick: () => start("card") });
  // Taken before the click moves the selection away.
  let held = "";
  const explain = make("button", {
    type: "button",
    "data-mode": "explain",
    text: "Explain the selection",
    onmousedown: () => (held = selectionText()),
    onclick: () => {
      const selection = held || selectionText();
      held = "";
      start("explain", { selection, question: el.question.value });
    },
  });
  modes.append(el.card, explain);
  const form = make("form", { id: "ask-form", class: "ask-form" }, el.question,
    make("div", { class: "ask-buttons" },
      make("button", { type: "button", class: "quiet", id: "ask-reset", text: "Start over", title: "Forget this conversation",
        onclick: async () => {
          const doc = currentDoc();
          if (!doc || state.running) return;
          const r = await tabCall(doc.tab, "ai_reset_chat");
          if (r.error) showError(r.error);
          el.live.replaceChildren();
          showHistory();
        } }),
      make("button", { type: "submit", class: "primary", id: "ask-go", text: "Ask" })));
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    const question = el.question.value;
    if (!question.trim()) return showError("Type a question first.");
    start("ask", { question });
  });
  el.question.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && !event.shiftKey) {
      event.preventDefault();
      form.requestSubmit();
    }
  });
  const close = make("button", { type: "button", class: "side-close quiet", "aria-label": "Close the Ask panel", title: "Close", onclick: closePanel });
  close.innerHTML = '<svg viewBox="0 0 24 24" aria-hidden="true" focusable="false"><path d="M6 6l12 12M18 6 6 18"/></svg>';
  panel = make("aside", { class: "side ask-panel", id: "ask-panel", "aria-label": "Ask about this document", hidden: true },
    make("div", { class: "side-head" }, make("h2", { class: "ask-title", text: "Ask about this document" }), close),
    make("div", { class: "side-body ask-body" }, modes, el.turns, el.empty, el.live, form, el.kept));
  document.querySelector(".viewer-body").append(panel);
}

export function initAsk() {
  build();
  el.toggle = make("button", { type: "button", id: "ask-open", class: "reading-tool", "aria-label": "Ask about this document", title: "Ask the AI about this document", "aria-pressed": "false" });
  el.toggle.innerHTML = ASK_ICON;
  el.toggle.addEventListener("click", () => (panel.hidden ? openPanel() : closePanel()));
  sidePanel(panel, closePanel);
  document.getElementById("reading-tools").append(el.toggle);
  // Another document on screen shows its own conversation.
  new MutationObserver(() => {
    const doc = currentDoc();
    if (!panel.hidden && doc && doc.tab !== state.shown) {
      state.shown = doc.tab;
      if (!state.running) el.live.replaceChildren();
      showHistory();
    }
  }).observe(document.getElementById("tabstrip"), { subtree: true, attributes: true, attributeFilter: ["aria-selected"] });
}
