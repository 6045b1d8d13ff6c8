// SPDX-License-Identifier: AGPL-3.0-or-later
// The "Find personal details" panel beside the document: the finds of this computer's own
// check, outlined on the pages, the question before any doubtful find is sent to the chosen
// quick-decisions service, and removal of the ticked ones for good.

import { call, tabCall } from "./api.js";
import { currentDoc, edit, pageViewer } from "./documents.js";
import { goToPlace } from "./reading.js";
import { showError, status } from "./notify.js";
import { place } from "./overlay.js";
import { sideOpening, sidePanel } from "./side-panels.js";

const SURE = 0.85;
const $ = (id) => document.getElementById(id);

const PANEL = `
  <div class="side-head">
    <h2 class="pii-title">Find personal details</h2>
    <button type="button" class="side-close quiet" id="pii-close" aria-label="Close the personal details panel" title="Close">
      <svg viewBox="0 0 24 24" aria-hidden="true" focusable="false"><path d="M6 6l12 12M18 6 6 18"/></svg>
    </button>
  </div>
  <div class="side-body pii-body">
    <p class="pii-lead">Looks for phone numbers, email addresses, card, bank and identity numbers, dates of birth and your own saved details. The check runs on this PC.</p>
    <button type="button" class="primary" id="pii-scan">Look for personal details</button>
    <p class="pii-state" id="pii-state" role="status"></p>
    <div class="pii-ask" id="pii-ask" role="group" aria-labelledby="pii-ask-text" hidden>
      <p id="pii-ask-text"></p>
      <div class="pii-buttons">
        <button type="button" id="pii-ask-no">No, keep it all here</button>
        <button type="button" class="primary" id="pii-ask-yes"></button>
      </div>
    </div>
    <p class="pii-note" id="pii-note" hidden></p>
    <ul class="pii-items" id="pii-items" aria-label="Personal details found"></ul>
    <div class="pii-buttons" id="pii-actions" hidden>
      <button type="button" class="danger" id="pii-remove">Remove the ticked items for good</button>
    </div>
  </div>`;

// {doc, items}: what the list shows.
let shown = null;
// Services the person said no to in this run: not asked again until the program restarts.
const declined = new Set();

export function confidenceWords(conf) {
  if (conf >= 0.9) return "Almost certain";
  if (conf >= SURE) return "Very likely";
  if (conf >= 0.6) return "Likely";
  if (conf >= 0.3) return "Possibly";
  return "Unlikely";
}

function clearMarks() {
  for (const layer of document.querySelectorAll(".pii-marks")) layer.remove();
}

// On every page that exists, or only on the pages of `only` (a set of page numbers) just made.
function drawMarks(only = null) {
  if (only instanceof Set) for (const layer of document.querySelectorAll(".pii-marks")) {
    if (only.has(Number(layer.parentElement.dataset.i))) layer.remove();
  }
  else {
    only = null;
    clearMarks();
  }
  if (!shown || shown.doc !== currentDoc()) return;
  const viewer = pageViewer();
  for (const item of shown.items) {
    if (only && !only.has(item.page)) continue;
    const el = viewer.pageEls[item.page];
    const size = shown.doc.info.pages[item.page];
    if (!el || !size || !item.rect) continue;
    let layer = el.querySelector(":scope > .pii-marks");
    if (!layer) {
      layer = document.createElement("div");
      layer.className = "pii-marks";
      layer.setAttribute("aria-hidden", "true");
      el.append(layer);
    }
    const box = document.createElement("div");
    box.className = "pii-mark";
    box.dataset.item = item.id;
    box.classList.toggle("ticked", ticked(item.id));
    place(box, item.rect, size);
    layer.append(box);
  }
}

function ticked(id) {
  const box = $("pii-items").querySelector(`input[data-item="${id}"]`);
  return Boolean(box && box.checked);
}

