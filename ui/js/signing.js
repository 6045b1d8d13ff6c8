// SPDX-License-Identifier: AGPL-3.0-or-later
// Digital signing: set up a signing identity once (a name and a password), sign the open
// document into "<name>_signed.pdf", and check the signatures of the file on disk in plain
// sentences, with a way to trust a signer. A visible signature is a box dragged on a page.

import { call, tabCall } from "./api.js";
import { currentDoc, openPaths } from "./documents.js";
import { showError, status, toast } from "./notify.js";
import { layerOf, drawLive, clearLive, norm, pointOn } from "./overlay.js";

const $ = (id) => document.getElementById(id);

let boxChoice = null; // a pending drag for a visible signature: {resolve}

export function initSigning() {
  $("sign-button").addEventListener("click", () => {
    const doc = currentDoc();
    if (doc) openPanel(doc);
  });
  document.addEventListener("doc-opened", (event) => tellSignatures(event.detail));
  $("pages").addEventListener("pointerdown", startBox, true);
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && boxChoice) finishBox(null);
  });
}

// A signed file says so as it opens.
async function tellSignatures(record) {
  if (!record || !record.tab || !record.signatures) return;
  const answer = await tabCall(record.tab, "signature_status");
  if (answer.error || !answer.signatures || !answer.signatures.length) return;
  const good = answer.signatures.every((s) => s.ok && !s.error);
  const names = [...new Set(answer.signatures.map((s) => s.signer))].join(", ");
  toast(good ? `Digitally signed by ${names}. Use Sign to check the signatures.`
             : "This document has a signature that doesn't check out. Use Sign to see why.");
}

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === "class") node.className = v;
    else if (k in node) node[k] = v;
    else node.setAttribute(k, v);
  }
  node.append(...children);
  return node;
}

function field(label, input) {
  input.id = input.id || `sign-${label.toLowerCase().replace(/[^a-z]+/g, "-")}`;
  return el("div", { class: "sign-field" }, el("label", { htmlFor: input.id }, label), input);
}

function check(label, id, checked) {
  const box = el("input", { type: "checkbox", id, checked });
  return el("div", { class: "sign-check" }, box, el("label", { htmlFor: id }, label));
}

async function openPanel(doc) {
  const dialog = $("sign-dialog");
  const back = document.activeElement;
  const identity = await call("identity_get");
  if (identity.error) return showError(identity.error);
  const body = identity.exists ? signingView(doc, identity, dialog) : setUpView(doc, dialog);
  dialog.replaceChildren(...body);
  dialog.addEventListener("close", () => back instanceof HTMLElement && back.focus(), { once: true });
  if (!dialog.open) dialog.showModal();
  dialog.querySelector("input, button")?.focus();
}

function buttons(...list) {
  return el("div", { class: "dialog-buttons" }, ...list);
}

function closeButton(dialog) {
  return el("button", { type: "button", textContent: "Close", onclick: () => dialog.close() });
}

function setUpView(doc, dialog) {
  const name = el("input", { type: "text", autocomplete: "name", id: "sign-setup-name" });
  const password = el("input", { type: "password", autocomplete: "new-password", id: "sign-setup-password" });
  const email = el("input", { type: "email", autocomplete: "email", id: "sign-setup-email" });
  const org = el("input", { type: "text", autocomplete: "organization", id: "sign-setup-org" });
  const country = el("input", { type: "text", maxLength: 2, id: "sign-setup-country" });
  const wrong = el("p", { class: "wrong", role: "alert", hidden: true });
  const create = el("button", { type: "submit", class: "primary", textContent: "Set up", id: "sign-setup-ok" });
  const form = el("form", {},
    field("Your name, as it should appear", name),
    field("Password (6 characters or more)", password),
    field("E-mail (optional)", email),
    field("Organisation (optional)", org),
    field("Country code (optional)", country),
    wrong, buttons(closeButton(dialog), create));
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    create.disabled = true;
    const answer = await call("identity_create", name.value, password.value, email.value, org.value, country.value);
    create.disabled = false;
    if (answer.error) {
      wrong.textContent = answer.error;
      wrong.hidden = false;
      return;
    }
    status(answer.status);
    dialog.replaceChildren(...signingView(doc, answer, dialog));
    dialog.querySelector("input")?.focus();
  });
  return [
    el("h2", { id: "sign-title", textContent: "Set up digital signing" }),
    el("p", { textContent: "Once set up, you can sign documents so that anyone can see they came from you and haven't been changed." }),
    form,
  ];
}

