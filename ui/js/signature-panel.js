// SPDX-License-Identifier: AGPL-3.0-or-later
// The signature panel: draw, type or photograph a signature and a set of initials, see it before
// keeping it, keep it or remove it. The Sign and Initials tools place what is kept.

import { call, isDev, tabCall } from "./api.js";
import { currentDoc, edit } from "./documents.js";
import { hideErrorOf, showError, status } from "./notify.js";
import { layerOf, place } from "./overlay.js";
import { choose as chooseTool } from "./tools.js";

const DEFAULT_INK = "#1a237e";
let dialog = null;
const pad = { strokes: [], drawing: null };
const fontFaces = new Set();

function el(tag, { dataset, ...props } = {}, ...children) {
  const e = document.createElement(tag);
  Object.assign(e, props);
  Object.assign(e.dataset, dataset || {});
  e.append(...children);
  return e;
}

function slot() {
  return dialog.querySelector('input[name="sig-slot"]:checked').value;
}

function mode() {
  return dialog.querySelector('input[name="sig-mode"]:checked').value;
}

// The record the panel would keep, or null when there is nothing yet.
function record() {
  const colour = dialog.querySelector("#sig-colour").value || DEFAULT_INK;
  if (mode() === "draw") return pad.strokes.length ? { type: "ink", strokes: pad.strokes, colour } : null;
  if (mode() === "type") {
    const name = dialog.querySelector("#sig-name").value;
    return name.trim() ? { type: "typed", name, font: dialog.querySelector("#sig-font").value || null, colour } : null;
  }
  const path = dialog.querySelector("#sig-photo").value.trim();
  return path ? { type: "image", path } : null;
}

function drawPad() {
  const canvas = dialog.querySelector("#sig-pad");
  const g = canvas.getContext("2d");
  g.clearRect(0, 0, canvas.width, canvas.height);
  g.strokeStyle = dialog.querySelector("#sig-colour").value || DEFAULT_INK;
  g.lineWidth = 3;
  g.lineCap = g.lineJoin = "round";
  for (const s of pad.strokes.concat(pad.drawing ? [pad.drawing] : [])) {
    g.beginPath();
    s.forEach(([x, y], k) => (k ? g.lineTo(x * canvas.width, y * canvas.height) : g.moveTo(x * canvas.width, y * canvas.height)));
    g.stroke();
  }
}

let previewTimer = null;
function previewSoon() {
  clearTimeout(previewTimer);
  previewTimer = setTimeout(async () => {
    const r = record();
    const img = dialog.querySelector("#sig-preview");
    if (!r) {
      img.hidden = true;
      return;
    }
    const answer = await call("signature_preview", r);
    if (answer.error) {
      img.hidden = true;
      status(answer.error);
      return;
    }
    img.src = answer.preview;
    img.hidden = false;
  }, 250);
}

async function showKept() {
  const kept = await call("signature_get", slot());
  const box = dialog.querySelector("#sig-kept");
  if (kept.error || !kept.signature) {
    box.replaceChildren(el("p", { className: "side-empty", textContent: slot() === "initials" ? "No initials kept yet." : "No signature kept yet." }));
    return;
  }
  const img = el("img", { className: "sig-kept-img", alt: slot() === "initials" ? "Your kept initials" : "Your kept signature" });
  if (kept.preview) img.src = kept.preview;
  box.replaceChildren(el("p", { className: "sig-kept-label", textContent: "Kept:" }), img);
}

async function loadFonts() {
  const select = dialog.querySelector("#sig-font");
  const answer = await call("signature_fonts");
  select.replaceChildren(new Option("Default handwriting", ""));
  for (const f of answer.fonts || []) {
    if (!fontFaces.has(f.id)) {
      try {
        const face = new FontFace(`sig-${f.id}`, `url(${f.url})`);
        document.fonts.add(await face.load());
        fontFaces.add(f.id);
      } catch {
        // Shown in the page's own font when the browser can't read it.
      }
    }
    const option = new Option(f.label, f.id);
    option.style.fontFamily = `"sig-${f.id}"`;
    select.append(option);
  }
}

