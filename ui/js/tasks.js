// SPDX-License-Identifier: AGPL-3.0-or-later
// The home screen's tasks: the "Edit a PDF" card and the five task cards, "More tools", and the
// task panel (files, options, the add-on a task needs, the running job and its results).
// Jobs cannot be cancelled; a job whose panel is closed runs on.

import { call, isDev } from "./api.js";
import { openPaths } from "./documents.js";
import { showInFolderButton } from "./folder.js";
import { icon } from "./icons.js";
import { showError } from "./notify.js";
import { refreshRenamePreview, renamePreviewBox } from "./rename-preview.js";

const $ = (id) => document.getElementById(id);
const POLL_MS = 400;

let tasks = [];
let groups = [];
let openable = [];
let onEdit = () => {};
// The panel's state: the task, its items in order, the options the engine proposed.
let panel = null;

export function setOpenable(list) {
  openable = Array.isArray(list) ? list : [];
}

export async function initTasks({ editPdf }) {
  onEdit = editPdf;
  const answer = await call("task_list");
  if (answer.error) return;
  tasks = answer.tasks || [];
  groups = answer.groups || [];
  renderCards();
  renderMore();
}

function extOf(path) {
  const name = String(path).split(/[\\/]/).pop() || "";
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot).toLowerCase() : "";
}

function card(task) {
  const button = document.createElement("button");
  button.type = "button";
  button.className = `task-card tint-${task.tint}`;
  button.dataset.task = task.id;
  const mark = document.createElement("span");
  mark.className = "task-icon";
  mark.innerHTML = icon(task.icon);
  const title = document.createElement("span");
  title.className = "task-title";
  title.textContent = task.title;
  const desc = document.createElement("span");
  desc.className = "task-desc";
  desc.textContent = task.desc;
  button.append(mark, title, desc);
  button.addEventListener("click", () => openTask(task.id));
  return button;
}

function renderCards() {
  const box = $("task-cards");
  box.replaceChildren();
  const edit = document.createElement("button");
  edit.type = "button";
  edit.className = "task-card tint-blue";
  edit.dataset.task = "edit";
  edit.innerHTML = `<span class="task-icon">${icon("edit")}</span><span class="task-title">Edit a PDF</span><span class="task-desc">Open a PDF to read it, mark it up, fill it in or change its pages.</span>`;
  edit.addEventListener("click", () => onEdit());
  box.append(edit);
  for (const task of tasks.filter((t) => t.home)) box.append(card(task));
}

function renderMore() {
  const box = $("task-more-list");
  box.replaceChildren();
  for (const group of groups) {
    const inGroup = tasks.filter((t) => !t.home && t.group === group);
    if (!inGroup.length) continue;
    const section = document.createElement("section");
    section.className = "task-group";
    const h = document.createElement("h3");
    h.textContent = group;
    const list = document.createElement("div");
    list.className = "task-grid";
    for (const task of inGroup) list.append(card(task));
    section.append(h, list);
    box.append(section);
  }
}

// Files dropped that cannot be opened light up the cards that take them.
export function lightCards(paths) {
  const rest = [];
  const exts = new Set();
  for (const p of paths) {
    if (openable.includes(extOf(p))) continue;
    rest.push(p);
    exts.add(extOf(p));
  }
  for (const el of document.querySelectorAll(".task-card")) el.classList.remove("lit");
  if (!rest.length) return rest;
  for (const task of tasks) {
    const takes = task.pick === "files" && (task.exts === null || [...exts].some((e) => task.exts.includes(e)));
    if (!takes) continue;
    for (const el of document.querySelectorAll(`.task-card[data-task="${task.id}"]`)) el.classList.add("lit");
  }
  document.querySelector("#more-tools").open = true;
  return rest;
}

export async function openTask(id, paths = []) {
  panel = { id, items: [], options: [], values: {}, job: null, task: null };
  const dialog = $("task-dialog");
  dialog.replaceChildren();
  if (!dialog.open) dialog.showModal();
  await prepare(paths);
}

