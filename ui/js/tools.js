// SPDX-License-Identifier: AGPL-3.0-or-later
// The editing tools of the document view: the tool bar, what each tool does with the mouse on a
// page, choosing and changing items with Select, and form boxes filled in place. Every change
// goes through `edit`, so the changed pages are drawn again by the program's own picture.

import { call, isDev, tabCall } from "./api.js";
import { addHandOver, currentDoc, edit, handOver } from "./documents.js";
import { button } from "./make.js";
import { markupControls } from "./notes-ui.js";
import { showError, status } from "./notify.js";
import { clearLive, drawLive, layerBox, layerOf, norm, place, pointOn, round } from "./overlay.js";
import { openRetype } from "./retype.js";

const $ = (id) => document.getElementById(id);

const FONTS = ["Helvetica", "Helvetica Bold", "Times", "Times Bold", "Courier", "Courier Bold"];
const WIDTHS = [1, 1.5, 2, 3, 4, 6, 8];

const P = {
  select: '<path d="M5 3l13 8-6 1.5L9 19z"/>',
  highlight: '<path d="M4 20h16" stroke-width="3" opacity=".45"/><path d="m14 4 4 4-7 7H7v-4z"/>',
  underline: '<path d="M7 4v6a5 5 0 0 0 10 0V4"/><path d="M5 20h14"/>',
  strikeout: '<path d="M4 12h16"/><path d="M16.5 7.5C16 5.5 14.3 4.5 12 4.5c-2.8 0-4.5 1.4-4.5 3.5M8 16c.5 2 2 3.5 4.5 3.5 2.8 0 4.5-1.5 4.5-3.5"/>',
  ink: '<path d="M3 17c3-6 5-9 7-8s-2 7 1 8 5-7 8-6"/>',
  rect: '<rect x="4" y="6" width="16" height="12" rx="1"/>',
  ellipse: '<ellipse cx="12" cy="12" rx="8.5" ry="6.5"/>',
  line: '<path d="M5 19 19 5"/>',
  arrow: '<path d="M5 19 19 5M10 5h9v9"/>',
  textbox: '<rect x="3.5" y="4.5" width="17" height="15" rx="1.5"/><path d="M8 9h8M12 9v7"/>',
  note: '<path d="M5 4h14v11l-5 5H5z"/><path d="M14 20v-5h5M8.5 9h7M8.5 12.5h4"/>',
  image: '<rect x="3.5" y="4.5" width="17" height="15" rx="1.5"/><circle cx="9" cy="10" r="1.8"/><path d="m4 18 5.5-5 4 3.5 2.5-2 4 3.5"/>',
  link: '<path d="M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1"/><path d="M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1"/>',
  tick: '<path d="m5 12.5 4.5 4.5L19 7"/>',
  cross: '<path d="M6 6l12 12M18 6 6 18"/>',
  dot: '<circle cx="12" cy="12" r="4" fill="currentColor"/>',
  sign: '<path d="M3 17c2-4 4-7 5.5-6.5S7 16 9 16s3-6 5-5-1 5 1 5 2.5-2 4-2"/><path d="M3 20.5h18"/>',
  initials: '<path d="M6 17V7M11 17V7l5 10V7"/><path d="M3 20.5h18"/>',
  redact: '<rect x="3.5" y="8" width="17" height="8" rx="1" fill="currentColor"/><path d="M3.5 4.5h9M3.5 19.5h13"/>',
  crop: '<path d="M7 3v14h14"/><path d="M3 7h14v14"/>',
  fixword: '<path d="M4 18h7M6 18l3.5-11L13 18M7.2 14h4.6"/><path d="m15 17 5-5-2-2-5 5-.5 2.5z"/>',
  editpara: '<path d="M4 6h16M4 10h16M4 14h10M4 18h7"/><path d="m15 20 5-5-2-2-5 5-.5 2.5z"/>',
};

// kind: how the mouse is used. colour: the tool's own starting colour, or none for tools
// without one. once: the tool puts one thing on the page and hands back to Select, so the next
// click fills a form box or chooses an item again; the others stay on until Escape.
const TOOLS = [
  { id: "select", label: "Select", tip: "Select: click an item to move, resize or change it, or drag across words", kind: "select" },
  { sep: true },
  { id: "highlight", label: "Highlight", tip: "Highlight: drag across the words", kind: "words", colour: "#ffd91a" },
  { id: "underline", label: "Underline", tip: "Underline: drag across the words", kind: "words", colour: "#1f6feb" },
  { id: "strikeout", label: "Strike through", tip: "Strike through: drag across the words", kind: "words", colour: "#d1242f" },
  { sep: true },
  { id: "ink", label: "Draw", tip: "Draw freely with the mouse", kind: "ink", colour: "#d1242f", width: true },
  { id: "rect", label: "Box", tip: "Box: drag to draw it", kind: "rect", colour: "#d1242f", width: true },
  { id: "ellipse", label: "Ellipse", tip: "Ellipse: drag to draw it", kind: "rect", colour: "#d1242f", width: true },
  { id: "line", label: "Line", tip: "Line: drag from one end to the other", kind: "line", colour: "#d1242f", width: true },
  { id: "arrow", label: "Arrow", tip: "Arrow: drag towards where it should point", kind: "line", colour: "#d1242f", width: true },
  { sep: true },
  { id: "textbox", label: "Text box", tip: "Text box: click where the text should start", kind: "click", colour: "#111827", font: true, once: true },
  { id: "fixword", label: "Fix word", tip: "Fix word: click a line to retype it in its own font", kind: "click", retype: "fix" },
  { id: "editpara", label: "Edit paragraph", tip: "Edit paragraph: click a paragraph to rewrite it in its own box", kind: "click", retype: "paragraph" },
  { id: "note", label: "Note", tip: "Note: click where the note should go", kind: "click", colour: "#ffcc00", once: true },
  { id: "image", label: "Picture", tip: "Picture: choose a picture, then click or drag on the page", kind: "rect", picture: true, once: true },
  { id: "link", label: "Link", tip: "Link: drag over the area that should open a web address", kind: "rect", once: true },
  { sep: true },
  { id: "tick", label: "Tick", tip: "Tick: click where it should go", kind: "mark", colour: "#111827", once: true },
  { id: "cross", label: "Cross", tip: "Cross: click where it should go", kind: "mark", colour: "#111827", once: true },
  { id: "dot", label: "Dot", tip: "Dot: click where it should go", kind: "mark", colour: "#111827", once: true },
  { sep: true },
  { id: "sign", label: "Sign", tip: "Sign: click where your signature should go, or drag a box for it", kind: "rect", once: true },
  { id: "initials", label: "Initials", tip: "Initials: click where your initials should go, or drag a box for them", kind: "rect", once: true },
  { sep: true },
  { id: "redact", label: "Redact", tip: "Redact: drag across words or over an area to remove it for good", kind: "words", redact: true },
  { id: "crop", label: "Crop", tip: "Crop: drag over the part of the page to keep", kind: "rect", once: true },
];
const BY_ID = new Map(TOOLS.filter((t) => t.id).map((t) => [t.id, t]));

