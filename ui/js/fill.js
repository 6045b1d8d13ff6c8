// SPDX-License-Identifier: AGPL-3.0-or-later
// "Fill from my details": every box of the form with the detail that belongs in it and the
// value to write, outlined on the page; the person ticks and corrects, then fills them all as
// one undo step. Before the AI is asked about boxes the rules couldn't place, the panel says
// what would be sent where, once per service; "No" keeps everything on this computer.

import { call, tabCall } from "./api.js";
import { currentDoc, edit, pageViewer } from "./documents.js";
import { icon } from "./icons.js";
import { openMyDetails } from "./mydetails.js";
import { showError } from "./notify.js";
import { place } from "./overlay.js";
import { sideOpening, sidePanel } from "./side-panels.js";

const $ = (id) => document.getElementById(id);

// The panel's state: the tab, the plan as the person changed it, each detail's text for a box
// whose detail is changed, and the services the person said no to in this session.
const panel = { doc: null, items: [], describe: [], values: {} };
const refused = new Set();

const PANEL = `
  <div class="fill-head">
    <h2 id="fill-title">Fill from my details</h2>
  </div>
  <p id="fill-lead" role="status"></p>
  <p class="fill-nodetails" id="fill-nodetails" hidden>You haven't saved any details yet.
    <button type="button" class="link" id="fill-mydetails">Add them in My details…</button></p>
  <div class="fill-ask" id="fill-ask" role="group" aria-labelledby="fill-ask-text" hidden>
    <p id="fill-ask-text"></p>
    <div class="dialog-buttons">
      <button type="button" id="fill-ask-no">No, keep it all here</button>
      <button type="button" class="primary" id="fill-ask-yes">Yes, send them</button>
    </div>
  </div>
  <p class="fill-note" id="fill-note" hidden></p>
  <ol class="fill-items" id="fill-items"></ol>
  <p class="wrong" id="fill-message" role="alert" hidden></p>
  <div class="dialog-buttons">
    <button type="button" id="fill-close">Close</button>
    <button type="button" class="primary" id="fill-apply">Fill the ticked boxes</button>
  </div>`;

// ---- marks over the boxes ----

function clearMarks() {
  for (const layer of document.querySelectorAll(".fill-marks")) layer.remove();
}

function markRect(item) {
  if (item.kind === "field") return item.rect;
  const [x, y] = item.at;
  const size = item.size || 10;
  return [x, y, x + Math.max(40, (item.value || "").length * size * 0.55 + 6), y + size * 1.35 + 4];
}

// On every page that exists, or only on the pages of `only` (a set of page numbers) just made.
function showMarks(only = null) {
  if (only) for (const layer of document.querySelectorAll(".fill-marks")) {
    if (only.has(Number(layer.parentElement.dataset.i))) layer.remove();
  }
  else clearMarks();
  const { doc } = panel;
  const viewer = pageViewer();
  panel.items.forEach((item, k) => {
    if (only && !only.has(item.page)) return;
    const el = viewer.pageEls[item.page];
    const size = doc.info.pages[item.page];
    if (!el || !size) return;
    let layer = el.querySelector(":scope > .fill-marks");
    if (!layer) {
      layer = document.createElement("div");
      layer.className = "fill-marks";
      layer.setAttribute("aria-hidden", "true");
      el.append(layer);
    }
    const box = document.createElement("div");
    box.className = `fill-mark${item.ticked ? " ticked" : ""}`;
    box.dataset.k = k;
    place(box, markRect(item), size);
    layer.append(box);
  });
}

function markOne(k, on) {
  for (const box of document.querySelectorAll(`.fill-mark[data-k="${k}"]`)) box.classList.toggle("current", on);
}

// ---- the list ----

