// SPDX-License-Identifier: AGPL-3.0-or-later
// The comments list of the side panel: every mark, note, drawing and web link of the document,
// page by page in reading order. A click goes to the item; Delete takes it away.

import { tabCall } from "./api.js";

const KIND = {
  highlight: "Highlight", underline: "Underline", "strike-through": "Strike-through", squiggle: "Squiggle",
  drawing: "Drawing", box: "Box", ellipse: "Ellipse", line: "Line", "text box": "Text box", note: "Note",
  link: "Link", stamp: "Stamp", signature: "Signature", initials: "Initials", picture: "Picture", mark: "Mark",
};

function kindWord(kind) {
  return KIND[kind] || kind.charAt(0).toUpperCase() + kind.slice(1);
}

// Fills the panel body; `go(page, y, x)` scrolls to a place, `edit` is the page's edit road and
// `again` draws the list anew.
export async function showComments(body, doc, { go, edit, again }) {
  const wait = document.createElement("p");
  wait.className = "side-empty";
  wait.textContent = "Reading the comments…";
  body.replaceChildren(wait);
  const list = await tabCall(doc.tab, "comments", []);
  if (!body.isConnected) return;
  if (list.error || !list.count) {
    wait.textContent = list.error || "No comments, marks or links in this document yet.";
    return;
  }
  const count = document.createElement("p");
  count.className = "side-count";
  count.textContent = list.count === 1 ? "1 item" : `${list.count} items`;
  const wrap = document.createElement("div");
  wrap.className = "comment-list";
  for (const page of list.pages) {
    const h = document.createElement("h3");
    h.className = "comment-page";
    h.textContent = `Page ${page.page + 1}`;
    const ul = document.createElement("ul");
    for (const item of page.items) {
      const li = document.createElement("li");
      li.className = "comment";
      const visit = document.createElement("button");
      visit.type = "button";
      visit.className = "comment-go";
      const head = document.createElement("span");
      head.className = "comment-kind";
      if (item.color) {
        const dot = document.createElement("span");
        dot.className = "comment-colour";
        dot.style.background = item.color;
        head.append(dot);
      }
      head.append(kindWord(item.kind) + (item.author ? ` · ${item.author}` : ""));
      visit.append(head);
      if (item.text) {
        const text = document.createElement("span");
        text.className = "comment-text";
        text.textContent = item.text;
        visit.append(text);
      }
      if (item.note) {
        const note = document.createElement("span");
        note.className = "comment-note";
        note.textContent = item.note;
        visit.append(note);
      }
      visit.addEventListener("click", () => go(page.page, item.rect[1], item.rect[0]));
      const del = document.createElement("button");
      del.type = "button";
      del.className = "comment-delete quiet";
      del.textContent = "Delete";
      del.setAttribute("aria-label", `Delete this ${kindWord(item.kind).toLowerCase()} on page ${page.page + 1}`);
      del.addEventListener("click", async () => {
        if (await edit("comment_delete", [page.page, item.xref, item.kind])) again();
      });
      li.append(visit, del);
      ul.append(li);
    }
    wrap.append(h, ul);
  }
  body.replaceChildren(count, wrap);
}