const HINTS = {
  select: "Click an item to change it, or fill in the form boxes.",
  highlight: "Drag across the words to highlight them.",
  underline: "Drag across the words to underline them.",
  strikeout: "Drag across the words to strike them through.",
  ink: "Draw on the page with the mouse.",
  rect: "Drag on the page to draw a box.",
  ellipse: "Drag on the page to draw an ellipse.",
  line: "Drag on the page to draw a line.",
  arrow: "Drag on the page to draw an arrow.",
  textbox: "Click on the page where the text should start.",
  note: "Click on the page where the note should go.",
  fixword: "Click on the line to retype.",
  editpara: "Click on the paragraph to rewrite.",
  image: "Choose a picture, then click on the page or drag a box for it.",
  link: "Drag over the area that should become a link.",
  tick: "Click on the page to add a tick.",
  cross: "Click on the page to add a cross.",
  dot: "Click on the page to add a dot.",
  sign: "Click on the page where your signature should go, or drag a box for it.",
  initials: "Click on the page where your initials should go, or drag a box for them.",
  redact: "Drag across words, or over an area, to remove it for good.",
  crop: "Drag over the part of the page to keep.",
};

const LOCKED = "This box is locked by the form's author.";
const STAMPS = new Set(["stamp", "mark", "picture", "signature", "initials"]);

const state = {
  tool: "select",
  colours: Object.fromEntries(TOOLS.filter((t) => t.colour).map((t) => [t.id, t.colour])),
  width: 1.5,
  font: "Helvetica",
  size: 12,
  picture: null,
  selected: null,
  words: null,
  drag: null,
};

// page_layout answers, per document and page; dropped when the page changes.
const layouts = new Map();

function layoutKey(doc, i) {
  return `${doc.tab}:${i}`;
}

function layout(doc, i) {
  const key = layoutKey(doc, i);
  let entry = layouts.get(key);
  if (!entry) {
    entry = { value: null };
    entry.promise = tabCall(doc.tab, "page_layout", [i]).then((answer) => {
      if (answer.error) {
        if (layouts.get(key) === entry) layouts.delete(key);
        return null;
      }
      entry.value = answer;
      return answer;
    });
    layouts.set(key, entry);
  }
  return entry.promise;
}

function known(doc, i) {
  return layouts.get(layoutKey(doc, i))?.value || null;
}

export { layout as pageLayout, known as knownLayout };

function pageEls() {
  return [...document.querySelectorAll("#pages .page")];
}

function pageEl(i) {
  return document.querySelector(`#pages .page[data-i="${i}"]`);
}

function sizeOf(doc, i) {
  return doc.info.pages[i] || { w: 1, h: 1 };
}

// ---- the tool bar ----

export function initTools() {
  buildBar();
  const pages = $("pages");
  pages.addEventListener("pointerdown", onDown);
  window.addEventListener("pointermove", onMove);
  window.addEventListener("pointerup", (e) => onUp(e, false));
  window.addEventListener("pointercancel", (e) => onUp(e, true));
  pages.addEventListener("dblclick", onDoubleClick);
  // The browser's own dragging of the page picture would take the pointer from the tool.
  pages.addEventListener("dragstart", (e) => e.preventDefault());
  pages.addEventListener("page-drawn", (e) => pageShown(e.detail.doc, e.detail.i));
  pages.addEventListener("pages-changed", (e) => pagesChanged(e.detail.doc, e.detail.pages));
  pages.addEventListener("scroll", () => placePop());
  // Zoom, fit and side by side move every word: chosen words are let go.
  pages.addEventListener("view-changed", () => clearWords());
  pages.addEventListener("pointerleave", () => noteTip && (noteTip.hidden = true));
  window.addEventListener("resize", () => placePop());
  document.addEventListener("keydown", onKey);
  // A tool left on in one document would make the next one's form boxes unreachable.
  document.addEventListener("doc-opened", () => choose("select", { quiet: true }));
  // Each document keeps the tool last chosen on it: a text box chosen on a letter is not still on
  // when the person goes to another tab and clicks there.
  document.addEventListener("doc-shown", (e) => choose(e.detail.tool || "select", { quiet: true, pick: false }));
  setUpPop();
}

// The picture tool of the developer view: a path field in place of the picker.
export function showDevTools() {
  $("tool-picture-path-row").hidden = !isDev();
  $("tool-picture-pick").hidden = isDev();
}

function svg(name) {
  return `<svg viewBox="0 0 24 24" aria-hidden="true" focusable="false">${P[name] || ""}</svg>`;
}

