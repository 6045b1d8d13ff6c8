// SPDX-License-Identifier: AGPL-3.0-or-later
// Pictures on a page: a small tab at each picture's corner opens it at its own quality, with
// Copy, Save and Replace. The tab shows while the pointer is over its picture or the keyboard is
// on it, so it doesn't sit over every scanned page. Also the notes of text marks, shown when the
// pointer rests on the mark.

import { call, isDev, tabCall } from "./api.js";
import { currentDoc, edit } from "./documents.js";
import { showError, status } from "./notify.js";
import { button } from "./make.js";
import { layerBox, layerOf, place, pointOn } from "./overlay.js";
import { knownLayout, pageLayout } from "./tools.js";

let dialog = null;

function sizeOf(doc, i) {
  return doc.info.pages[i] || { w: 1, h: 1 };
}

function showButtons(doc, i, el, lay) {
  const size = sizeOf(doc, i);
  const box = layerBox(layerOf(el, size), "page-pictures");
  (lay.images || []).forEach((image, n) => {
    const b = document.createElement("button");
    b.type = "button";
    b.className = "picture-open";
    b.textContent = "Picture";
    b.dataset.n = String(n);
    const label = `Picture ${n + 1} on page ${i + 1}: view, copy, save or replace it`;
    b.title = label;
    b.setAttribute("aria-label", label);
    const [x0, y0, x1] = image.rect;
    // A small tab at the picture's top right corner, inside the page.
    place(b, [Math.max(x0, x1 - 64), y0, x1, y0 + 18], size);
    b.addEventListener("pointerdown", (e) => e.stopPropagation());
    b.addEventListener("click", () => openPicture(doc, i, image));
    box.append(b);
  });
}

function ensureDialog() {
  if (dialog) return dialog;
  dialog = document.createElement("dialog");
  dialog.className = "dialog picture-dialog";
  dialog.id = "picture-dialog";
  dialog.setAttribute("aria-labelledby", "picture-title");
  document.body.append(dialog);
  return dialog;
}

async function typedOrPicked(question, kind) {
  if (isDev()) return (window.prompt(question, "") || "").trim() || null;
  const picked = await call("pick_files", kind, false);
  if (picked.error) {
    showError(picked.error);
    return null;
  }
  return picked.paths?.[0] || null;
}

async function openPicture(doc, i, image) {
  const d = ensureDialog();
  const title = document.createElement("h2");
  title.id = "picture-title";
  title.textContent = `Picture on page ${i + 1}`;
  const wait = document.createElement("p");
  wait.textContent = "Getting the picture…";
  d.replaceChildren(title, wait);
  if (!d.open) d.showModal();
  const got = await tabCall(doc.tab, "picture_get", [i, image.k, image.xref]);
  if (!d.open) return;
  if (got.error) {
    wait.textContent = got.error;
    d.append(button("Close", () => d.close()));
    return;
  }
  const img = document.createElement("img");
  img.className = "picture-view";
  img.src = got.src;
  img.alt = `Picture on page ${i + 1}`;
  const about = document.createElement("p");
  about.className = "picture-about";
  const kind = got.mime === "image/jpeg" ? "JPEG" : "PNG";
  about.textContent = `${got.w} × ${got.h} pixels, about ${got.dpi} dpi on the page, ${kind}.` +
    (got.smaller ? " Shown smaller here - Copy and Save keep the full picture." : "");
  const buttons = document.createElement("div");
  buttons.className = "dialog-buttons";
  const args = [i, image.k, image.xref];
  buttons.append(
    button("Copy", async () => {
      const r = await tabCall(doc.tab, "picture_copy", args);
      if (r.error) showError(r.error);
      else status(r.status);
    }),
    button("Save…", async () => {
      let r;
      if (isDev()) {
        const path = (window.prompt("Full path to save the picture as", "") || "").trim();
        if (!path) return;
        r = await tabCall(doc.tab, "picture_save", [...args, path]);
      } else {
        r = await tabCall(doc.tab, "picture_save", args);
      }
      if (r.error) showError(r.error);
      else if (!r.cancelled) status(r.status);
    }),
    button(got.inline ? "Replace… (not possible)" : "Replace…", async () => {
      const path = await typedOrPicked("Full path of the new picture", "image");
      if (!path) return;
      d.close();
      await edit("picture_replace", [i, image.k, path, image.xref]);
    }),
    button("Close", () => d.close(), "primary"),
  );
  d.replaceChildren(title, img, about, buttons);
}

// The note of a text mark under the pointer, as the page's tooltip.
function onHover(event) {
  const el = event.target.closest?.(".page");
  const doc = currentDoc();
  if (!el || !doc) return;
  const i = Number(el.dataset.i);
  const lay = knownLayout(doc, i);
  if (!lay) return;
  const p = pointOn(el, sizeOf(doc, i), event);
  const mark = (lay.annots || []).find((a) => a.markup && a.note &&
    p[0] >= a.rect[0] && p[0] <= a.rect[2] && p[1] >= a.rect[1] && p[1] <= a.rect[3]);
  const tip = mark ? mark.note : "";
  if (el.title !== tip) el.title = tip;
  const under = (lay.images || []).findIndex((image) => {
    const [x0, y0, x1, y1] = image.rect;
    return p[0] >= Math.min(x0, x1) && p[0] <= Math.max(x0, x1) && p[1] >= Math.min(y0, y1) && p[1] <= Math.max(y0, y1);
  });
  showTabs(el, under);
}

// The tab of picture `n` of page `el` shows (none for -1); those of other pages go.
function showTabs(el, n) {
  for (const tab of document.querySelectorAll("#pages .picture-open.near")) {
    if (tab.closest(".page") !== el || Number(tab.dataset.n) !== n) tab.classList.remove("near");
  }
  if (el && n >= 0) el.querySelector(`.picture-open[data-n="${n}"]`)?.classList.add("near");
}

export function initPictures() {
  const pages = document.getElementById("pages");
  pages.addEventListener("page-drawn", (e) => {
    const { doc, i, el } = e.detail;
    pageLayout(doc, i).then((lay) => {
      if (lay && doc === currentDoc() && el.isConnected) showButtons(doc, i, el, lay);
    });
  });
  pages.addEventListener("pointermove", onHover);
  pages.addEventListener("pointerleave", () => showTabs(null, -1));
}