async function prepare(paths) {
  const answer = await call("task_prepare", panel.id, paths);
  if (answer.error) {
    renderError(answer.error);
    return;
  }
  panel.task = answer.task;
  panel.items = answer.files;
  panel.options = answer.options;
  for (const o of answer.options) if (!(o.key in panel.values) || o.key === "name") panel.values[o.key] = o.default;
  panel.rejected = answer.rejected;
  panel.addon = answer.addon;
  render();
}

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  Object.assign(node, props);
  node.append(...children);
  return node;
}

function renderError(sentence) {
  const dialog = $("task-dialog");
  dialog.replaceChildren(el("p", { className: "task-error", role: "alert", textContent: sentence }), buttons(false));
}

function buttons(withStart) {
  const row = el("div", { className: "dialog-buttons" });
  const close = el("button", { type: "button", id: "task-close", textContent: "Close" });
  close.addEventListener("click", () => $("task-dialog").close());
  row.append(close);
  if (withStart) {
    const start = el("button", { type: "button", className: "primary", id: "task-start", textContent: verb() });
    start.disabled = panel.task.pick !== "none" && panel.items.length < Math.max(1, panel.task.min_files);
    start.addEventListener("click", run);
    row.append(start);
  }
  return row;
}

function verb() {
  const n = panel.items.length;
  // With no files yet the button names the job without a count: "Combine PDFs".
  if (!n) return panel.task.verb.replaceAll("{n} ", "").replaceAll("{s}", "s");
  return panel.task.verb.replaceAll("{n}", String(n)).replaceAll("{s}", n === 1 ? "" : "s");
}

// A finished job leaves its results on show and the task ready for the next files.
function readyForNext() {
  if (panel.task.pick !== "files" && panel.task.pick !== "folders") return;
  panel.items = [];
  document.querySelector("#task-dialog .task-files")?.replaceWith(renderFiles());
  const start = $("task-start");
  start.textContent = verb();
  start.disabled = true;
}

function render() {
  const t = panel.task;
  const dialog = $("task-dialog");
  const parts = [el("h2", { id: "task-title", textContent: t.title }), el("p", { className: "task-lead", textContent: t.desc })];
  if (t.pick === "files" || t.pick === "folders") parts.push(renderFiles());
  if (panel.rejected) parts.push(el("p", { className: "task-rejected", id: "task-rejected", textContent: panel.rejected }));
  if (panel.addon && !panel.addon.installed) parts.push(renderAddon());
  if (t.pick === "text") {
    parts.push(renderOptions(), renderTextBox(), buttons(false));
    dialog.replaceChildren(...parts);
    cleanText();
    return;
  }
  parts.push(renderOptions());
  if (t.id === "rename") parts.push(renamePreviewBox());
  parts.push(el("div", { id: "task-job" }));
  parts.push(buttons(true));
  dialog.replaceChildren(...parts);
  applyWhen();
  if (t.id === "rename") refreshRenamePreview(paths(), panel.values);
}

// The text box: what is pasted in comes out cleaned at once, ready to copy.
function renderTextBox() {
  const box = el("div", { className: "task-text" });
  const input = el("textarea", { id: "task-text-in", rows: 7, spellcheck: false, placeholder: "Paste or type the text here" });
  input.value = panel.text || "";
  input.addEventListener("input", () => {
    panel.text = input.value;
    cleanText();
  });
  const output = el("textarea", { id: "task-text-out", rows: 7, readOnly: true, spellcheck: false });
  const copy = el("button", { type: "button", id: "task-text-copy", textContent: "Copy" });
  copy.addEventListener("click", () => copyText(output));
  box.append(
    el("label", { htmlFor: "task-text-in", textContent: "Your text" }), input,
    el("label", { htmlFor: "task-text-out", textContent: "Cleaned up" }), output,
    el("div", { className: "task-text-actions" }, el("span", { id: "task-text-copied", role: "status" }), copy),
  );
  return box;
}

