// SPDX-License-Identifier: AGPL-3.0-or-later
// The dialog of the two retyping tools. Fix word: the line under the click, its words and the
// font they will be written in. Edit paragraph: the paragraph as flowing text with how it was
// set, and while typing a line saying whether the new text fits, at what size, and whether a
// similar font stands in for letters the document's own font lacks. The words are shown in the document's font when the
// program can hand it over, else in the closest web font.

import { tabCall } from "./api.js";
import { guardTyping, typedState } from "./dialogs.js";
import { edit } from "./documents.js";
import { showError, status } from "./notify.js";

const FONTS = ["Helvetica", "Helvetica Bold", "Times", "Times Bold", "Courier", "Courier Bold"];
const ALIGNS = ["Left", "Centred", "Right", "Justified"];
let dialog = null;
let faces = 0;

function build() {
  dialog = document.createElement("dialog");
  dialog.className = "dialog retype-dialog";
  dialog.id = "retype-dialog";
  dialog.setAttribute("aria-labelledby", "retype-title");
  dialog.innerHTML = `<form method="dialog" id="retype-form">
      <h2 id="retype-title"></h2>
      <p class="retype-font" id="retype-font"></p>
      <label for="retype-text" id="retype-label">New text</label>
      <textarea id="retype-text" rows="2" spellcheck="true"></textarea>
      <div class="retype-fields" id="retype-fields">
        <label>Size <input type="number" id="retype-size" min="4" max="200" step="any"></label>
        <label>Alignment <select id="retype-align">${ALIGNS.map((a, k) => `<option value="${k}">${a}</option>`).join("")}</select></label>
        <label>Font <select id="retype-choice"><option value="original">Original</option>${FONTS.map((f) => `<option>${f}</option>`).join("")}</select></label>
      </div>
      <p class="retype-facts" id="retype-facts"></p>
      <p class="retype-fit" id="retype-fit" role="status" aria-live="polite"></p>
      <label class="retype-keep" id="retype-keep-row"><input type="checkbox" id="retype-keep"> Keep the old wording as a note</label>
      <div class="dialog-buttons">
        <button type="button" id="retype-cancel">Cancel</button>
        <button type="submit" class="primary" id="retype-apply">Apply</button>
      </div>
    </form>`;
  document.body.append(dialog);
  dialog.querySelector("#retype-cancel").addEventListener("click", guardTyping(dialog, () => typedState(dialog) !== opened));
}

// The boxes as the dialog opened.
let opened = "";

const $ = (id) => dialog.querySelector(`#${id}`);

// Shows the words in the document's own font, once the browser has loaded it.
async function preview(font) {
  const text = $("retype-text");
  text.style.fontFamily = font.fallback;
  text.style.fontWeight = font.bold ? "bold" : "normal";
  text.style.fontStyle = font.italic ? "italic" : "normal";
  dialog.dataset.fontLoaded = "no";
  if (!font.url) return;
  try {
    const name = `VelmorantPreview${++faces}`;
    const face = new FontFace(name, `url(${font.url})`);
    await face.load();
    document.fonts.add(face);
    text.style.fontFamily = `"${name}", ${font.fallback}`;
    text.style.fontWeight = "normal";
    text.style.fontStyle = "normal";
    dialog.dataset.fontLoaded = "yes";
  } catch {
    dialog.dataset.fontLoaded = "failed";
  }
}

function fitLine(answer) {
  if (!answer || answer.error) return answer?.error || "";
  const size = Number($("retype-size").value);
  let line;
  if (answer.fits) line = `The text fits at ${size} pt.`;
  else if (answer.used != null) line = `The text is too long at ${size} pt: it will be shrunk to ${answer.used} pt.`;
  else line = "The text doesn't fit in the paragraph's box at any size.";
  if (answer.font && answer.font.missing) line += " Some letters are not in the document's own font, so a similar font is used.";
  return line;
}

// Which font the words will be written in, said without font names.
function fontLine(font) {
  if (font.kind === "embedded" || font.kind === "standard") return "In the document's own font.";
  if (font.kind === "installed") return "In a matching font installed on this computer.";
  return "In a similar font: the document's own font can't be used here.";
}

// mode: "fix" (one line) or "paragraph".
export async function openRetype(doc, i, pt, mode) {
  const info = await tabCall(doc.tab, "text_info", [i, pt[0], pt[1]]);
  if (info.error) return showError(info.error);
  const para = mode === "paragraph";
  if (info.none || (para ? !info.block : !info.span)) {
    return status(para ? "There's no paragraph there. Click on the paragraph to change." : "There's no text there. Click on the line to change.");
  }
  if (!dialog) build();
  const item = para ? info.block : info.span;
  $("retype-title").textContent = para ? "Edit paragraph" : "Fix word";
  $("retype-font").textContent = fontLine(info.font);
  $("retype-font").title = info.font.family && info.font.family !== "unknown" ? `The document's font: ${info.font.family}` : "";
  const text = $("retype-text");
  text.value = item.text;
  text.rows = para ? 6 : 2;
  $("retype-size").value = item.size;
  $("retype-align").value = String(para ? item.align : 0);
  $("retype-choice").value = "original";
  $("retype-keep").checked = false;
  $("retype-fields").querySelector("label:nth-child(2)").hidden = !para;
  $("retype-keep-row").hidden = !para;
  // The size and alignment are in their boxes; colour and spacing stay as they were.
  $("retype-facts").textContent = para ? "The colour and the spacing of the lines stay as they were." : "The colour stays as it was.";
  $("retype-fit").textContent = "";
  preview(info.font);

  let timer = null;
  let asked = 0;
  const check = () => {
    if (!para) return;
    clearTimeout(timer);
    timer = setTimeout(async () => {
      const mine = ++asked;
      const answer = await tabCall(doc.tab, "paragraph_fit",
        [i, pt[0], pt[1], text.value, Number($("retype-size").value), Number($("retype-align").value), $("retype-choice").value]);
      if (mine === asked && dialog.open) $("retype-fit").textContent = fitLine(answer);
    }, 120);
  };
  const controller = new AbortController();
  const on = (el, type, fn) => el.addEventListener(type, fn, { signal: controller.signal });
  on(text, "input", check);
  on($("retype-size"), "input", check);
  on($("retype-align"), "change", check);
  on($("retype-choice"), "change", check);
  on(text, "keydown", (e) => {
    // Enter applies a fixed line; a paragraph takes Ctrl+Enter, as Enter starts a new line.
    if (e.key === "Enter" && (!para || e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      $("retype-form").requestSubmit();
    }
  });
  on($("retype-form"), "submit", async (e) => {
    e.preventDefault();
    const size = Number($("retype-size").value);
    const font = $("retype-choice").value;
    dialog.close();
    const record = para
      ? await edit("edit_paragraph", [i, pt[0], pt[1], text.value, size, Number($("retype-align").value), font, $("retype-keep").checked])
      : await edit("fix_text", [i, pt[0], pt[1], text.value, size, font]);
    if (record?.status) status(record.status);
  });
  on(dialog, "close", () => {
    clearTimeout(timer);
    controller.abort();
  });
  opened = typedState(dialog);
  dialog.showModal();
  // At the end of the words: one key press must not replace the whole paragraph.
  text.focus();
  text.setSelectionRange(text.value.length, text.value.length);
  text.scrollTop = text.scrollHeight;
  check();
}
