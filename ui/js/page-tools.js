// SPDX-License-Identifier: AGPL-3.0-or-later
// Page tools that reach outside the document: pages inserted from other files (PDFs and
// pictures) after a page, and one page saved as a picture beside the document.

import { call, isDev, tabCall } from "./api.js";
import { showError, status } from "./notify.js";

// The files to insert: the open dialog in the app window; without one (the developer
// server) their full paths typed, separated by semicolons.
async function chooseFiles() {
  if (isDev()) {
    const typed = window.prompt("Full paths of the PDFs and pictures to insert, separated by ;", "");
    return (typed || "").split(";").map((p) => p.trim()).filter(Boolean);
  }
  const picked = await call("pick_files", "pages", true);
  if (picked.error) {
    showError(picked.error);
    return [];
  }
  return picked.paths || [];
}

// `context`: {doc, edit, viewer}.
export async function pageTool(action, i, { doc, edit, viewer }) {
  if (action === "insert-files") {
    const paths = await chooseFiles();
    if (!paths.length) return;
    const record = await edit("insert_from_files", [i, paths]);
    if (record) viewer.goTo(record.first);
  } else if (action === "page-picture") {
    const answer = await tabCall(doc.tab, "page_picture", [i, 200]);
    if (answer.error) showError(answer.error);
    else status(answer.status);
  }
}