function buildBar() {
  const bar = $("edit-tools");
  const group = document.createElement("div");
  group.className = "tool-buttons";
  group.setAttribute("role", "group");
  group.setAttribute("aria-label", "Tools");
  for (const t of TOOLS) {
    if (t.sep) {
      const s = document.createElement("span");
      s.className = "tool-sep";
      s.setAttribute("aria-hidden", "true");
      group.append(s);
      continue;
    }
    const b = document.createElement("button");
    b.type = "button";
    b.className = "tool";
    b.dataset.tool = t.id;
    b.title = t.tip;
    b.setAttribute("aria-label", t.label);
    b.setAttribute("aria-pressed", String(t.id === state.tool));
    b.tabIndex = t.id === state.tool ? 0 : -1;
    b.innerHTML = svg(t.id);
    group.append(b);
  }
  group.addEventListener("click", (e) => {
    const b = e.target.closest("button[data-tool]");
    if (b) choose(b.dataset.tool);
  });
  // One Tab stop for all tools; the arrow keys move between them.
  group.addEventListener("keydown", (e) => {
    if (!["ArrowLeft", "ArrowRight", "Home", "End"].includes(e.key)) return;
    const list = [...group.querySelectorAll("button")];
    const at = list.indexOf(document.activeElement);
    let to = at;
    if (e.key === "ArrowRight") to = (at + 1) % list.length;
    else if (e.key === "ArrowLeft") to = (at - 1 + list.length) % list.length;
    else if (e.key === "Home") to = 0;
    else to = list.length - 1;
    e.preventDefault();
    for (const b of list) b.tabIndex = -1;
    list[to].tabIndex = 0;
    list[to].focus();
  });

  const opts = document.createElement("div");
  opts.className = "tool-options";
  opts.setAttribute("role", "group");
  opts.setAttribute("aria-label", "Tool settings");
  opts.innerHTML = `
    <label class="tool-opt" id="tool-colour-row">Colour
      <input type="color" id="tool-colour" aria-label="Colour"></label>
    <label class="tool-opt" id="tool-width-row">Width
      <select id="tool-width" aria-label="Line width">${WIDTHS.map((w) => `<option value="${w}">${w} pt</option>`).join("")}</select></label>
    <label class="tool-opt" id="tool-font-row">Font
      <select id="tool-font" aria-label="Font">${FONTS.map((f) => `<option>${f}</option>`).join("")}</select></label>
    <label class="tool-opt" id="tool-size-row">Size
      <input type="number" id="tool-size" min="6" max="96" step="1" aria-label="Text size"></label>
    <span class="tool-opt" id="tool-picture-row">
      <button type="button" id="tool-picture-pick">Choose picture…</button>
      <form id="tool-picture-path-row" class="tool-path" hidden>
        <input type="text" id="tool-picture-path" spellcheck="false" autocomplete="off"
               aria-label="Full path of the picture file" placeholder="/home/you/Pictures/photo.jpg">
        <button type="submit">Use</button>
      </form>
      <span class="tool-picture-name" id="tool-picture-name"></span>
    </span>`;
  bar.append(group, opts);

  $("tool-colour").addEventListener("input", (e) => {
    state.colours[state.tool] = e.target.value;
  });
  $("tool-width").addEventListener("change", (e) => (state.width = Number(e.target.value)));
  $("tool-font").addEventListener("change", (e) => (state.font = e.target.value));
  $("tool-size").addEventListener("change", (e) => {
    const n = Number(e.target.value);
    if (n >= 6 && n <= 96) state.size = n;
    e.target.value = String(state.size);
  });
  $("tool-picture-pick").addEventListener("click", pickPicture);
  $("tool-picture-path-row").addEventListener("submit", (e) => {
    e.preventDefault();
    usePicture($("tool-picture-path").value.trim());
  });
  $("tool-width").value = String(state.width);
  $("tool-size").value = String(state.size);
  showOptions();
}

function showOptions() {
  const t = BY_ID.get(state.tool);
  $("tool-colour-row").hidden = !t.colour;
  if (t.colour) $("tool-colour").value = state.colours[t.id];
  $("tool-width-row").hidden = !t.width;
  $("tool-font-row").hidden = !t.font;
  $("tool-size-row").hidden = !t.font;
  $("tool-picture-row").hidden = !t.picture;
}

export function choose(id, { quiet = false, pick = true } = {}) {
  if (!BY_ID.has(id)) return;
  cancelDrag();
  closePop();
  state.tool = id;
  const doc = currentDoc();
  if (doc) doc.tool = id;
  clearWords();
  if (id !== "select") deselect();
  for (const b of document.querySelectorAll("#edit-tools button[data-tool]")) {
    const on = b.dataset.tool === id;
    b.setAttribute("aria-pressed", String(on));
    b.tabIndex = on ? 0 : -1;
  }
  $("pages").dataset.tool = id;
  showOptions();
  if (!quiet) status(HINTS[id]);
  if (doc) for (const el of pageEls()) if (el.classList.contains("drawn")) pageShown(doc, Number(el.dataset.i));
  if (pick && id === "image" && !state.picture && !isDev()) pickPicture();
}

// After a one-off tool has done its work; the edit's own sentence stays in the status bar.
function used(tool, done) {
  if (done && BY_ID.get(tool)?.once && state.tool === tool) choose("select", { quiet: true });
}

async function pickPicture() {
  const answer = await call("pick_files", "image", false);
  if (answer.error) return showError(answer.error);
  const path = answer.paths && answer.paths[0];
  if (path) await usePicture(path);
}

async function usePicture(path) {
  if (!path) return showError("Type the full path of the picture first.");
  const info = await call("image_info", path);
  if (info.error) return showError(info.error);
  state.picture = { path, preview: info.preview, aspect: info.aspect };
  $("tool-picture-name").textContent = path.split(/[\\/]/).pop();
  status("Now click on the page where the picture should go, or drag a box for it.");
}

// ---- what is shown over each page ----

function pageShown(doc, i) {
  if (doc !== currentDoc()) return;
  layout(doc, i).then((lay) => {
    if (!lay || doc !== currentDoc()) return;
    showFields(doc, i, lay);
    showSelection(doc);
  });
}

function pagesChanged(doc, pages) {
  if (!doc) return;
  const prefix = `${doc.tab}:`;
  for (const key of [...layouts.keys()]) {
    if (!key.startsWith(prefix)) continue;
    if (!pages || pages.includes(Number(key.slice(prefix.length)))) layouts.delete(key);
  }
  if (state.words && (!pages || pages.includes(state.words.i))) clearWords();
  if (doc !== currentDoc()) return;
  if (!pages) {
    closePop();
    if (state.selected) state.selected.stale = true;
  }
  for (const el of pageEls()) {
    const i = Number(el.dataset.i);
    if ((!pages || pages.includes(i)) && el.classList.contains("drawn")) pageShown(doc, i);
  }
}

// Form boxes are real inputs over the page; an element being typed in is never replaced.
function showFields(doc, i, lay) {
  const el = pageEl(i);
  if (!el) return;
  const size = sizeOf(doc, i);
  const layer = layerOf(el, size);
  const box = layer.querySelector(".page-fields");
  box.hidden = state.tool !== "select";
  const seen = new Set();
  for (const f of lay.fields || []) {
    if (!["text", "check", "radio", "combo", "list"].includes(f.kind)) continue;
    seen.add(String(f.xref));
    let wrap = box.querySelector(`[data-xref="${f.xref}"]`);
    if (!wrap || wrap.dataset.kind !== f.kind) {
      wrap?.remove();
      wrap = makeField(i, f);
      box.append(wrap);
    }
    place(wrap, f.rect, size);
    updateField(wrap, f);
  }
  for (const w of [...box.children]) if (!seen.has(w.dataset.xref)) w.remove();
}

