// SPDX-License-Identifier: AGPL-3.0-or-later
// The Share menu: printing, a final copy, copies with and without a password, and e-mailing
// with the check for private numbers first (done on this computer). Copies go beside the file
// and the open document never changes.

import { tabCall } from "./api.js";
import { act, currentDoc, pageViewer } from "./documents.js";
import { showInFolderButton } from "./folder.js";
import { showError, status } from "./notify.js";
import { place } from "./overlay.js";

const $ = (id) => document.getElementById(id);

// The file the document is on disk as, or null when it has never been saved as a PDF.
function onDisk(info) {
  return info.saved_to || (info.converted ? null : info.source) || null;
}

// The status line says what was saved, with a way to find the file.
function saved(answer) {
  if (answer.error) {
    showError(answer.error);
    return false;
  }
  status(answer.status);
  const line = $("status");
  if (answer.saved) line.append(" ", showInFolderButton(answer.saved, "", "quiet status-action"));
  return true;
}

// ---- print ----

export async function printDocument() {
  const doc = currentDoc();
  if (!doc) return;
  const sheets = $("print-sheets");
  sheets.replaceChildren();
  const count = doc.info.pages.length;
  for (let i = 0; i < count; i++) {
    status(`Getting page ${i + 1} of ${count} ready to print…`);
    const page = await tabCall(doc.tab, "print_page", [i]);
    if (page.error) {
      status("");
      showError(page.error);
      sheets.replaceChildren();
      return;
    }
    const sheet = document.createElement("div");
    sheet.className = "print-sheet";
    const img = document.createElement("img");
    img.alt = `Page ${i + 1}`;
    img.src = page.src;
    img.style.width = `${page.w}pt`;
    img.style.height = `${page.h}pt`;
    sheet.style.setProperty("--w", `${page.w}pt`);
    sheet.style.setProperty("--h", `${page.h}pt`);
    sheet.append(img);
    sheets.append(sheet);
  }
  await Promise.all([...sheets.querySelectorAll("img")].map((img) => img.decode().catch(() => {})));
  const first = doc.info.pages[0] || { w: 612, h: 792 };
  $("print-size").textContent = `@page { size: ${first.w}pt ${first.h}pt; margin: 0; }`;
  status("");
  window.print();
}

// ---- copies ----

async function finalCopy() {
  const doc = currentDoc();
  if (!doc) return;
  let answer = await tabCall(doc.tab, "final_copy", [false]);
  if (answer.needs_confirm) {
    if (!window.confirm(answer.message)) return;
    answer = await tabCall(doc.tab, "final_copy", [true]);
  }
  saved(answer);
}

function askProtect() {
  const dialog = $("protect-dialog");
  $("protect-one").value = "";
  $("protect-two").value = "";
  $("protect-wrong").hidden = true;
  dialog.showModal();
  $("protect-one").focus();
}

async function protect(event) {
  event.preventDefault();
  const doc = currentDoc();
  const one = $("protect-one").value;
  const wrong = $("protect-wrong");
  if (one !== $("protect-two").value) {
    wrong.textContent = "The two passwords aren't the same - type them again.";
    wrong.hidden = false;
    return;
  }
  // A second press before the answer would save a second copy.
  const button = $("protect-form").querySelector('button[type="submit"]');
  if (button.disabled) return;
  button.disabled = true;
  let answer;
  try {
    answer = await tabCall(doc && doc.tab, "protect_copy", [one]);
  } finally {
    button.disabled = false;
  }
  if (answer.error) {
    wrong.textContent = answer.error;
    wrong.hidden = false;
    return;
  }
  $("protect-dialog").close();
  saved(answer);
}

async function unprotect() {
  const doc = currentDoc();
  if (doc) saved(await tabCall(doc.tab, "unprotect_copy", []));
}

// ---- e-mail ----

let checked = null;  // {doc, path, items}

function clearMarks() {
  for (const layer of document.querySelectorAll(".share-marks")) layer.remove();
}

// On every page that exists, or only on the pages of `only` (a set of page numbers) just made.
function markShown(doc, items, only = null) {
  if (only) for (const layer of document.querySelectorAll(".share-marks")) {
    if (only.has(Number(layer.parentElement.dataset.i))) layer.remove();
  }
  else clearMarks();
  const viewer = pageViewer();
  for (const item of items) {
    if (!item.shown || (only && !only.has(item.page))) continue;
    const el = viewer.pageEls[item.page];
    const size = doc.info.pages[item.page];
    if (!el || !size) continue;
    let layer = el.querySelector(":scope > .share-marks");
    if (!layer) {
      layer = document.createElement("div");
      layer.className = "share-marks";
      layer.setAttribute("aria-hidden", "true");
      el.append(layer);
    }
    const box = document.createElement("div");
    box.className = "share-mark";
    box.dataset.item = item.id;
    place(box, item.shown, size);
    layer.append(box);
  }
}