function signingView(doc, identity, dialog) {
  const who = el("p", { class: "sign-who", id: "sign-who" });
  who.textContent = `Signing as ${identity.name}${identity.email ? ` (${identity.email})` : ""}` +
    `${identity.org ? `, ${identity.org}` : ""}. ${identity.expired ? "Expired" : "Valid until"} ${identity.expires}.`;
  const password = el("input", { type: "password", autocomplete: "current-password", id: "sign-password" });
  const reason = el("input", { type: "text", value: identity.reason || "", id: "sign-reason" });
  const location = el("input", { type: "text", value: identity.location || "", id: "sign-location" });
  const wrong = el("p", { class: "wrong", role: "alert", hidden: true, id: "sign-wrong" });
  const sign = el("button", { type: "submit", class: "primary", textContent: "Sign", id: "sign-ok" });
  const form = el("form", { id: "sign-form" },
    field("Password", password),
    field("Reason", reason),
    field("Place (optional)", location),
    check("Add the time from an internet time service", "sign-timestamp", true),
    check("Lock the document against any later change", "sign-lock", false),
    check("Show the signature on a page (you drag a box for it)", "sign-visible", false),
    identity.has_signature_image ? check("Put my handwritten signature behind it", "sign-image", true) : "",
    wrong,
    buttons(
      el("button", { type: "button", textContent: "Check signatures", id: "sign-check", onclick: () => showReport(doc, dialog) }),
      el("button", { type: "button", textContent: "Export my certificate", id: "sign-export", onclick: () => exportCertificate() }),
      closeButton(dialog), sign));
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const opts = {
      password: password.value,
      reason: reason.value,
      location: location.value,
      timestamp: $("sign-timestamp").checked,
      lock: $("sign-lock").checked,
      with_image: Boolean($("sign-image")?.checked),
    };
    if ($("sign-visible").checked) {
      dialog.close();
      status("Drag a box on the page where the signature should go (Esc to stop).");
      const box = await chooseBox();
      if (!box) return status("Signing stopped.");
      opts.page = box.i;
      opts.rect = box.rect;
    }
    sign.disabled = true;
    status("Signing…");
    let answer = await tabCall(doc.tab, "sign_document", [opts]);
    if (answer.needs_confirm) {
      if (!window.confirm(answer.message)) {
        sign.disabled = false;
        return status("Signing stopped.");
      }
      answer = await tabCall(doc.tab, "sign_document", [{ ...opts, break_signatures: true }]);
    }
    sign.disabled = false;
    if (answer.error) {
      if (!dialog.open) dialog.showModal();
      wrong.textContent = answer.error;
      wrong.hidden = false;
      status("");
      return;
    }
    dialog.close();
    status(answer.status);
    offerOpen(answer);
  });
  return [el("h2", { id: "sign-title", textContent: "Sign digitally" }), who, form];
}

function offerOpen(answer) {
  const open = el("button", { type: "button", textContent: `Open ${answer.name}`, onclick: () => openPaths([answer.signed]) });
  const note = el("div", { class: "toast sign-done", role: "status" }, el("span", { textContent: answer.status }), open);
  $("toasts").append(note);
  setTimeout(() => note.remove(), 12000);
}

async function exportCertificate() {
  const answer = await call("identity_export", null);
  if (answer.error) return showError(answer.error);
  if (answer.cancelled) return;
  status(answer.status || `Your certificate is at ${answer.saved}.`);
}

async function showReport(doc, dialog) {
  const answer = await tabCall(doc.tab, "verify_report");
  const title = el("h2", { id: "sign-title", textContent: "Signatures" });
  const back = el("button", { type: "button", textContent: "Back", onclick: () => openPanel(doc) });
  if (answer.error) {
    dialog.replaceChildren(title, el("p", { textContent: answer.error }), buttons(back, closeButton(dialog)));
    return;
  }
  const list = el("ul", { class: "sign-report", id: "sign-report" });
  for (const s of answer.signatures) {
    const item = el("li", { class: `sign-${s.level}` },
      el("p", { textContent: s.sentence }),
      el("p", { class: "sign-meta", textContent: [s.when ? `Signed ${s.when}` : "", s.timestamped ? "time checked by an internet service" : "", s.locked ? "locked against changes" : ""].filter(Boolean).join(" · ") }));
    if (s.can_trust) {
      item.append(el("button", {
        type: "button", textContent: `Trust ${s.signer}`, onclick: async () => {
          const t = await tabCall(doc.tab, "trust_signer", [s.index]);
          if (t.error) return showError(t.error);
          status(t.status);
          showReport(doc, dialog);
        },
      }));
    }
    list.append(item);
  }
  const lead = el("p", { textContent: answer.signatures.length
    ? `${answer.file} as it is saved on disk${answer.unsaved_edits ? " (your unsaved changes aren't part of it)" : ""}:`
    : `${answer.file} has no digital signatures.` });
  const folder = el("button", { type: "button", textContent: "Open the trusted folder", onclick: () => call("trusted_folder") });
  dialog.replaceChildren(title, lead, list, buttons(back, folder, closeButton(dialog)));
}

// ---- a box dragged on a page ----

function chooseBox() {
  return new Promise((resolve) => {
    boxChoice = { resolve };
    $("pages").classList.add("choosing-box");
  });
}

function finishBox(box) {
  const choice = boxChoice;
  boxChoice = null;
  $("pages").classList.remove("choosing-box");
  if (choice) choice.resolve(box);
}

function startBox(event) {
  if (!boxChoice) return;
  const pageEl = event.target.closest(".page");
  const doc = currentDoc();
  if (!pageEl || !doc) return;
  event.preventDefault();
  event.stopPropagation();
  const i = Number(pageEl.dataset.i);
  const size = doc.info.pages[i];
  const layer = layerOf(pageEl, size);
  const from = pointOn(pageEl, size, event);
  let rect = [...from, ...from];
  const move = (e) => {
    rect = [...from, ...pointOn(pageEl, size, e)];
    drawLive(layer, [{ type: "rect", rect: norm(rect), color: "#1a237e", width: 1, dash: true }]);
  };
  const up = () => {
    window.removeEventListener("pointermove", move, true);
    window.removeEventListener("pointerup", up, true);
    clearLive(layer);
    const [x0, y0, x1, y1] = norm(rect);
    // Too small to hold the words: a box of a usual size at the click.
    const box = x1 - x0 < 40 || y1 - y0 < 20 ? [x0, y0, Math.min(size.w, x0 + 200), Math.min(size.h, y0 + 60)] : [x0, y0, x1, y1];
    finishBox({ i, rect: box });
  };
  window.addEventListener("pointermove", move, true);
  window.addEventListener("pointerup", up, true);
}