function build() {
  dialog = el("dialog", { className: "dialog signature-dialog", id: "signature-dialog" });
  dialog.setAttribute("aria-labelledby", "sig-title");
  // Pills over real radio buttons: the chosen one looks chosen and is read out as checked.
  const pills = (legend, name, choices, first, onChange) => {
    const row = el("div", { className: "options" });
    for (const [value, label] of choices) {
      const input = el("input", { type: "radio", name, value, checked: value === first });
      input.addEventListener("change", onChange);
      row.append(el("label", {}, input, label));
    }
    return el("fieldset", { className: "choice sig-choice" }, el("legend", { textContent: legend }), row);
  };
  const slots = pills("Which one", "sig-slot", [["signature", "Signature"], ["initials", "Initials"]], "signature", showKept);
  const modes = pills("How", "sig-mode", [["draw", "Draw"], ["type", "Type"], ["photo", "Photo"]], "draw", () => {
    for (const part of dialog.querySelectorAll("[data-mode]")) part.hidden = part.dataset.mode !== mode();
    previewSoon();
  });
  const canvas = el("canvas", { id: "sig-pad", className: "sig-pad", width: 520, height: 200 });
  canvas.setAttribute("aria-label", "Drawing area: sign here with the mouse, a pen or a finger");
  const at = (e) => {
    const box = canvas.getBoundingClientRect();
    return [Math.min(1, Math.max(0, (e.clientX - box.left) / box.width)), Math.min(1, Math.max(0, (e.clientY - box.top) / box.height))];
  };
  canvas.addEventListener("pointerdown", (e) => {
    canvas.setPointerCapture(e.pointerId);
    pad.drawing = [at(e)];
  });
  canvas.addEventListener("pointermove", (e) => {
    if (!pad.drawing) return;
    pad.drawing.push(at(e));
    drawPad();
  });
  const end = () => {
    if (pad.drawing && pad.drawing.length > 1) pad.strokes.push(pad.drawing);
    pad.drawing = null;
    drawPad();
    previewSoon();
  };
  canvas.addEventListener("pointerup", end);
  canvas.addEventListener("pointercancel", end);
  const clear = el("button", { type: "button", textContent: "Clear" });
  clear.addEventListener("click", () => {
    pad.strokes = [];
    drawPad();
    previewSoon();
  });
  const name = el("input", { type: "text", id: "sig-name", placeholder: "Your name", autocomplete: "name" });
  name.setAttribute("aria-label", "Your name");
  const font = el("select", { id: "sig-font" });
  font.setAttribute("aria-label", "Handwriting");
  for (const c of [name, font]) c.addEventListener("input", () => {
    name.style.fontFamily = font.value ? `"sig-${font.value}"` : "";
    previewSoon();
  });
  const photo = el("input", { type: "text", id: "sig-photo", placeholder: "/home/you/Pictures/signature.jpg", hidden: !isDev() });
  photo.setAttribute("aria-label", "Full path of the photo");
  photo.addEventListener("input", previewSoon);
  const choose = el("button", { type: "button", textContent: "Choose a photo…", hidden: isDev() });
  choose.addEventListener("click", async () => {
    const picked = await call("pick_files", "image", false);
    if (picked.error) return showError(picked.error);
    if (picked.paths?.length) {
      photo.value = picked.paths[0];
      previewSoon();
    }
  });
  const colour = el("input", { type: "color", id: "sig-colour", value: DEFAULT_INK });
  colour.setAttribute("aria-label", "Ink colour");
  colour.addEventListener("input", () => {
    drawPad();
    previewSoon();
  });
  const preview = el("img", { id: "sig-preview", className: "sig-preview", alt: "How it will look", hidden: true });
  const keep = el("button", { type: "button", className: "primary", textContent: "Keep" });
  keep.addEventListener("click", async () => {
    const r = record();
    if (!r) return showError(mode() === "type" ? "Type your name first." : mode() === "draw" ? "Draw your signature first." : "Choose a photo first.");
    const which = slot();
    const answer = await call("signature_set", r, which);
    if (answer.error) return showError(answer.error);
    hideErrorOf([
      which === "initials" ? "Set up your initials first." : "Set up your signature first.",
      "Type your name first.", "Draw your signature first.", "Choose a photo first.",
    ]);
    // The next step is placing it: the dialog makes way and the tool that places it is on.
    dialog.close();
    if (currentDoc()) {
      chooseTool(which === "initials" ? "initials" : "sign", { quiet: true });
      status(which === "initials"
        ? "Initials kept. Click on the page where they should go, or drag a box for them."
        : "Signature kept. Click on the page where it should go, or drag a box for it.");
    } else {
      status(which === "initials" ? "Initials kept. Open a document to place them." : "Signature kept. Open a document to place it.");
    }
  });
  const remove = el("button", { type: "button", textContent: "Remove kept" });
  remove.addEventListener("click", async () => {
    const answer = await call("signature_clear", slot());
    if (answer.error) return showError(answer.error);
    status(answer.status);
    showKept();
  });
  const close = el("button", { type: "button", textContent: "Close" });
  close.addEventListener("click", () => dialog.close());
  dialog.append(
    el("h2", { id: "sig-title", textContent: "Your signature and initials" }),
    el("div", { className: "sig-row" }, slots, modes, el("label", {}, "Ink ", colour)),
    el("div", { dataset: { mode: "draw" } }, canvas, clear),
    el("div", { dataset: { mode: "type" }, hidden: true }, name, font),
    el("div", { dataset: { mode: "photo" }, hidden: true }, photo, choose),
    preview,
    el("div", { id: "sig-kept", className: "sig-kept" }),
    el("div", { className: "dialog-buttons" }, remove, close, keep),
  );
  document.body.append(dialog);
}