function makeField(i, f) {
  const wrap = document.createElement("div");
  wrap.className = `field field-${f.kind}`;
  wrap.dataset.xref = f.xref;
  wrap.dataset.kind = f.kind;
  let input;
  if (f.kind === "text") {
    input = document.createElement(f.multiline ? "textarea" : "input");
    if (!f.multiline) input.type = "text";
    input.spellcheck = false;
    input.addEventListener("change", () => fill(i, f.xref, input.value, wrap));
  } else if (f.kind === "check" || f.kind === "radio") {
    input = document.createElement("input");
    input.type = f.kind === "check" ? "checkbox" : "radio";
    if (f.kind === "radio") input.name = `radio-${i}-${f.name}`;
    input.addEventListener("change", () => fill(i, f.xref, input.checked, wrap));
  } else {
    input = document.createElement("select");
    if (f.kind === "list") input.size = Math.max(2, Math.min(f.choices.length, 6));
    input.addEventListener("change", () => fill(i, f.xref, input.value, wrap));
  }
  input.className = "field-input";
  wrap.append(input);
  // A locked box says why it can't be changed instead of doing nothing.
  wrap.addEventListener("pointerdown", () => {
    if (wrap.classList.contains("locked")) showError(LOCKED);
  });
  return wrap;
}

function updateField(wrap, f) {
  const input = wrap.firstChild;
  const label = f.name || "Form box";
  input.setAttribute("aria-label", label);
  wrap.title = f.readonly ? LOCKED : label;
  wrap.classList.toggle("locked", Boolean(f.readonly));
  if (f.kind === "check" || f.kind === "radio") input.disabled = Boolean(f.readonly);
  else if (f.kind === "text") input.readOnly = Boolean(f.readonly);
  else input.disabled = Boolean(f.readonly);
  // Only words being typed are left alone: a focused tick box or list shows an undo at once.
  if (document.activeElement === input && f.kind === "text" && !wrap.dataset.refill) return;
  delete wrap.dataset.refill;
  if (f.kind === "text") {
    input.value = f.value || "";
    if (f.maxlen > 0) input.maxLength = f.maxlen;
    const pts = f.size > 0 ? f.size : Math.max(6, Math.min(12, (f.rect[3] - f.rect[1]) * 0.62));
    input.style.fontSize = `calc(var(--pt) * ${pts})`;
  } else if (f.kind === "check" || f.kind === "radio") {
    input.checked = Boolean(f.checked);
  } else {
    // A pair's export value stands behind the display text the box shows.
    const shown = f.shown ?? f.value;
    const choices = [...(f.choices || [])];
    if (shown && !choices.includes(shown)) choices.unshift(shown);
    if (f.kind === "combo" && !shown) choices.unshift("");
    input.replaceChildren(...choices.map((c) => new Option(c || "—", c)));
    input.value = shown || "";
  }
}

async function fill(i, xref, value, wrap) {
  if (wrap.classList.contains("locked")) {
    showError(LOCKED);
    wrap.dataset.refill = "1";
    return;
  }
  const record = await edit("set_field", [i, xref, value]);
  // A refusal puts the box back as the document has it.
  if (!record) {
    wrap.dataset.refill = "1";
    const doc = currentDoc();
    if (doc) pagesChanged(doc, [i]);
  }
}

// ---- the chosen item ----

function select(doc, i, annot) {
  closePop();
  state.selected = { tab: doc.tab, i, xref: annot.xref, annot };
  showSelection(doc);
  const word = annot.kind.charAt(0).toUpperCase() + annot.kind.slice(1);
  const can = [annot.movable && "drag to move it", annot.resizable && "pull a corner to resize it", "press Delete to remove it"].filter(Boolean);
  status(`${word} chosen - ${can.join(", ")}.`);
  openItemBar(doc, i, annot);
}

function deselect() {
  state.selected = null;
  for (const el of document.querySelectorAll("#pages .sel-box")) el.remove();
  if (pop.kind === "item") closePop();
}

function showSelection(doc) {
  const sel = state.selected;
  for (const el of document.querySelectorAll("#pages .sel-box")) {
    if (!sel || Number(el.closest(".page").dataset.i) !== sel.i) el.remove();
  }
  if (!sel || sel.tab !== doc.tab || state.drag) return;
  const lay = known(doc, sel.i);
  if (!lay) return;
  const annot = (lay.annots || []).find((a) => a.xref === sel.xref);
  if (!annot) {
    deselect();
    return;
  }
  sel.annot = annot;
  const el = pageEl(sel.i);
  if (!el) return;
  const size = sizeOf(doc, sel.i);
  const box = layerBox(layerOf(el, size), "sel-box");
  box.classList.toggle("movable", Boolean(annot.movable));
  if (annot.resizable) {
    for (const corner of ["nw", "ne", "sw", "se"]) {
      const h = document.createElement("span");
      h.className = `handle handle-${corner}`;
      h.dataset.corner = corner;
      box.append(h);
    }
  }
  place(box, annot.rect, size);
  if (sel.stale) {
    sel.stale = false;
    openItemBar(doc, sel.i, annot);
  } else if (pop.kind === "item") {
    placePop();
  }
}

function hitTest(lay, p) {
  let best = null;
  let bestArea = Infinity;
  for (const a of lay.annots || []) {
    const [x0, y0, x1, y1] = a.rect;
    const pad = 3;
    if (p[0] < x0 - pad || p[0] > x1 + pad || p[1] < y0 - pad || p[1] > y1 + pad) continue;
    const area = (x1 - x0) * (y1 - y0);
    if (area <= bestArea) {
      best = a;
      bestArea = area;
    }
  }
  return best;
}

// ---- words ----

function wordIndexAt(lay, p, reach) {
  const words = lay.words || [];
  let best = -1;
  let bestD = Infinity;
  for (let k = 0; k < words.length; k++) {
    const [x0, y0, x1, y1] = words[k];
    const dx = p[0] < x0 ? x0 - p[0] : p[0] > x1 ? p[0] - x1 : 0;
    const dy = p[1] < y0 ? y0 - p[1] : p[1] > y1 ? p[1] - y1 : 0;
    // Being on the line counts for more than being near it.
    const d = dx + dy * 3;
    if (d < bestD) {
      bestD = d;
      best = k;
    }
  }
  return bestD <= reach ? best : -1;
}

