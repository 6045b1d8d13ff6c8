// SPDX-License-Identifier: AGPL-3.0-or-later
// Notes: the note and colour of a chosen text mark, the notes box kept with the document, and
// the export of all of it beside the document.

import { tabCall } from "./api.js";
import { showError, status } from "./notify.js";

// The colours a mark can take, as the mark tools offer them.
export const MARK_COLOURS = [
  ["Yellow", "#ffd60a"],
  ["Green", "#86efac"],
  ["Pink", "#f9a8d4"],
  ["Blue", "#93c5fd"],
  ["Red", "#e11d48"],
  ["Orange", "#f97316"],
];

// The note field and colour swatches for a chosen highlight, underline, strike-through or
// squiggle, added to the item's small panel. `edit` is the page's edit road.
export function markupControls(el, i, annot, edit) {
  const form = document.createElement("form");
  form.className = "mark-note";
  const input = document.createElement("input");
  input.type = "text";
  input.className = "mark-note-input";
  input.value = annot.note || "";
  input.placeholder = "Add a note…";
  input.setAttribute("aria-label", "Note on this mark");
  input.maxLength = 5000;
  const save = document.createElement("button");
  save.type = "submit";
  save.textContent = "Save note";
  form.append(input, save);
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    edit("annot_note", [i, annot.xref, input.value]);
  });
  const swatches = document.createElement("div");
  swatches.className = "mark-colours";
  swatches.setAttribute("role", "group");
  swatches.setAttribute("aria-label", "Colour");
  for (const [name, hex] of MARK_COLOURS) {
    const b = document.createElement("button");
    b.type = "button";
    b.className = "swatch";
    b.style.background = hex;
    b.title = name;
    b.setAttribute("aria-label", name);
    b.setAttribute("aria-pressed", String((annot.color || "").toLowerCase() === hex));
    b.addEventListener("click", () => edit("annot_colour", [i, annot.xref, hex]));
    swatches.append(b);
  }
  el.append(form, swatches);
}

// The notes box's text kept through the document's memory; answers the kept text or null.
export async function keepNotes(doc, text) {
  const answer = await tabCall(doc.tab, "doc_notes", [text]);
  if (answer.error) {
    showError(answer.error);
    return null;
  }
  doc.remembers = Boolean(answer.remembers);
  return answer.notes;
}

// The two export buttons under the notes box; `before` is awaited first.
export function exportRow(doc, before) {
  const row = document.createElement("div");
  row.className = "notes-export";
  for (const [fmt, label] of [["md", "Export notes"], ["json", "Save for another program (JSON)"]]) {
    const b = document.createElement("button");
    b.type = "button";
    b.textContent = label;
    b.title = fmt === "md" ? "Save your notes, highlights and bookmarks as a Markdown file beside the document" : "Save them as a JSON file beside the document";
    b.addEventListener("click", async () => {
      await before();
      const answer = await tabCall(doc.tab, "export_notes", [fmt]);
      if (answer.error) showError(answer.error);
      else status(answer.status);
    });
    row.append(b);
  }
  return row;
}
