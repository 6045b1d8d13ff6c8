// SPDX-License-Identifier: AGPL-3.0-or-later
// The document's details: its file, pages, page size, dates, password and signatures.

import { tabCall } from "./api.js";
import { showError } from "./notify.js";

const $ = (id) => document.getElementById(id);

export async function showDetails(doc) {
  const answer = await tabCall(doc.tab, "details");
  if (answer.error) return showError(answer.error);
  const dialog = $("details-dialog");
  const back = document.activeElement;
  const title = document.createElement("h2");
  title.id = "details-title";
  title.textContent = "About this document";
  const list = document.createElement("dl");
  list.className = "details-list";
  for (const row of answer.rows || []) {
    const dt = document.createElement("dt");
    dt.textContent = row.label;
    const dd = document.createElement("dd");
    dd.textContent = row.value;
    list.append(dt, dd);
  }
  const buttons = document.createElement("div");
  buttons.className = "dialog-buttons";
  const close = document.createElement("button");
  close.type = "button";
  close.className = "primary";
  close.id = "details-close";
  close.textContent = "Close";
  close.addEventListener("click", () => dialog.close());
  buttons.append(close);
  dialog.replaceChildren(title, list, buttons);
  dialog.addEventListener("close", () => back instanceof HTMLElement && back.focus(), { once: true });
  dialog.showModal();
  close.focus();
}
