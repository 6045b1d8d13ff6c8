// SPDX-License-Identifier: AGPL-3.0-or-later
// The rename task's live preview: each file's name now and what it becomes, the names that
// clash (taken already, or given to an earlier file), and how many will change. Nothing moves
// until the person presses the start button.

import { call } from "./api.js";
import { make } from "./make.js";

const WAIT_MS = 150;
let timer = null;
let asked = 0;

export function renamePreviewBox() {
  return make("div", { class: "rename-preview", id: "rename-preview", "aria-live": "polite" });
}

// Asks again a moment after the last change; an answer that an earlier question outlived is dropped.
export function refreshRenamePreview(paths, values) {
  clearTimeout(timer);
  timer = setTimeout(() => show(paths, values), WAIT_MS);
}

async function show(paths, values) {
  const mine = ++asked;
  const box = document.getElementById("rename-preview");
  if (!box) return;
  if (!paths.length) {
    box.replaceChildren();
    return;
  }
  const answer = await call("rename_preview", paths, values);
  if (mine !== asked || !box.isConnected) return;
  if (answer.error) {
    box.replaceChildren(make("p", { class: "task-error", text: answer.error }));
    return;
  }
  const rows = answer.rows || [];
  const clashes = rows.filter((r) => r.clash).length;
  let summary = `${answer.changes} of ${rows.length} name${rows.length === 1 ? "" : "s"} will change.`;
  if (clashes) summary += ` ${clashes} ${clashes === 1 ? "is" : "are"} left as ${clashes === 1 ? "it is" : "they are"}: that name is taken.`;
  const table = make("table", { class: "rename-table", id: "rename-table" });
  table.append(make("caption", { text: "What the names become" }));
  table.append(make("thead", {}, make("tr", {}, make("th", { scope: "col", text: "Now" }), make("th", { scope: "col", text: "Becomes" }))));
  const body = make("tbody");
  for (const r of rows) {
    const tr = make("tr", { class: r.clash ? "clash" : r.changed ? "changed" : "same" });
    const becomes = make("td", { text: r.new });
    if (r.clash) becomes.append(make("span", { class: "rename-note", text: " - taken, will be skipped" }));
    else if (!r.changed) becomes.append(make("span", { class: "rename-note", text: " - no change" }));
    tr.append(make("td", { text: r.old }), becomes);
    body.append(tr);
  }
  table.append(body);
  box.replaceChildren(make("p", { class: "rename-summary", id: "rename-summary", text: summary }), table);
}