let cleaning = 0;
async function cleanText() {
  const mine = panel;
  const turn = ++cleaning;
  const answer = await call("text_transform", mine.text || "", mine.values.mode || "");
  if (panel !== mine || turn !== cleaning) return;  // a newer keystroke answers instead
  const out = $("task-text-out");
  if (!out) return;
  if (answer.error) return showError(answer.error);
  out.value = answer.text;
}

async function copyText(output) {
  const said = $("task-text-copied");
  said.textContent = "";
  try {
    await navigator.clipboard.writeText(output.value);
  } catch {
    // Where the page may not write to the clipboard itself, the browser's own copy does.
    output.focus();
    output.select();
    if (!document.execCommand("copy")) {
      said.textContent = "It couldn't be copied here - select the text and copy it yourself.";
      return;
    }
  }
  said.textContent = "Copied.";
}

function renderFiles() {
  const box = el("div", { className: "task-files" });
  const list = el("ol", { id: "task-file-list", className: "task-file-list" });
  panel.items.forEach((f, i) => {
    const li = el("li", {}, el("span", { className: "task-file-name", textContent: f.name }), el("span", { className: "task-file-size", textContent: f.size }));
    if (panel.task.reorder) {
      const up = el("button", { type: "button", className: "quiet", textContent: "↑", title: `Move ${f.name} up` });
      up.setAttribute("aria-label", `Move ${f.name} up`);
      up.disabled = i === 0;
      up.addEventListener("click", () => move(i, -1));
      const down = el("button", { type: "button", className: "quiet", textContent: "↓", title: `Move ${f.name} down` });
      down.setAttribute("aria-label", `Move ${f.name} down`);
      down.disabled = i === panel.items.length - 1;
      down.addEventListener("click", () => move(i, 1));
      li.append(up, down);
    }
    const remove = el("button", { type: "button", className: "quiet", textContent: "✕", title: `Take ${f.name} off` });
    remove.setAttribute("aria-label", `Take ${f.name} off the list`);
    remove.addEventListener("click", () => prepare(paths().filter((_, k) => k !== i)));
    li.append(remove);
    list.append(li);
  });
  box.append(list);
  if (isDev()) {
    const form = el("form", { className: "task-path-form", id: "task-path-form" });
    const label = el("label", { htmlFor: "task-path", textContent: `Type the full path of ${panel.task.pick === "folders" ? "a folder" : "a file"} to add` });
    const input = el("input", { type: "text", id: "task-path", spellcheck: false, autocomplete: "off" });
    const add = el("button", { type: "submit", id: "task-path-add", textContent: "Add" });
    form.append(label, el("div", { className: "path-row" }, input, add));
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      const p = input.value.trim();
      if (p) prepare([...paths(), p]);
    });
    box.append(form);
  } else {
    const add = el("button", { type: "button", id: "task-add", textContent: panel.task.pick === "folders" ? "Add a folder…" : "Add files…" });
    add.addEventListener("click", async () => {
      const answer = await call("task_pick", panel.id);
      if (answer.error) return showError(answer.error);
      if (answer.paths && answer.paths.length) prepare([...paths(), ...answer.paths]);
    });
    box.append(add);
  }
  return box;
}

function paths() {
  return panel.items.map((f) => f.path);
}

function move(i, step) {
  const list = paths();
  const [item] = list.splice(i, 1);
  list.splice(i + step, 0, item);
  prepare(list);
}

function renderAddon() {
  const a = panel.addon;
  const box = el("div", { className: "task-addon", id: "task-addon" });
  box.append(
    el("p", { textContent: `This needs ${a.name} (${a.size}). ${a.why}` }),
    el("p", { textContent: a.install }),
  );
  const again = el("button", { type: "button", id: "task-check-again", textContent: "Check again" });
  again.addEventListener("click", () => prepare(paths()));
  box.append(again);
  return box;
}