// `tick(item)` answers whether the item comes ticked: at first the surest ones.
function showItems(doc, items, tick = (item) => item.conf >= SURE) {
  shown = { doc, items };
  const list = $("pii-items");
  list.replaceChildren();
  for (const item of items) {
    const li = document.createElement("li");
    const id = `pii-item-${item.id}`;
    li.innerHTML = `<input type="checkbox" id="${id}"><label for="${id}"><strong></strong> <span class="pii-text"></span><br><span class="pii-conf"></span><span class="pii-context"></span></label><button type="button" class="quiet pii-go"></button>`;
    const box = li.querySelector("input");
    box.dataset.item = item.id;
    box.checked = tick(item);
    box.addEventListener("change", drawMarks);
    li.querySelector("strong").textContent = item.label;
    li.querySelector(".pii-text").textContent = item.text;
    li.querySelector(".pii-conf").textContent = confidenceWords(item.conf) + (item.ai ? " (checked by the quick-decisions service)" : "");
    if (item.ai) li.querySelector(".pii-conf").classList.add("by-ai");
    li.querySelector(".pii-context").textContent = ` - ${item.context}`;
    const go = li.querySelector(".pii-go");
    if (item.in === "details") {
      // Kept in the document's details (author, subject...), on no page.
      go.remove();
      li.querySelector(".pii-context").textContent = ` - in the document details (${item.detail}): ${item.context}`;
    } else {
      go.textContent = item.in === "note" ? `note, page ${item.page + 1}` : `page ${item.page + 1}`;
      go.title = `Go to page ${item.page + 1}`;
      go.addEventListener("click", () => goToPlace(doc, item.page, item.rect[1]));
    }
    list.append(li);
  }
  $("pii-actions").hidden = items.length === 0;
  drawMarks();
}

// The decisions service a scan would ask, and whether the person must be asked first.
async function decisionsService() {
  const s = await call("ai_settings_get");
  if (s.error || !s.cfg || !s.cfg.enabled) return null;
  const id = s.cfg.decide && s.cfg.decide.provider;
  if (!id || id === "none" || !s.decide_presets || !s.decide_presets[id]) return null;
  return { id, label: s.decide_presets[id].label, agreed: Boolean(s.cfg.consent && s.cfg.consent[id]) };
}

async function scan() {
  const doc = currentDoc();
  if (!doc) return;
  $("pii-ask").hidden = true;
  $("pii-note").hidden = true;
  $("pii-state").textContent = "Looking through the document on this PC…";
  const service = await decisionsService();
  const sendNow = Boolean(service && service.agreed);
  const answer = await tabCall(doc.tab, "pii_scan", [sendNow]);
  if (answer.error) {
    $("pii-state").textContent = "";
    showError(answer.error);
    return;
  }
  showResult(doc, answer);
  const doubtful = answer.items.filter((item) => item.conf < SURE).length;
  if (service && !service.agreed && doubtful && !declined.has(service.id)) askFirst(doc, service, doubtful);
}

function showResult(doc, answer) {
  const n = answer.items.length;
  let line = n ? `Found ${n} item${n === 1 ? "" : "s"}. The surest ones are ticked - tick or untick, then remove.` : "No personal details were found.";
  if (!answer.details_saved) line += " Save your own details in My details to look for them too.";
  $("pii-state").textContent = line;
  const note = $("pii-note");
  note.textContent = answer.ai_note || "";
  note.hidden = !answer.ai_note;
  showItems(doc, answer.items);
}

function askFirst(doc, service, doubtful) {
  const ask = $("pii-ask");
  $("pii-ask-text").textContent =
    `${doubtful} of these ${doubtful === 1 ? "is" : "are"} doubtful. ${service.label} can say how likely each one is personal. ` +
    "Only each doubtful item's text and the line it stands on would be sent - nothing else of the document. Send them?";
  $("pii-ask-yes").textContent = `Yes, ask ${service.label}`;
  ask.hidden = false;
  $("pii-ask-no").onclick = () => {
    declined.add(service.id);
    ask.hidden = true;
  };
  $("pii-ask-yes").onclick = async () => {
    ask.hidden = true;
    const r = await call("ai_settings_set", { consent: { [service.id]: true } });
    if (r.error) return showError(r.error);
    if (currentDoc() === doc) scan();
  };
}