// One rectangle per line for the words from a to b in reading order.
function lineRects(lay, a, b) {
  const [from, to] = a <= b ? [a, b] : [b, a];
  const lines = [];
  let last = null;
  for (let k = from; k <= to; k++) {
    const w = lay.words[k];
    const key = `${w[5]}:${w[6]}`;
    if (last && last.key === key) {
      last.rect = [Math.min(last.rect[0], w[0]), Math.min(last.rect[1], w[1]), Math.max(last.rect[2], w[2]), Math.max(last.rect[3], w[3])];
    } else {
      last = { key, rect: w.slice(0, 4) };
      lines.push(last);
    }
  }
  return lines.map((l) => l.rect.map(round));
}

function wordsText(lay, a, b) {
  const [from, to] = a <= b ? [a, b] : [b, a];
  let out = "";
  for (let k = from; k <= to; k++) {
    const w = lay.words[k];
    const prev = lay.words[k - 1];
    if (k > from) out += prev && prev[5] === w[5] && prev[6] === w[6] ? " " : "\n";
    out += w[4];
  }
  return out;
}

function clearWords() {
  if (state.words) {
    const el = pageEl(state.words.i);
    if (el) clearLive(layerOf(el));
  }
  state.words = null;
  if (pop.kind === "words") closePop();
}

// ---- the mouse on a page ----

function styleFor(tool) {
  const t = BY_ID.get(tool);
  const style = {};
  if (t.colour) style.color = state.colours[tool];
  if (t.width) style.width = state.width;
  if (t.font) {
    style.font = state.font;
    style.size = state.size;
  }
  return style;
}

// A press with the Select tool on a page whose description is known: chooses the item under it
// (ready to move) or starts a choice of words. Answers whether the press was taken.
function pressSelect(base, lay) {
  const hit = hitTest(lay, base.start);
  if (hit) {
    select(base.doc, base.i, hit);
    if (hit.movable) state.drag = { ...base, mode: "move", annot: hit };
    return true;
  }
  deselect();
  const w = wordIndexAt(lay, base.start, 2);
  if (w < 0) return false;
  state.drag = { ...base, mode: "words", first: w, last: w };
  return true;
}

function onDown(event) {
  // A press the tools take keeps the focus where it was: hand over the form box being typed in.
  if (!event.target.closest(".field")) handOver();
  if (noteTip) noteTip.hidden = true;
  if (event.button !== 0 || state.drag) return;
  const el = event.target.closest(".page");
  const doc = currentDoc();
  if (!el || !doc || event.target.closest(".field")) return;
  const i = Number(el.dataset.i);
  const size = sizeOf(doc, i);
  const layer = layerOf(el, size);
  const p = pointOn(el, size, event);
  const tool = state.tool;
  const t = BY_ID.get(tool);
  const lay = known(doc, i);
  if (!lay) layout(doc, i);
  closePop();
  const base = { id: event.pointerId, doc, i, el, size, layer, start: p, now: p, tool, moved: false };

  if (tool === "select") {
    const handle = event.target.closest(".handle");
    const sel = state.selected;
    if (handle && sel && sel.i === i) {
      event.preventDefault();
      startResize(base, sel.annot, handle.dataset.corner);
      return;
    }
    clearWords();
    if (!lay) {
      // Straight after an edit the page's description is on its way: the press waits for it
      // rather than being lost.
      event.preventDefault();
      const d = (state.drag = { ...base, mode: "pending" });
      el.setPointerCapture?.(event.pointerId);
      layout(doc, i).then((answer) => {
        if (state.drag !== d) return;
        state.drag = null;
        if (answer && currentDoc() === doc) pressSelect(d, answer);
      });
      return;
    }
    if (pressSelect(base, lay)) event.preventDefault();
    return;
  }
  event.preventDefault();
  deselect();
  clearWords();
  if (t.kind === "words") {
    const w = lay ? wordIndexAt(lay, p, t.redact ? 2 : 12) : -1;
    if (w >= 0) state.drag = { ...base, mode: "words", first: w, last: w };
    else if (t.redact) state.drag = { ...base, mode: "rect" };
    else state.drag = { ...base, mode: "words", first: -1, last: -1 };
  } else if (t.kind === "ink") {
    state.drag = { ...base, mode: "ink", points: [p] };
  } else if (t.kind === "line") {
    state.drag = { ...base, mode: "line" };
  } else if (t.kind === "rect" || t.kind === "mark") {
    if (tool === "image" && !state.picture) {
      showError(isDev() ? "Type the picture's full path beside the tools first, then press Use." : "Choose a picture first.");
      return;
    }
    state.drag = { ...base, mode: "rect" };
  } else if (t.kind === "click") {
    state.drag = { ...base, mode: "click" };
  }
  el.setPointerCapture?.(event.pointerId);
}

function onMove(event) {
  const d = state.drag;
  if (!d) showNoteTip(event);
  if (!d || event.pointerId !== d.id) return;
  const p = pointOn(d.el, d.size, event);
  if (Math.abs(p[0] - d.start[0]) + Math.abs(p[1] - d.start[1]) > 2) d.moved = true;
  d.now = p;
  const colour = state.colours[d.tool] || "#2f5d9e";
  const w = state.width;
  if (d.mode === "ink") {
    d.points.push(p);
    drawLive(d.layer, [{ type: "path", points: d.points, color: colour, width: w }]);
  } else if (d.mode === "line") {
    drawLive(d.layer, [{ type: d.tool, p1: d.start, p2: p, color: colour, width: w }]);
  } else if (d.mode === "rect") {
    const r = [...d.start, ...p];
    let shapes;
    if (d.tool === "rect" || d.tool === "ellipse") shapes = [{ type: d.tool, rect: r, color: colour, width: w }];
    else if (d.tool === "redact") shapes = [{ type: "rect", rect: r, color: "#111", width: 1, fill: "rgba(0,0,0,0.35)" }];
    else if (d.tool === "crop") shapes = [{ type: "rect", rect: r, color: "#2f5d9e", width: 1, dash: true, fill: "rgba(47,93,158,0.08)" }];
    else shapes = [{ type: "rect", rect: r, color: d.tool === "link" ? "#1f6feb" : colour, width: 1, dash: true }];
    drawLive(d.layer, shapes);
    if (d.tool === "image" && state.picture) {
      if (!d.ghost) {
        d.ghost = document.createElement("img");
        d.ghost.className = "pickup";
        d.ghost.alt = "";
        d.ghost.src = state.picture.preview;
        d.layer.append(d.ghost);
      }
      place(d.ghost, r, d.size);
    }
  } else if (d.mode === "words") {
    const lay = known(d.doc, d.i);
    if (!lay) return;
    const k = wordIndexAt(lay, p, 40);
    if (k < 0) return;
    if (d.first < 0) d.first = k;
    d.last = k;
    const fill = d.tool === "redact" ? "rgba(0,0,0,0.45)" : d.tool === "highlight" ? hexAlpha(state.colours.highlight, 0.45) : "rgba(47,93,158,0.25)";
    drawLive(d.layer, lineRects(lay, d.first, d.last).map((rect) => ({ type: "rect", rect, fill, noStroke: true })), "live-words");
  } else if (d.mode === "move") {
    const box = d.layer.querySelector(".sel-box");
    const [dx, dy] = [p[0] - d.start[0], p[1] - d.start[1]];
    const r = d.annot.rect;
    if (box && d.moved) place(box, [r[0] + dx, r[1] + dy, r[2] + dx, r[3] + dy], d.size);
  } else if (d.mode === "resize") {
    d.rect = resized(d, p);
    const box = d.layer.querySelector(".sel-box");
    if (box) place(box, d.rect, d.size);
    if (d.ghost) place(d.ghost, d.rect, d.size);
  }
}