function row(item, k) {
  const li = document.createElement("li");
  li.className = "fill-item";
  li.dataset.k = k;
  const id = `fill-tick-${k}`;
  li.innerHTML = `
    <input type="checkbox" id="${id}">
    <div class="fill-body">
      <label for="${id}"><strong class="fill-label"></strong> <span class="fill-source" hidden>AI</span></label>
      <span class="fill-where"></span>
      <div class="fill-row">
        <select class="fill-match"></select>
        <span class="fill-value-slot"></span>
      </div>
      <span class="fill-current" hidden></span>
    </div>`;
  const tick = li.querySelector("input");
  tick.checked = item.ticked;
  li.querySelector(".fill-label").textContent = item.label || item.name || "A box";
  const source = li.querySelector(".fill-source");
  source.hidden = item.source !== "ai";
  source.title = "Suggested by the AI from the box's label";
  const near = item.kind === "field" && item.near && item.near !== item.label ? ` · printed beside it: “${item.near}”` : "";
  li.querySelector(".fill-where").textContent = `Page ${item.page + 1}${item.kind === "paper" ? " · typed onto the page" : ""}${near}`;

  const match = li.querySelector(".fill-match");
  match.setAttribute("aria-label", `Which detail goes in ${item.label || "this box"}`);
  for (const { key, label } of [...panel.describe, { key: "", label: "None of these" }]) {
    const option = document.createElement("option");
    option.value = key;
    option.textContent = label;
    match.append(option);
  }
  match.value = item.match || "";

  let value;
  if (item.choices && item.choices.length) {
    value = document.createElement("select");
    for (const choice of ["", ...item.choices]) {
      const option = document.createElement("option");
      option.value = choice;
      option.textContent = choice || "(empty)";
      value.append(option);
    }
  } else {
    value = document.createElement("input");
    value.type = "text";
    value.spellcheck = false;
    if (item.maxlen) value.maxLength = item.maxlen;
  }
  value.className = "fill-value";
  value.setAttribute("aria-label", `What to write in ${item.label || "this box"}`);
  value.value = item.value || "";
  li.querySelector(".fill-value-slot").replaceWith(value);

  if (item.current) {
    const current = li.querySelector(".fill-current");
    current.textContent = `Now: ${item.current}`;
    current.hidden = false;
  }

  const setValue = (text) => {
    item.value = text;
    value.value = text;
    if (value.value !== text) item.value = value.value;  // a drop-down without that choice
    item.ticked = Boolean(item.value.trim());
    tick.checked = item.ticked;
    showMarks();
  };
  tick.addEventListener("change", () => {
    item.ticked = tick.checked;
    showMarks();
  });
  value.addEventListener("input", () => {
    item.value = value.value;
    item.ticked = Boolean(item.value.trim());
    tick.checked = item.ticked;
  });
  value.addEventListener("change", () => showMarks());
  match.addEventListener("change", () => {
    item.match = match.value || null;
    setValue(item.match ? panel.values[item.match] || "" : "");
  });
  li.addEventListener("focusin", () => markOne(k, true));
  li.addEventListener("focusout", () => markOne(k, false));
  li.addEventListener("mouseenter", () => markOne(k, true));
  li.addEventListener("mouseleave", () => markOne(k, false));
  return li;
}

function show(plan) {
  // Printed words without a blank to write on are mostly prose (headings, an index, a line of
  // text that starts like a label): offered, not ticked.
  const sure = (item) => item.kind !== "paper" || item.blank === true;
  panel.items = (plan.items || []).map((item) => ({ ...item, ticked: Boolean((item.value || "").trim()) && sure(item) }));
  panel.describe = plan.describe || [];
  panel.values = plan.values || {};
  const list = $("fill-items");
  list.replaceChildren(...panel.items.map(row));
  const n = panel.items.length;
  const ready = panel.items.filter((item) => item.ticked).length;
  const unsure = panel.items.filter((item) => !sure(item)).length;
  const labels = (k) => `${k} printed label${k === 1 ? "" : "s"}`;
  let lead;
  if (!n) lead = "There are no boxes to fill in this document.";
  else if (unsure === n) {
    lead = `There are no boxes to fill in this document. ${labels(n)} might take a detail, but ${n === 1 ? "it has no line" : "none has a line"} to write on, so ${n === 1 ? "it isn't" : "none is"} ticked.`;
  } else {
    lead = `${n} box${n === 1 ? "" : "es"} found, ${ready} ticked with a value from your details. Untick any you don't want, or change what goes in.`;
    if (unsure) lead += ` ${labels(unsure)} without a line to write on ${unsure === 1 ? "isn't" : "aren't"} ticked.`;
  }
  $("fill-lead").textContent = lead;
  $("fill-nodetails").hidden = plan.details_saved !== false;
  const note = $("fill-note");
  note.textContent = plan.ai_note || "";
  note.hidden = !plan.ai_note;
  $("fill-apply").disabled = !n;
  showMarks();
}

// ---- the AI and the agreement question ----

// The service the AI would ask, or null while the assistant is switched off.
function service(settings) {
  const cfg = settings.cfg || {};
  if (cfg.enabled !== true) return null;
  const decide = cfg.decide && cfg.decide.provider;
  if (decide && decide !== "none" && settings.decide_presets && settings.decide_presets[decide]) {
    return { id: decide, name: settings.decide_presets[decide].label };
  }
  const row = (settings.presets || {})[cfg.provider];
  return row ? { id: cfg.provider, name: row.short || row.label } : null;
}

function unplaced() {
  return panel.items.filter((item) => item.kind === "field" && !item.match && (item.near || item.label)).length;
}