async function remove() {
  if (!shown) return;
  const items = shown.items.filter((item) => ticked(item.id));
  if (!items.length) return showError("Tick at least one item to remove.");
  // A double click would remove them in two steps, and one undo would bring back only half.
  const button = $("pii-remove");
  if (button.disabled) return;
  button.disabled = true;
  let record;
  try {
    record = await edit("pii_redact", [items]);
  } finally {
    button.disabled = false;
  }
  if (!record) return;
  // The finds left unticked stay listed, unticked, so they can be removed too without a new
  // look through the document.
  const gone = new Set(items.map((item) => item.id));
  const left = shown.items.filter((item) => !gone.has(item.id));
  const doc = shown.doc;
  if (left.length) showItems(doc, left, () => false);
  else {
    shown = null;
    $("pii-items").replaceChildren();
    $("pii-actions").hidden = true;
    clearMarks();
  }
  const n = left.length;
  $("pii-state").textContent = record.status +
    (n ? ` ${n === 1 ? "One find was" : `${n} finds were`} left as ${n === 1 ? "it was" : "they were"}: tick ${n === 1 ? "it" : "any of them"} to remove ${n === 1 ? "it" : "them"} too.` : "");
  status(record.status);
}

function close() {
  $("pii-panel").hidden = true;
  $("pii-open").setAttribute("aria-pressed", "false");
  clearMarks();
}

function open() {
  sideOpening($("pii-panel"));
  $("pii-panel").hidden = false;
  $("pii-open").setAttribute("aria-pressed", "true");
  if (shown && shown.doc !== currentDoc()) {
    shown = null;
    $("pii-items").replaceChildren();
    $("pii-actions").hidden = true;
    $("pii-state").textContent = "";
  }
  drawMarks();
  $("pii-scan").focus();
}

export function initPii() {
  const panel = document.createElement("aside");
  panel.className = "side pii-panel";
  panel.id = "pii-panel";
  panel.setAttribute("aria-label", "Find personal details");
  panel.hidden = true;
  panel.innerHTML = PANEL;
  document.querySelector(".viewer-body").append(panel);

  const button = document.createElement("button");
  button.type = "button";
  button.id = "pii-open";
  button.className = "reading-tool";
  button.title = "Find personal details and remove them for good";
  button.setAttribute("aria-label", "Find personal details");
  button.setAttribute("aria-pressed", "false");
  button.innerHTML =
    '<svg viewBox="0 0 24 24" aria-hidden="true" focusable="false"><circle cx="9" cy="8" r="3.5"/><path d="M3 19c.8-3.5 3.2-5.5 6-5.5 1.4 0 2.7.5 3.7 1.4"/><circle cx="16.5" cy="15.5" r="3"/><path d="M18.7 17.7 21 20"/></svg>';
  button.addEventListener("click", () => (panel.hidden ? open() : close()));
  document.getElementById("reading-tools").append(button);

  $("pii-close").addEventListener("click", close);
  sidePanel(panel, close);
  $("pii-scan").addEventListener("click", scan);
  $("pii-remove").addEventListener("click", remove);
  // Pages drawn again lose their marks; the list is for the document it was made on.
  new MutationObserver(() => {
    if (!panel.hidden) drawMarks();
  }).observe(document.getElementById("pages"), { childList: true });
  // So do the pages made as the view moves.
  $("pages").addEventListener("pages-made", (e) => {
    if (!panel.hidden) drawMarks(new Set(e.detail.pages));
  });
}