export async function openSignaturePanel() {
  if (!dialog) build();
  if (!dialog.open) dialog.showModal();
  drawPad();
  showKept();
  loadFonts();
}

// Where to sign: each place the document asks to be signed or initialled is marked on its page;
// a click on a mark places the kept signature or initials there.
const marked = { tab: null, places: [] };

function drawMarks(doc, i, pageEl) {
  const size = doc.info.pages[i] || { w: 1, h: 1 };
  const layer = layerOf(pageEl, size);
  layer.querySelector(":scope > .sign-marks")?.remove();
  const here = marked.tab === doc.tab ? marked.places.filter((p) => p.page === i) : [];
  if (!here.length) return;
  const box = el("div", { className: "sign-marks" });
  for (const p of here) {
    const word = p.kind === "initials" ? "Initials" : "Sign";
    const b = el("button", { type: "button", className: "sign-mark", textContent: `${word} here` });
    b.title = p.label ? `${p.label}: click to place your ${p.kind} here` : `Click to place your ${p.kind} here`;
    place(b, p.rect, size);
    b.addEventListener("pointerdown", (e) => e.stopPropagation());
    b.addEventListener("click", async () => {
      const geom = { rect: p.rect };
      if (p.kind === "initials") geom.slot = "initials";
      if (await edit("annotate", [p.page, "signature", geom, {}])) {
        marked.places = marked.places.filter((q) => q !== p);
        b.remove();
      }
    });
    box.append(b);
  }
  layer.append(box);
}

async function whereToSign() {
  const doc = currentDoc();
  if (!doc) return;
  const answer = await tabCall(doc.tab, "sign_places", []);
  if (answer.error) return showError(answer.error);
  marked.tab = doc.tab;
  marked.places = answer.places || [];
  for (const pageEl of document.querySelectorAll("#pages .page")) drawMarks(doc, Number(pageEl.dataset.i), pageEl);
  const n = marked.places.length;
  status(n ? `${n === 1 ? "One place" : `${n} places`} to sign marked on the pages - click one to sign there.` : "No places to sign were found in this document.");
}

export function initSignaturePanel() {
  const bar = document.getElementById("edit-tools");
  const where = el("button", { type: "button", className: "sig-where", textContent: "Where to sign" });
  where.title = "Mark the places this document asks you to sign or initial";
  where.addEventListener("click", whereToSign);
  const b = el("button", { type: "button", className: "sig-open", textContent: "My signature…" });
  b.title = "Draw, type or photograph your signature and initials";
  b.addEventListener("click", openSignaturePanel);
  bar.append(where, b);
  document.getElementById("pages").addEventListener("page-drawn", (e) => {
    const { doc, i, el: pageEl } = e.detail;
    if (doc === currentDoc()) drawMarks(doc, i, pageEl);
  });
}
