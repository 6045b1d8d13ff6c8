// SPDX-License-Identifier: AGPL-3.0-or-later
// My details: the person's saved details for filling in forms, kept in the keyring. The
// sensitive ones stay hidden until the person shows them; the date of birth comes from a date
// picker, so that it is always a whole date.

import { call } from "./api.js";
import { guardTyping } from "./dialogs.js";

const $ = (id) => document.getElementById(id);

function say(sentence, ok = false) {
  const el = $("md-message");
  el.textContent = sentence || "";
  el.hidden = !sentence;
  el.classList.toggle("ok", ok);
  el.setAttribute("role", ok ? "status" : "alert");
}

function extraRow(entry = { label: "", value: "" }) {
  const row = document.createElement("div");
  row.className = "md-extra-row";
  const n = $("md-extra").children.length + 1;
  row.innerHTML = `
    <input type="text" class="md-extra-label" maxlength="60" aria-label="Name of extra detail ${n}" placeholder="What it is">
    <input type="text" class="md-extra-value" maxlength="200" aria-label="Extra detail ${n}" placeholder="The detail">
    <button type="button" class="quiet md-extra-remove" aria-label="Remove extra detail ${n}" title="Remove">✕</button>`;
  row.querySelector(".md-extra-label").value = entry.label;
  row.querySelector(".md-extra-value").value = entry.value;
  row.querySelector(".md-extra-remove").addEventListener("click", () => row.remove());
  $("md-extra").append(row);
  return row;
}

function build(fields) {
  const form = $("md-fields");
  form.replaceChildren();
  const groups = new Map();
  for (const f of fields) {
    if (!groups.has(f.group)) {
      const set = document.createElement("fieldset");
      set.className = "md-group";
      const legend = document.createElement("legend");
      legend.textContent = f.group;
      set.append(legend);
      groups.set(f.group, set);
      form.append(set);
    }
    const row = document.createElement("div");
    row.className = "md-field";
    const id = `md-${f.key}`;
    const label = document.createElement("label");
    label.htmlFor = id;
    label.textContent = f.label;
    const input = document.createElement("input");
    input.id = id;
    input.dataset.key = f.key;
    input.autocomplete = "off";
    input.spellcheck = false;
    input.maxLength = 200;
    input.type = f.key === "date_of_birth" ? "date" : f.key === "email" ? "email" : "text";
    row.append(label, input);
    if (f.sensitive) {
      input.dataset.sensitive = "1";
      const show = document.createElement("button");
      show.type = "button";
      show.className = "quiet md-show";
      show.textContent = "Show";
      show.setAttribute("aria-controls", id);
      show.setAttribute("aria-pressed", "false");
      show.addEventListener("click", () => reveal(input, show, input.dataset.hidden === "1"));
      row.append(show);
    }
    groups.get(f.group).append(row);
  }
}

// Hidden: a password box (the date picker's value is kept aside meanwhile).
function reveal(input, button, on) {
  input.dataset.hidden = on ? "0" : "1";
  if (input.dataset.key === "date_of_birth") {
    if (on) {
      input.type = "date";
      input.value = input.dataset.kept || "";
    } else {
      input.dataset.kept = input.value;
      input.type = "password";
      input.value = input.dataset.kept ? "••••••••" : "";
      input.readOnly = true;
    }
    input.readOnly = !on;
  } else {
    input.type = on ? "text" : "password";
  }
  button.textContent = on ? "Hide" : "Show";
  button.setAttribute("aria-pressed", String(on));
}

function valueOf(input) {
  if (input.dataset.key === "date_of_birth" && input.dataset.hidden === "1") return input.dataset.kept || "";
  return input.value;
}