function hexAlpha(hex, a) {
  const m = /^#?([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(hex || "");
  if (!m) return `rgba(255,217,26,${a})`;
  return `rgba(${parseInt(m[1], 16)},${parseInt(m[2], 16)},${parseInt(m[3], 16)},${a})`;
}

async function onUp(event, cancelled) {
  const d = state.drag;
  if (!d || event.pointerId !== d.id) return;
  state.drag = null;
  if (cancelled) return finishCancelled(d);
  const { i, tool } = d;
  const style = styleFor(tool);
  const r = norm([...d.start, ...d.now]);
  const bigEnough = r[2] - r[0] > 3 && r[3] - r[1] > 3;
  const keep = () => clearLive(d.layer);

  if (d.mode === "pending") {
    const lay = await layout(d.doc, i);
    if (!lay || currentDoc() !== d.doc) return;
    const hit = hitTest(lay, d.start);
    if (!hit) return deselect();
    select(d.doc, i, hit);
    if (!hit.movable || !d.moved) return;
    d.annot = hit;
    d.mode = "move";
  }
  if (d.mode === "move") {
    const dx = round(d.now[0] - d.start[0]);
    const dy = round(d.now[1] - d.start[1]);
    if (!d.moved) return;
    const done = await edit("annot_move", [i, d.annot.xref, dx, dy]);
    if (!done) showSelection(d.doc);
    return;
  }
  if (d.mode === "resize") return finishResize(d);
  if (d.mode === "words") {
    const lay = known(d.doc, i);
    if (!lay || d.first < 0) {
      keep();
      if (tool !== "select") showError("Drag across some text first.");
      return;
    }
    const rects = lineRects(lay, d.first, d.last);
    if (tool === "select") {
      state.words = { i, rects, text: wordsText(lay, d.first, d.last) };
      openWordsBar(d.doc, i, rects);
      return;
    }
    await markWords(tool, i, rects);
    keep();
    return;
  }
  if (d.mode === "ink") {
    keep();
    if (d.points.length < 2) return showError("Draw a little longer line.");
    await edit("annotate", [i, "ink", { strokes: [d.points] }, style]);
    return;
  }
  if (d.mode === "line") {
    if (!d.moved) {
      keep();
      return status("Drag from one end of the line to the other.");
    }
    await edit("annotate", [i, tool, { p1: d.start, p2: d.now }, style]);
    keep();
    return;
  }
  if (d.mode === "click") {
    keep();
    const retype = BY_ID.get(tool).retype;
    if (retype) openRetype(d.doc, i, d.start, retype);
    else openTextEditor(d.doc, i, d.start, tool);
    return;
  }
  // Dragged areas.
  if (tool === "rect" || tool === "ellipse" || tool === "crop" || tool === "redact") {
    if (!bigEnough) {
      keep();
      return status(HINTS[tool]);
    }
    const geom = tool === "redact" ? { rects: [r], text: false } : { rect: r };
    used(tool, await edit("annotate", [i, tool, geom, style]));
    keep();
  } else if (tool === "link") {
    if (!bigEnough) {
      keep();
      return status(HINTS.link);
    }
    openLinkEditor(d.doc, i, r, d.layer);
  } else if (tool === "image") {
    const geom = bigEnough ? { path: state.picture.path, rect: r } : { path: state.picture.path, pt: d.start };
    used(tool, await edit("annotate", [i, "image", geom, {}]));
    d.ghost?.remove();
    keep();
  } else if (tool === "sign" || tool === "initials") {
    const geom = bigEnough ? { rect: r } : { pt: d.start };
    if (tool === "initials") geom.slot = "initials";
    used(tool, await edit("annotate", [i, "signature", geom, {}]));
    keep();
  } else if (BY_ID.get(tool).kind === "mark") {
    const geom = bigEnough ? { mark: tool, rect: r } : { mark: tool, pt: d.start };
    used(tool, await edit("annotate", [i, "mark", geom, style]));
    keep();
  }
}

async function markWords(tool, i, rects) {
  if (tool === "redact") return edit("annotate", [i, "redact", { rects, text: true }, {}]);
  return edit("annotate", [i, tool, { rects }, styleFor(tool)]);
}

function finishCancelled(d) {
  clearLive(d.layer);
  if (d.mode === "rect") d.ghost?.remove();
  if (d.mode === "resize") return cancelResize(d);
  if (d.mode === "move") showSelection(d.doc);
}

export function cancelDrag() {
  const d = state.drag;
  if (!d) return;
  state.drag = null;
  finishCancelled(d);
}

// Resizing: the item is picked up (the program hides it and hands over its picture), follows the
// pointer, and is put down at the new size; picking up and putting down are one undo step.
function startResize(base, annot, corner) {
  const d = { ...base, mode: "resize", annot, corner, orig: annot.rect.slice(), rect: annot.rect.slice() };
  state.drag = d;
  d.el.setPointerCapture?.(base.id);
  d.pickup = edit("annot_pickup", [base.i, annot.xref]).then((record) => {
    if (!record) {
      if (state.drag === d) state.drag = null;
      showSelection(d.doc);
      return null;
    }
    const ghost = document.createElement("img");
    ghost.className = "pickup";
    ghost.alt = "";
    ghost.src = record.image;
    d.ghost = ghost;
    d.layer.append(ghost);
    place(ghost, d.rect, d.size);
    return record;
  });
}