function field(o) {
  const id = `task-opt-${o.key}`;
  const wrap = el("div", { className: "task-option" });
  wrap.dataset.key = o.key;
  const value = panel.values[o.key];
  let input;
  if (o.kind === "choice") {
    input = el("select", { id });
    for (const c of o.choices || []) input.append(el("option", { value: c, textContent: c, selected: c === value }));
  } else if (o.kind === "check") {
    input = el("input", { type: "checkbox", id, checked: Boolean(value) });
  } else {
    input = el("input", { type: o.kind === "int" ? "number" : o.kind === "password" ? "password" : "text", id, value: value ?? "" });
    if (o.placeholder) input.placeholder = o.placeholder;
  }
  input.addEventListener(o.kind === "check" || o.kind === "choice" ? "change" : "input", () => {
    panel.values[o.key] = o.kind === "check" ? input.checked : o.kind === "int" ? Number(input.value) : input.value;
    applyWhen();
    if (panel.task.pick === "text") cleanText();
    if (panel.id === "rename") refreshRenamePreview(paths(), panel.values);
  });
  const label = el("label", { htmlFor: id, textContent: o.label });
  if (o.kind === "check") wrap.append(input, label);
  else wrap.append(label, input);
  if (o.kind === "folder") {
    const choose = el("button", { type: "button", textContent: "Choose…" });
    choose.setAttribute("aria-label", `Choose the folder for ${o.label}`);
    choose.addEventListener("click", async () => {
      const answer = await call("pick_folder");
      if (answer.error) return showError(answer.error);
      if (answer.path) {
        input.value = answer.path;
        panel.values[o.key] = answer.path;
      }
    });
    wrap.append(choose);
  }
  if (o.hint) wrap.append(el("p", { className: "task-hint", textContent: o.hint }));
  return wrap;
}

function renderOptions() {
  const box = el("div", { className: "task-options", id: "task-options" });
  const plain = panel.options.filter((o) => !o.advanced);
  const more = panel.options.filter((o) => o.advanced);
  for (const o of plain) box.append(field(o));
  if (more.length) {
    const details = el("details", { className: "task-more-options", id: "task-more-options" });
    details.append(el("summary", { textContent: "More options" }));
    for (const o of more) details.append(field(o));
    box.append(details);
  }
  return box;
}

// An option with `when` shows only while the other option has one of the listed values.
function applyWhen() {
  for (const o of panel.options) {
    if (!o.when) continue;
    const shown = Object.entries(o.when).every(([key, values]) => values.includes(panel.values[key]));
    const node = document.querySelector(`.task-option[data-key="${o.key}"]`);
    if (node) node.hidden = !shown;
  }
}

async function run() {
  const start = $("task-start");
  start.disabled = true;
  const answer = await call("task_run", panel.id, paths(), panel.values);
  if (answer.error) {
    showJob({ state: "error", error: answer.error, log: [], outputs: [] });
    start.disabled = false;
    return;
  }
  const mine = panel;
  mine.job = answer.job;
  poll(mine);
}

async function poll(mine) {
  const snap = await call("task_status", mine.job);
  if (panel !== mine) return;  // the panel shows another task now; the job runs on
  if (snap.error && !snap.state) {
    showJob({ state: "error", error: snap.error, log: [], outputs: [] });
    return;
  }
  showJob(snap);
  if (snap.state === "running") setTimeout(() => poll(mine), POLL_MS);
  else if (snap.state !== "error" && snap.outputs?.length) readyForNext();
  else $("task-start").disabled = false;
}

function showJob(snap) {
  const box = $("task-job");
  if (!box) return;
  // Each poll draws the job again: Details stays as the person left it.
  const logOpen = Boolean($("task-log")?.open);
  const parts = [];
  if (snap.state === "running") {
    parts.push(el("progress", { id: "task-progress" }));
    parts.push(el("p", { className: "task-progress-text", id: "task-progress-text", textContent: `${snap.progress} (${snap.elapsed} s)` }));
  } else if (snap.state === "error") {
    parts.push(el("p", { className: "task-error", id: "task-failed", role: "alert", textContent: snap.error }));
  } else {
    parts.push(...finished(snap));
  }
  if (snap.log && snap.log.length) {
    const details = el("details", { className: "task-log", id: "task-log", open: logOpen });
    details.append(el("summary", { textContent: "Details" }), el("pre", { textContent: snap.log.join("\n") }));
    parts.push(details);
  }
  box.replaceChildren(...parts);
}