async function askEmail() {
  const doc = currentDoc();
  if (!doc) return;
  const path = onDisk(doc.info);
  if (!path) {
    showError("Save the document first, then email it.");
    return;
  }
  $("email-dialog").showModal();
  await checkForEmail(doc, path, Boolean(doc.info.dirty));
}

// Fills the open dialog with what the check found in the file about to be sent. `unsaved`: the
// document has changes that file lacks, so saving first and sending the saved copy comes first.
async function checkForEmail(doc, path, unsaved) {
  const list = $("email-items");
  list.replaceChildren();
  clearMarks();
  checked = null;
  $("email-unsaved").hidden = !unsaved;
  $("email-save-send").hidden = !unsaved;
  $("email-redacted").classList.toggle("primary", !unsaved);
  $("email-message").hidden = true;
  $("email-note").textContent = "";
  $("email-redacted").hidden = true;
  if (unsaved) $("email-save-send").focus();
  $("email-lead").textContent = "Checking the file for card, bank and identity numbers (on this PC)…";
  const answer = await tabCall(doc.tab, "share_check", [path]);
  if (!$("email-dialog").open) return null;
  if (answer.error) {
    $("email-lead").textContent = answer.error;
    return null;
  }
  checked = { doc, path, items: answer.items || [] };
  if (!answer.checked) {
    $("email-lead").textContent = answer.note || "The file couldn't be checked.";
  } else if (!checked.items.length) {
    $("email-lead").textContent = "No card, bank or identity numbers were found in it.";
  } else {
    $("email-lead").textContent = "These numbers are in the file. Tick the ones to black out in the copy that is sent:";
    for (const item of checked.items) {
      const li = document.createElement("li");
      const id = `email-item-${item.id}`;
      li.innerHTML = `<input type="checkbox" checked id="${id}"><label for="${id}"><strong></strong> <span class="email-text"></span><br><span class="email-context"></span></label>`;
      li.querySelector("strong").textContent = item.label;
      li.querySelector(".email-text").textContent = item.text;
      li.querySelector(".email-context").textContent =
        item.in === "details" ? `Document details: ${item.context}` : `Page ${item.page + 1}: ${item.context}`;
      li.querySelector("input").dataset.item = item.id;
      list.append(li);
    }
    $("email-redacted").hidden = false;
    markShown(doc, checked.items);
  }
  return checked;
}

// Saves the document, checks the saved copy as any file about to be sent, and sends it unless
// the check found numbers the person should choose about first.
async function saveAndSend() {
  const doc = checked?.doc || currentDoc();
  if (!doc || doc !== currentDoc()) return;
  const buttons = [...$("email-dialog").querySelectorAll(".dialog-buttons button")];
  for (const b of buttons) b.disabled = true;
  let ok;
  try {
    $("email-lead").textContent = "Saving…";
    ok = await act("save", doc.cur);
  } finally {
    for (const b of buttons) b.disabled = false;
  }
  const path = onDisk(doc.info);
  if (!ok || !path || doc.info.dirty) {
    $("email-dialog").close();
    return;
  }
  const found = await checkForEmail(doc, path, false);
  if (found && !found.items.length) await send(false);
}

async function send(redacted) {
  if (!checked) return;
  const { doc, path, items } = checked;
  let file = path;
  if (redacted) {
    const ticked = [...$("email-items").querySelectorAll("input:checked")].map((box) => items[Number(box.dataset.item)]);
    const copy = await tabCall(doc.tab, "share_redacted_copy", [path, ticked]);
    if (copy.error) {
      const el = $("email-message");
      el.textContent = copy.error;
      el.hidden = false;
      return;
    }
    file = copy.saved;
  }
  const answer = await tabCall(doc.tab, "email_file", [file]);
  $("email-dialog").close();
  if (answer.error) return showError(answer.error);
  status(answer.status);
  // No mail program took the file: the person attaches it by hand, so they are told which file
  // it is and where to find it.
  if (answer.path && (answer.how === "manual" || answer.how === "clipboard")) {
    const name = String(answer.path).split(/[\\/]/).pop();
    $("status").append(` File to attach: ${name} `, showInFolderButton(answer.path, name, "quiet status-action"));
  }
}

// ---- the menu ----

const MENU = `
  <button type="button" role="menuitem" data-share="print">Print… <kbd>Ctrl+P</kbd></button>
  <button type="button" role="menuitem" data-share="email">Email…</button>
  <button type="button" role="menuitem" data-share="final">Save a final copy</button>
  <button type="button" role="menuitem" data-share="protect">Save a copy with a password…</button>
  <button type="button" role="menuitem" data-share="unprotect">Save a copy without the password</button>`;