function resized(d, p) {
  const [x0, y0, x1, y1] = d.orig;
  const fx = d.corner.includes("w") ? x1 : x0;
  const fy = d.corner.includes("n") ? y1 : y0;
  let w = Math.max(6, Math.abs(p[0] - fx));
  let h = Math.max(6, Math.abs(p[1] - fy));
  if (d.annot.keep_shape) {
    const ratio = (x1 - x0) / Math.max(0.01, y1 - y0);
    if (w / h > ratio) h = w / ratio;
    else w = h * ratio;
  }
  const left = d.corner.includes("w") ? fx - w : fx;
  const top = d.corner.includes("n") ? fy - h : fy;
  return [left, top, left + w, top + h].map(round);
}

async function finishResize(d) {
  const picked = await d.pickup;
  if (!picked) return;
  const rect = d.moved ? d.rect : d.orig;
  await edit("annot_place", [d.i, d.annot.xref, rect]);
  d.ghost?.remove();
  showSelection(d.doc);
}

async function cancelResize(d) {
  const picked = await d.pickup;
  if (!picked) return;
  // Put back where it was, so the item is never left hidden.
  if (await edit("annot_place", [d.i, d.annot.xref, d.orig])) status("Left as it was.");
  d.ghost?.remove();
  showSelection(d.doc);
}

function onDoubleClick(event) {
  const sel = state.selected;
  if (state.tool !== "select" || !sel || !sel.annot.editable) return;
  const el = event.target.closest(".page");
  const doc = currentDoc();
  if (!doc || !el || Number(el.dataset.i) !== sel.i) return;
  const lay = known(doc, sel.i);
  if (lay && hitTest(lay, pointOn(el, sizeOf(doc, sel.i), event))?.xref === sel.xref) openItemText(doc, sel.i, sel.annot);
}

function typing(target) {
  return target instanceof HTMLElement && (target.isContentEditable || ["INPUT", "TEXTAREA", "SELECT"].includes(target.tagName));
}

function onKey(event) {
  if (document.querySelector("dialog[open]")) return;
  const doc = currentDoc();
  if (!doc) return;
  if (event.key === "Escape") {
    if (state.drag) {
      event.preventDefault();
      cancelDrag();
    } else if (pop.kind && pop.el.contains(event.target)) {
      event.preventDefault();
      closePop(true);
    } else if (state.words || state.selected) {
      event.preventDefault();
      clearWords();
      deselect();
    } else if (state.tool !== "select" && !typing(event.target)) {
      event.preventDefault();
      choose("select");
    }
    return;
  }
  if ((event.key === "Delete" || event.key === "Backspace") && state.selected && !typing(event.target)) {
    if (event.target.closest?.(".thumbs")) return;
    event.preventDefault();
    deleteSelected();
  }
}

async function deleteSelected() {
  const sel = state.selected;
  if (!sel) return;
  deselect();
  await edit("annot_delete", [sel.i, sel.xref]);
}

// ---- a note's text under the pointer ----

let noteTip = null;

function showNoteTip(event) {
  const el = event.target instanceof Element ? event.target.closest("#pages .page") : null;
  const doc = currentDoc();
  const lay = el && doc ? known(doc, Number(el.dataset.i)) : null;
  // A page whose layout isn't known yet (just changed) asks for it; the next move finds it.
  if (el && doc && !lay) layout(doc, Number(el.dataset.i));
  const hit = lay && state.tool === "select" ? hitTest(lay, pointOn(el, sizeOf(doc, Number(el.dataset.i)), event)) : null;
  // A chosen note shows its text in its own panel already.
  const text = hit && hit.kind === "note" && state.selected?.xref !== hit.xref ? (hit.text || "").trim() : "";
  if (!text) {
    if (noteTip) noteTip.hidden = true;
    return;
  }
  if (!noteTip) {
    noteTip = document.createElement("div");
    noteTip.className = "note-tip";
    noteTip.id = "note-tip";
    noteTip.setAttribute("role", "tooltip");
    document.body.append(noteTip);
  }
  noteTip.textContent = text;
  noteTip.hidden = false;
  noteTip.style.left = "0px";
  const me = noteTip.getBoundingClientRect();
  const view = $("pages").getBoundingClientRect();
  noteTip.style.left = `${Math.max(view.left + 8, Math.min(event.clientX + 14, view.right - me.width - 8))}px`;
  noteTip.style.top = `${Math.max(view.top + 8, Math.min(event.clientY + 18, view.bottom - me.height - 8))}px`;
}

// ---- the small panel beside the page: item actions, chosen words, typed text ----

const pop = { el: null, kind: null, anchor: null, back: null, typed: false };

function setUpPop() {
  pop.el = document.createElement("div");
  pop.el.className = "tool-pop";
  pop.el.hidden = true;
  document.body.append(pop.el);
  pop.el.addEventListener("pointerdown", (e) => e.stopPropagation());
  pop.el.addEventListener("input", () => (pop.typed = true));
  addHandOver(handOverPop);
}

// Saving, closing or leaving the document adds what was typed in the panel, as its own button
// would: a person who pressed Ctrl+S after typing a text box expects it in the file.
function handOverPop() {
  const form = pop.kind && pop.typed ? pop.el.querySelector("form") : null;
  if (!form) return;
  const field = form.querySelector("textarea, input[type=text]");
  if ((pop.kind === "text" || pop.kind === "link") && !field?.value.trim()) return;
  pop.typed = false;
  form.requestSubmit();
}

function openPop(kind, anchor, build, label, role = "dialog") {
  pop.kind = kind;
  pop.typed = false;
  pop.anchor = anchor;
  pop.tab = currentDoc()?.tab;
  pop.back = document.activeElement;
  pop.el.replaceChildren();
  pop.el.setAttribute("role", role);
  pop.el.setAttribute("aria-label", label);
  build(pop.el);
  pop.el.hidden = false;
  placePop();
}

export function closePop(refocus = false) {
  if (!pop.el || !pop.kind) return;
  const kind = pop.kind;
  pop.kind = null;
  pop.el.hidden = true;
  pop.el.replaceChildren();
  if (kind === "link" && pop.anchor?.layer) clearLive(pop.anchor.layer);
  if (refocus && pop.back && document.contains(pop.back)) pop.back.focus();
  else if (pop.el.contains(document.activeElement)) $("pages").focus();
}

