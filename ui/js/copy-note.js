// SPDX-License-Identifier: AGPL-3.0-or-later
// The line above a document that is only the words of its file: the layout needs LibreOffice.

const $ = (id) => document.getElementById(id);

// `info` is the shown document's record, or null on the home screen.
export function showCopyNote(info) {
  const note = $("copy-note");
  const copy = info && info.converted;
  if (!copy || !copy.text_only) {
    note.hidden = true;
    return;
  }
  $("copy-note-text").textContent =
    `Only the words of ${copy.from} are shown here. With LibreOffice installed it opens with its layout, pictures and formatting.`;
  note.hidden = false;
}