function fill(answer) {
  if (!$("md-fields").children.length) build(answer.fields || []);
  for (const input of $("md-fields").querySelectorAll("input[data-key]")) {
    const value = (answer.details || {})[input.dataset.key] || "";
    if (input.dataset.sensitive) {
      input.dataset.hidden = "0";
      input.type = input.dataset.key === "date_of_birth" ? "date" : "text";
      input.readOnly = false;
      input.value = value;
      reveal(input, input.parentElement.querySelector(".md-show"), false);
    } else {
      input.value = value;
    }
  }
  $("md-extra").replaceChildren();
  for (const entry of answer.custom || []) extraRow(entry);
  $("md-delete").disabled = !answer.saved && !(answer.custom || []).length;
  kept = JSON.stringify(typed());
}

function typed() {
  const details = {};
  for (const input of $("md-fields").querySelectorAll("input[data-key]")) details[input.dataset.key] = valueOf(input).trim();
  const custom = [...$("md-extra").children].map((row) => ({
    label: row.querySelector(".md-extra-label").value,
    value: row.querySelector(".md-extra-value").value,
  }));
  return { details, custom };
}

// What the boxes held when they were last filled from the keyring.
let kept = "";

function unsaved() {
  return !$("md-form").hidden && JSON.stringify(typed()) !== kept;
}

async function save() {
  const { details, custom } = typed();
  const answer = await call("details_set", details, custom);
  if (answer.error) return say(answer.error);
  fill(answer);
  say(answer.status, true);
}

async function remove() {
  if (!window.confirm("Delete all your saved details from this PC? This can't be undone.")) return;
  const answer = await call("details_clear");
  if (answer.error) return say(answer.error);
  fill(answer);
  say(answer.status, true);
}

const PANEL = `
  <h2 id="md-title">My details</h2>
  <p class="md-lead">Saved in your keyring on this PC, for filling in forms and for finding your own details in a document. They are never sent anywhere.</p>
  <form id="md-form" class="md-form">
    <div id="md-fields" class="md-fields"></div>
    <fieldset class="md-group">
      <legend>Anything else</legend>
      <div id="md-extra" class="md-extra"></div>
      <button type="button" id="md-extra-add">Add another detail</button>
    </fieldset>
  </form>
  <p class="ai-message" id="md-message" role="alert" hidden></p>
  <div class="dialog-buttons">
    <button type="button" class="danger quiet" id="md-delete">Delete my details…</button>
    <button type="button" id="md-close">Close</button>
    <button type="button" class="primary" id="md-save">Save</button>
  </div>`;

export async function openMyDetails() {
  const dialog = $("md-dialog");
  say("");
  const answer = await call("details_get");
  // When the keyring won't be read, saving would replace what it keeps: only the reason shows.
  $("md-save").disabled = Boolean(answer.error);
  $("md-form").hidden = Boolean(answer.error);
  if (answer.error) say(answer.error);
  else fill(answer);
  if (!dialog.open) dialog.showModal();
  $("md-fields").querySelector("input")?.focus();
}

export function initMyDetails() {
  const dialog = document.createElement("dialog");
  dialog.className = "dialog md-dialog";
  dialog.id = "md-dialog";
  dialog.setAttribute("aria-labelledby", "md-title");
  dialog.innerHTML = PANEL;
  document.body.append(dialog);
  $("md-save").addEventListener("click", save);
  $("md-delete").addEventListener("click", remove);
  $("md-close").addEventListener("click", guardTyping(dialog, unsaved));
  $("md-extra-add").addEventListener("click", () => extraRow().querySelector("input").focus());
  $("md-form").addEventListener("submit", (event) => {
    event.preventDefault();
    save();
  });

  const home = document.createElement("section");
  home.className = "md-home";
  home.setAttribute("aria-labelledby", "md-home-heading");
  home.innerHTML = `
    <h2 id="md-home-heading">My details</h2>
    <div class="ai-home-row">
      <p class="ai-home-state">Your name, address and numbers for filling in forms, kept in your keyring.</p>
      <button type="button" id="md-open">My details…</button>
    </div>`;
  const ai = $("ai-home");
  ai.parentElement.insertBefore(home, ai.nextSibling);
  $("md-open").addEventListener("click", openMyDetails);
  dialog.addEventListener("close", () => $("md-open").focus());
}