// Kept beside its page rectangle while the pages scroll.
function placePop() {
  if (!pop.kind || !pop.anchor) return;
  const { i, rect } = pop.anchor;
  const el = pageEl(i);
  const doc = currentDoc();
  if (!el || !doc || doc.tab !== pop.tab) return closePop();
  const size = sizeOf(doc, i);
  const box = el.getBoundingClientRect();
  const sx = box.width / size.w;
  const left = box.left + rect[0] * sx;
  const bottom = box.top + rect[3] * sx;
  const top = box.top + rect[1] * sx;
  // Inside the view of the pages: measured at the left edge, where nothing squeezes it.
  const view = $("pages").getBoundingClientRect();
  if (bottom < view.top || top > view.bottom) return closePop();
  pop.el.style.left = "0px";
  const me = pop.el.getBoundingClientRect();
  let y = bottom + 8;
  if (y + me.height > view.bottom - 8) y = top - me.height - 8;
  y = Math.max(view.top + 8, Math.min(y, view.bottom - me.height - 8));
  const x = Math.max(view.left + 8, Math.min(left, view.right - me.width - 8));
  pop.el.style.left = `${x}px`;
  pop.el.style.top = `${y}px`;
}

function openItemBar(doc, i, annot) {
  const word = annot.kind.charAt(0).toUpperCase() + annot.kind.slice(1);
  openPop("item", { i, rect: annot.rect }, (el) => {
    const name = document.createElement("span");
    name.className = "pop-name";
    // A note is read here whole, as it was written; a mark's own note is in its field below.
    const said = annot.kind === "note" ? (annot.text || "").trim() : "";
    name.textContent = word;
    el.append(name);
    if (said) {
      const text = document.createElement("p");
      text.className = "pop-text";
      text.textContent = said;
      el.append(text);
    }
    if (annot.editable) el.append(button("Change text…", () => openItemText(doc, i, annot)));
    if (annot.markup) markupControls(el, i, annot, edit);
    if (STAMPS.has(annot.kind)) {
      el.append(button("Copy to every page", async () => {
        closePop();
        await edit("place_on_every_page", [i, annot.xref]);
      }));
    }
    el.append(button("Delete", () => deleteSelected(), "danger"));
  }, `${word} actions`, "toolbar");
}

function openWordsBar(doc, i, rects) {
  const all = rects.reduce((a, r) => [Math.min(a[0], r[0]), Math.min(a[1], r[1]), Math.max(a[2], r[2]), Math.max(a[3], r[3])]);
  openPop("words", { i, rect: all }, (el) => {
    el.append(button("Copy", async () => {
      const text = state.words?.text || "";
      clearWords();
      try {
        await navigator.clipboard.writeText(text);
        status("Copied.");
      } catch {
        showError("The words couldn't be copied here. Try the app window.");
      }
    }));
    for (const [tool, label] of [["highlight", "Highlight"], ["underline", "Underline"], ["strikeout", "Strike through"], ["redact", "Redact"]]) {
      el.append(button(label, async () => {
        const words = state.words;
        clearWords();
        if (words) await markWords(tool, words.i, words.rects);
      }, tool === "redact" ? "danger" : ""));
    }
  }, "Chosen words", "toolbar");
}

// Text for a new text box or note.
function openTextEditor(doc, i, pt, tool) {
  const what = tool === "note" ? "note" : "text";
  openPop("text", { i, rect: [pt[0], pt[1], pt[0], pt[1]] }, (el) => {
    const form = document.createElement("form");
    form.className = "pop-form";
    const id = "tool-pop-text";
    form.innerHTML = `<label for="${id}">${tool === "note" ? "Your note" : "Your text"}</label>
      <textarea id="${id}" rows="3" spellcheck="true"></textarea>
      <div class="pop-buttons"></div>`;
    const area = form.querySelector("textarea");
    const buttons = form.querySelector(".pop-buttons");
    buttons.append(button("Cancel", () => closePop(true)));
    const add = document.createElement("button");
    add.type = "submit";
    add.className = "primary";
    add.textContent = tool === "note" ? "Add note" : "Add text";
    buttons.append(add);
    form.addEventListener("submit", async (e) => {
      e.preventDefault();
      const text = area.value;
      const record = await edit("annotate", [i, tool, { pt, text }, styleFor(tool)]);
      if (record) closePop();
      used(tool, record);
    });
    area.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) form.requestSubmit();
    });
    el.append(form);
    setTimeout(() => area.focus(), 0);
  }, tool === "note" ? "New note" : "New text box");
  status(`Type the ${what}, then press ${tool === "note" ? "Add note" : "Add text"} (or Ctrl+Enter).`);
}

function openItemText(doc, i, annot) {
  openPop("edit", { i, rect: annot.rect }, (el) => {
    const form = document.createElement("form");
    form.className = "pop-form";
    form.innerHTML = `<label for="tool-pop-edit">Text</label><textarea id="tool-pop-edit" rows="3"></textarea><div class="pop-buttons"></div>`;
    const area = form.querySelector("textarea");
    area.value = annot.text || "";
    const buttons = form.querySelector(".pop-buttons");
    buttons.append(button("Cancel", () => closePop(true)));
    const save = document.createElement("button");
    save.type = "submit";
    save.className = "primary";
    save.textContent = "Save text";
    buttons.append(save);
    form.addEventListener("submit", async (e) => {
      e.preventDefault();
      const record = await edit("annot_text", [i, annot.xref, area.value]);
      if (record) closePop();
    });
    el.append(form);
    setTimeout(() => area.focus(), 0);
  }, "Change the text");
}

function openLinkEditor(doc, i, rect, layer) {
  openPop("link", { i, rect, layer }, (el) => {
    const form = document.createElement("form");
    form.className = "pop-form";
    form.innerHTML = `<label for="tool-pop-link">Web address or e-mail address</label>
      <input type="text" id="tool-pop-link" spellcheck="false" autocomplete="off" placeholder="example.org">
      <div class="pop-buttons"></div>`;
    const input = form.querySelector("input");
    const buttons = form.querySelector(".pop-buttons");
    buttons.append(button("Cancel", () => closePop(true)));
    const add = document.createElement("button");
    add.type = "submit";
    add.className = "primary";
    add.textContent = "Add link";
    buttons.append(add);
    form.addEventListener("submit", async (e) => {
      e.preventDefault();
      const record = await edit("annotate", [i, "link", { rect, uri: input.value }, {}]);
      if (record) closePop();
      used("link", record);
    });
    el.append(form);
    setTimeout(() => input.focus(), 0);
  }, "New link");
}