const DIALOGS = `
  <dialog class="dialog" id="protect-dialog" aria-labelledby="protect-title">
    <form id="protect-form">
      <h2 id="protect-title">Save a copy with a password</h2>
      <p>The copy asks for this password when it is opened. Your document stays as it is.</p>
      <label for="protect-one">Password (at least 4 characters)</label>
      <input type="password" id="protect-one" autocomplete="new-password">
      <label for="protect-two">The same password again</label>
      <input type="password" id="protect-two" autocomplete="new-password">
      <p class="wrong" id="protect-wrong" role="alert" hidden></p>
      <div class="dialog-buttons">
        <button type="button" id="protect-cancel">Cancel</button>
        <button type="submit" class="primary">Save the copy</button>
      </div>
    </form>
  </dialog>
  <dialog class="dialog email-dialog" id="email-dialog" aria-labelledby="email-title">
    <h2 id="email-title">Email this document</h2>
    <p class="email-unsaved" id="email-unsaved" hidden>Your unsaved changes won't go with it - save first to send them.</p>
    <p id="email-lead" role="status"></p>
    <ul class="email-items" id="email-items"></ul>
    <p id="email-note"></p>
    <p class="wrong" id="email-message" role="alert" hidden></p>
    <div class="dialog-buttons">
      <button type="button" id="email-cancel">Cancel</button>
      <button type="button" id="email-plain">Send the file as it is</button>
      <button type="button" class="primary" id="email-redacted" hidden>Black out the ticked numbers and send</button>
      <button type="button" class="primary" id="email-save-send" hidden>Save and send</button>
    </div>
  </dialog>`;

export function initShare() {
  const end = document.querySelector("#toolbar .group.end");
  const button = document.createElement("button");
  button.type = "button";
  button.id = "share-button";
  button.title = "Print, email or save a copy";
  button.setAttribute("aria-haspopup", "menu");
  button.setAttribute("aria-expanded", "false");
  button.textContent = "Share";
  end.prepend(button);

  const menu = document.createElement("div");
  menu.className = "menu";
  menu.id = "share-menu";
  menu.setAttribute("role", "menu");
  menu.setAttribute("aria-label", "Share");
  menu.hidden = true;
  menu.innerHTML = MENU;
  // Inside the main landmark with the view it belongs to; it is placed over it all the same.
  document.getElementById("main").append(menu);
  document.body.insertAdjacentHTML("beforeend", DIALOGS);
  const sheets = document.createElement("div");
  sheets.id = "print-sheets";
  sheets.className = "print-sheets";
  const size = document.createElement("style");
  size.id = "print-size";
  document.body.append(sheets, size);

  const close = () => {
    menu.hidden = true;
    button.setAttribute("aria-expanded", "false");
  };
  button.addEventListener("click", () => {
    if (!menu.hidden) return close();
    const doc = currentDoc();
    menu.querySelector('[data-share="unprotect"]').disabled = !(doc && doc.info.locked);
    const box = button.getBoundingClientRect();
    menu.style.left = `${Math.max(8, box.right - 260)}px`;
    menu.style.top = `${box.bottom + 4}px`;
    menu.hidden = false;
    button.setAttribute("aria-expanded", "true");
    menu.querySelector("button:not(:disabled)").focus();
  });
  document.addEventListener("click", (event) => {
    if (!menu.hidden && !menu.contains(event.target) && event.target !== button) close();
  });
  menu.addEventListener("keydown", (event) => {
    if (event.key === "Escape") {
      close();
      button.focus();
    }
  });
  const actions = { print: printDocument, email: askEmail, final: finalCopy, protect: askProtect, unprotect };
  menu.addEventListener("click", (event) => {
    const item = event.target.closest("button[data-share]");
    if (!item) return;
    close();
    actions[item.dataset.share]();
  });

  $("protect-form").addEventListener("submit", protect);
  $("protect-cancel").addEventListener("click", () => $("protect-dialog").close());
  $("email-cancel").addEventListener("click", () => $("email-dialog").close());
  $("email-plain").addEventListener("click", () => send(false));
  $("email-redacted").addEventListener("click", () => send(true));
  $("email-save-send").addEventListener("click", saveAndSend);
  $("email-dialog").addEventListener("close", () => {
    clearMarks();
    checked = null;
  });
  // Pages made as the view moves get their marks while the numbers are being chosen.
  $("pages").addEventListener("pages-made", (e) => {
    if (checked && checked.doc === e.detail.doc && $("email-dialog").open) markShown(checked.doc, checked.items, new Set(e.detail.pages));
  });
  window.addEventListener("afterprint", () => $("print-sheets").replaceChildren());
}
