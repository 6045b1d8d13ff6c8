// SPDX-License-Identifier: AGPL-3.0-or-later
// The document's own list of contents (its outline), shown as a tree of links to pages.

import { tabCall } from "./api.js";

// Answers the outline entries, or null when the program couldn't read them.
export async function loadOutline(doc) {
  if (Array.isArray(doc.outline)) return doc.outline;
  const answer = await tabCall(doc.tab, "outline");
  if (answer.error) return { error: answer.error };
  doc.outline = Array.isArray(answer.outline) ? answer.outline : [];
  return doc.outline;
}

export function renderOutline(body, outline, go) {
  if (!Array.isArray(outline)) {
    const p = document.createElement("p");
    p.className = "side-empty";
    p.textContent = outline.error;
    body.replaceChildren(p);
    return;
  }
  if (!outline.length) {
    const p = document.createElement("p");
    p.className = "side-empty";
    p.textContent = "This document has no list of contents. Use the page pictures, or Find, to move around it.";
    body.replaceChildren(p);
    return;
  }
  const root = document.createElement("ul");
  root.className = "outline";
  const stack = [{ level: 0, list: root }];
  for (const entry of outline) {
    const level = Math.max(1, Number(entry.level) || 1);
    while (stack.length > 1 && stack[stack.length - 1].level >= level) stack.pop();
    // An entry that skips levels is shown one step deeper than its parent only.
    const parent = stack[stack.length - 1];
    const li = document.createElement("li");
    const b = document.createElement("button");
    b.type = "button";
    b.className = "outline-item";
    const title = document.createElement("span");
    title.className = "outline-title";
    title.textContent = entry.title;
    b.append(title);
    if (entry.page === null || entry.page === undefined) {
      b.disabled = true;
      b.title = "This entry points outside the document.";
    } else {
      const num = document.createElement("span");
      num.className = "outline-page";
      num.textContent = String(entry.page + 1);
      // Read out as "title, page n" from the words shown, so the spoken name starts as the visible one.
      const said = document.createElement("span");
      said.className = "sr-only";
      said.textContent = ", page ";
      b.append(said, num);
      b.addEventListener("click", () => go(entry.page, entry.y));
    }
    li.append(b);
    parent.list.append(li);
    const sub = document.createElement("ul");
    li.append(sub);
    stack.push({ level, list: sub });
  }
  for (const ul of root.querySelectorAll("ul:empty")) ul.remove();
  body.replaceChildren(root);
}