// What a finished job made, what it left out and, for a preview, what it would do: all shown
// as the result, never only under Details.
function finished(snap) {
  const outputs = snap.outputs || [];
  const skipped = snap.skipped || [];
  const preview = snap.preview || [];
  const parts = [];
  const moves = preview.length + (snap.preview_more || 0);
  const left = skipped.length + (snap.skipped_more || 0);
  let said;
  if (preview.length) said = `Nothing has moved yet. This is what would move (${moves} file${moves === 1 ? "" : "s"}):`;
  else if (outputs.length) said = left ? `Done, but ${left} ${left === 1 ? "item was" : "items were"} left out (below).` : "Done.";
  else if (left) said = `Nothing new was made: ${left === 1 ? "the one item was" : `${left} items were`} left out.`;
  else if (panel?.id === "tidy" && panel.values?.dry_run) said = "Nothing here would move.";
  else said = "Done - nothing new was made.";
  parts.push(el("p", { className: "task-done", id: "task-done", textContent: said }));
  if (preview.length) parts.push(lines("task-preview", "What would move", preview.map((l) => l.replace("  ->  ", " → ")), snap.preview_more));
  if (outputs.length) {
    const list = el("ul", { className: "task-results", id: "task-results" });
    for (const out of outputs) list.append(result(out));
    parts.push(list);
  }
  if (skipped.length) {
    parts.push(el("p", { className: "task-lines-head", id: "task-skipped-head", textContent: "Left out:" }));
    parts.push(lines("task-skipped", "Left out", skipped, snap.skipped_more));
  }
  return parts;
}

function lines(id, label, items, more) {
  const list = el("ul", { className: "task-lines", id });
  list.setAttribute("aria-label", label);
  for (const line of items) list.append(el("li", { textContent: line }));
  if (more) list.append(el("li", { className: "task-lines-more", textContent: `… and ${more} more (see Details).` }));
  return list;
}

function openButton(name, file) {
  const open = el("button", { type: "button", textContent: "Open" });
  open.setAttribute("aria-label", `Open ${name}`);
  open.addEventListener("click", () => {
    $("task-dialog").close();
    openPaths([file]);
  });
  return open;
}

function result(out) {
  // A row of its own, or the first line of an unpacked folder's group.
  const li = el(Array.isArray(out.files) ? "div" : "li", { className: "task-result" });
  const text = el("div", { className: "task-result-text" });
  text.append(el("span", { className: "task-result-name", textContent: out.name }));
  // The note already holds the new size.
  const about = [out.note || out.size, out.folder].filter(Boolean).join(" · ");
  text.append(el("span", { className: "task-result-about", textContent: about }));
  li.append(text);
  if (!out.is_dir && out.name.toLowerCase().endsWith(".pdf")) li.append(openButton(out.name, out.path));
  li.append(showInFolderButton(out.path, out.name));
  if (!Array.isArray(out.files)) return li;
  // An unpacked folder lists what is in it, with Open for every document the program opens.
  const wrap = el("li", { className: "task-result-group" });
  const inside = el("ul", { className: "task-unpacked", id: "task-unpacked" });
  inside.setAttribute("aria-label", `In ${out.name}`);
  for (const f of out.files) {
    const row = el("li", { className: "task-result" });
    const text = el("div", { className: "task-result-text" });
    text.append(el("span", { className: "task-result-name", textContent: f.name }));
    if (f.size) text.append(el("span", { className: "task-result-about", textContent: f.size }));
    row.append(text);
    if (openable.includes(extOf(f.name))) row.append(openButton(f.name, f.path));
    inside.append(row);
  }
  if (!out.files.length) inside.append(el("li", { className: "task-lines-more", textContent: "The zip held no files." }));
  if (out.files_more) inside.append(el("li", { className: "task-lines-more", textContent: `… and ${out.files_more} more in the folder.` }));
  wrap.append(li, inside);
  return wrap;
}