async function plan(useAi) {
  const answer = await tabCall(panel.doc.tab, "fill_plan", [useAi]);
  if (answer.error) {
    $("fill-lead").textContent = answer.error;
    $("fill-items").replaceChildren();
    $("fill-apply").disabled = true;
    return null;
  }
  show(answer);
  return answer;
}

function askFirst(svc) {
  const n = unplaced();
  $("fill-ask-text").textContent =
    `${n} box${n === 1 ? "" : "es"} couldn't be matched on this PC. ${svc.name} can suggest what goes in ${n === 1 ? "it" : "them"}: ` +
    `it would get the box labels and the words printed near them - never your details. Send those to ${svc.name}?`;
  $("fill-ask").hidden = false;
  $("fill-ask-yes").onclick = async () => {
    $("fill-ask").hidden = true;
    const set = await call("ai_settings_set", { consent: { [svc.id]: true } });
    if (set.error) return showError(set.error);
    $("fill-lead").textContent = `Asking ${svc.name} about the labels…`;
    await plan(true);
  };
  $("fill-ask-no").onclick = () => {
    refused.add(svc.id);
    $("fill-ask").hidden = true;
  };
  $("fill-ask-yes").focus();
}

export async function openFill() {
  const doc = currentDoc();
  if (!doc) return;
  panel.doc = doc;
  const dialog = $("fill-panel");
  $("fill-ask").hidden = true;
  $("fill-message").hidden = true;
  $("fill-note").hidden = true;
  $("fill-items").replaceChildren();
  $("fill-lead").textContent = "Looking for the boxes of the form…";
  // Beside the pages, under however many rows the toolbars take.
  const body = document.querySelector("#viewer .viewer-body");
  if (body) {
    const top = Math.round(body.getBoundingClientRect().top + 8);
    dialog.style.top = `${top}px`;
    dialog.style.maxHeight = `calc(100vh - ${top}px - 2.5rem)`;
  }
  sideOpening(dialog);
  if (!dialog.open) dialog.show();
  const settings = await call("ai_settings_get");
  const svc = settings.error ? null : service(settings);
  const agreed = Boolean(svc && settings.cfg.consent && settings.cfg.consent[svc.id] === true);
  const answer = await plan(agreed);
  if (answer && svc && !agreed && !refused.has(svc.id) && unplaced()) askFirst(svc);
  else $("fill-items").querySelector("input")?.focus();
}

async function apply() {
  const ticked = panel.items.filter((item) => item.ticked && (item.value || "").trim());
  const message = $("fill-message");
  if (!ticked.length) {
    message.textContent = "Nothing to fill - tick at least one box with a value.";
    message.hidden = false;
    return;
  }
  // The plan belongs to its tab: another tab's boxes have other numbers.
  if (currentDoc() !== panel.doc) return close();
  const items = ticked.map(({ ticked: _, ...item }) => item);
  // A double click would fill twice: two undo steps where one is promised.
  const button = $("fill-apply");
  if (button.disabled) return;
  button.disabled = true;
  try {
    const record = await edit("fill_apply", [items]);
    if (!record) return;
    close();
  } finally {
    button.disabled = false;
  }
}

function close() {
  clearMarks();
  const dialog = $("fill-panel");
  if (dialog.open) dialog.close();
}

export function initFill() {
  const dialog = document.createElement("dialog");
  dialog.className = "fill-panel";
  dialog.id = "fill-panel";
  dialog.setAttribute("aria-labelledby", "fill-title");
  dialog.innerHTML = PANEL;
  document.body.append(dialog);
  $("fill-close").addEventListener("click", close);
  $("fill-apply").addEventListener("click", apply);
  $("fill-mydetails").addEventListener("click", async () => {
    close();
    await openMyDetails();
  });
  sidePanel(dialog, close, () => dialog.open);
  // Pages made as the view moves get their marks while the panel is open.
  $("pages").addEventListener("pages-made", (e) => {
    if (dialog.open && e.detail.doc === panel.doc) showMarks(new Set(e.detail.pages));
  });

  const group = document.createElement("div");
  group.className = "group";
  group.setAttribute("role", "group");
  group.setAttribute("aria-label", "Fill in");
  const button = document.createElement("button");
  button.type = "button";
  button.id = "fill-button";
  button.className = "reading-tool";
  button.title = "Fill in this form from My details";
  button.setAttribute("aria-label", "Fill from my details");
  button.innerHTML = icon("fill");
  button.addEventListener("click", () => (dialog.open ? close() : openFill()));
  group.append(button);
  const end = document.querySelector("#toolbar .group.end");
  end.parentElement.insertBefore(group, end);
}
