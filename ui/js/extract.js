// SPDX-License-Identifier: AGPL-3.0-or-later
// "Pull out data": the choice of what to pull out and the table screen that shows the results,
// with their pages (a click goes there), checks and doubts. Cells and values can be changed;
// the checks then run again.

import { tabCall } from "./api.js";
import { currentDoc, pageViewer } from "./documents.js";
import { icon } from "./icons.js";
import { showError, status } from "./notify.js";

const $ = (id) => document.getElementById(id);

function el(tag, props = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === "class") e.className = v;
    else if (k === "text") e.textContent = v;
    else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v);
  }
  e.append(...children);
  return e;
}

// The screen's state: the results shown, as the person edited them.
const screen = { doc: null, results: [] };

export function initExtract() {
  const tools = $("extract-tools");
  if (!tools) return;
  const b = el("button", {
    type: "button",
    id: "extract-open",
    class: "reading-tool",
    "aria-label": "Pull out data",
    title: "Pull out tables and figures into a spreadsheet",
  });
  b.innerHTML = icon("table");
  b.addEventListener("click", () => {
    const doc = currentDoc();
    if (doc) openExtract(doc);
  });
  tools.append(b);
}

function dialogShell(titleText) {
  const dialog = $("extract-dialog");
  const title = el("h2", { id: "extract-title", text: titleText });
  const close = el("button", { type: "button", id: "extract-close", text: "Close", onclick: () => dialog.close() });
  return { dialog, title, close };
}

// The choice of what to pull out: the tables as they are (read here), and with the AI the
// templates, everything in it and the person's own fields, each with what it would send.
export async function openExtract(doc) {
  const { dialog, title, close } = dialogShell("Pull out data");
  const choices = el("div", { class: "extract-choices", role: "group", "aria-label": "What to pull out" });
  const note = el("p", { class: "extract-note", id: "extract-ai-note" });
  note.hidden = true;
  const tablesLine = el("span", { text: "The ruled tables on this document's pages, read on this PC. Nothing is sent." });
  const tables = el(
    "button",
    { type: "button", class: "extract-choice", id: "extract-tables" },
    el("strong", { text: "Tables as they are" }),
    tablesLine,
  );
  tables.addEventListener("click", () => pullTables(doc));
  choices.append(tables);
  const foot = el("div", { class: "extract-foot" });
  dialog.replaceChildren(title, el("p", { text: "What would you like to pull out?" }), note, choices, foot,
    el("div", { class: "dialog-buttons" }, close));
  if (!dialog.open) dialog.showModal();
  tables.focus();

  const options = await tabCall(doc.tab, "extract_options");
  if (options.error) return alertNote(options.error);
  if (options.tables) {
    tablesLine.textContent = `${plural(options.tables, "table")} with ${plural(options.table_rows, "row")} found on this document's pages - read on this PC, nothing sent.`;
  }
  if (options.ai_note) {
    note.textContent = options.ai_note;
    note.hidden = false;
  }
  const est = options.estimates || {};
  for (const t of [...(options.templates || []), options.all].filter(Boolean)) {
    const b = choiceButton(`extract-choose-${t.id}`, t.label, t.about, est[t.id], !options.ai);
    b.addEventListener("click", () => startJob(doc, t.id, null));
    choices.insertBefore(b, tables);
  }
  const own = choiceButton("extract-choose-own", "Your own fields",
    "Type the names of what to pull out, such as a policy number or a date.", null, !options.ai);
  own.addEventListener("click", () => ownFields(doc, options));
  choices.insertBefore(own, tables);
  if (options.ai) {
    if (!options.consent) {
      foot.append(el("p", { class: "extract-note", id: "extract-consent",
        text: `Starting sends this document's pages to ${options.provider}${options.local ? ", which runs on this PC" : ""}, and counts as agreeing to that.` }));
    }
    if (options.relay && options.month != null && typeof options.month !== "object") {
      foot.append(el("p", { class: "extract-note", id: "extract-month", text: `This month: ${options.month}` }));
    }
  }
}

const plural = (n, word) => `${n} ${word}${n === 1 ? "" : "s"}`;

// What a choice would send: its pages and requests, pictures, pages read here and the cost.
function estimateText(e) {
  if (!e) return "";
  const bits = [`${plural(e.pages, "page")} in ${plural(e.parts, "request")}`];
  if (e.pictures) bits.push(`${plural(e.pictures, "page picture")} sent`);
  if (e.read_here) bits.push(`${plural(e.read_here, "page")} read on this PC first`);
  if (typeof e.gbp === "number") bits.push(`about \u00a3${e.gbp.toFixed(2)}`);
  return bits.join(" \u00b7 ");
}

function choiceButton(id, label, about, estimate, disabled) {
  const b = el("button", { type: "button", class: "extract-choice", id },
    el("strong", { text: label }), el("span", { text: about || "" }));
  const line = estimateText(estimate);
  if (line) b.append(el("span", { class: "extract-estimate", text: line }));
  b.disabled = disabled;
  return b;
}

function alertNote(text) {
  const dialog = $("extract-dialog");
  let note = dialog.querySelector(".extract-alert");
  if (!note) {
    note = el("p", { class: "extract-note extract-alert", role: "alert" });
    const buttons = dialog.querySelector(".dialog-buttons");
    if (buttons) buttons.before(note);
    else dialog.append(note);
  }
  note.textContent = text;
}

// The person's own fields: names one a line, or the columns of a row that repeats.
function ownFields(doc, options) {
  const { dialog, title, close } = dialogShell("Your own fields");
  const labels = el("textarea", { id: "extract-own-labels", rows: "5", "aria-describedby": "extract-own-help" });
  const list = el("input", { type: "checkbox", id: "extract-own-list" });
  const one = el("input", { type: "text", id: "extract-own-one", placeholder: "row" });
  const oneLine = el("label", { class: "extract-own-one" }, "What one row is called: ", one);
  const estimate = el("p", { class: "extract-note", id: "extract-own-estimate" });
  const show = () => {
    oneLine.hidden = !list.checked;
    estimate.textContent = estimateText(options.estimates?.[list.checked ? "own_list" : "own"]);
  };
  list.addEventListener("change", show);
  show();
  const back = el("button", { type: "button", text: "Back", onclick: () => openExtract(doc) });
  const start = el("button", { type: "button", class: "primary", id: "extract-own-start", text: "Pull out" });
  start.addEventListener("click", () => {
    const names = labels.value.split("\n").map((l) => l.trim()).filter(Boolean);
    startJob(doc, "own", { labels: names, list: list.checked, one: one.value.trim() });
  });
  dialog.replaceChildren(title,
    el("label", { for: "extract-own-labels", text: "What to pull out, one on each line" }),
    el("p", { class: "extract-note", id: "extract-own-help", text: "For example: Policy number, Renewal date, Premium." }),
    labels,
    el("label", { class: "extract-own-list" }, list, " They repeat, like the lines of a list: one row each"),
    oneLine, estimate,
    el("div", { class: "dialog-buttons" }, back, start, close));
  labels.focus();
}

// ---- the job ----

let starting = false;

async function startJob(doc, tid, own) {
  // A double click would start (and pay for) a second job before the first one's screen shows.
  if (starting) return;
  starting = true;
  let started;
  try {
    started = await tabCall(doc.tab, "extract_start", [tid, own]);
  } finally {
    starting = false;
  }
  if (started.error) return alertNote(started.error);
  const { dialog, title } = dialogShell("Pulling out data");
  const line = el("p", { class: "extract-progress", id: "extract-progress", "aria-live": "polite", text: "Starting\u2026" });
  const bar = el("progress", { id: "extract-bar", max: String(Math.max(1, started.parts)), value: "0", "aria-label": "Parts read" });
  const stop = el("button", { type: "button", id: "extract-stop", text: "Stop" });
  let ended = false;
  stop.addEventListener("click", () => tabCall(doc.tab, "extract_cancel", [started.job]));
  // Closing the dialog stops the job: nothing more is sent for a screen no one looks at.
  dialog.addEventListener("close", () => { if (!ended) tabCall(doc.tab, "extract_cancel", [started.job]); }, { once: true });
  dialog.replaceChildren(title,
    el("p", { class: "extract-note", text: `Reading with ${started.provider}${started.model ? ` (${started.model})` : ""}.` }),
    line, bar, el("div", { class: "dialog-buttons" }, stop));
  stop.focus();
  for (;;) {
    await new Promise((r) => setTimeout(r, 400));
    if (!dialog.open) return;
    const s = await tabCall(doc.tab, "extract_status", [started.job]);
    if (s.error) { ended = true; return showStop(doc, s.error); }
    if (s.progress) line.textContent = s.progress;
    bar.max = Math.max(1, s.parts || 1);
    bar.value = Math.max(0, (s.part || 1) - 1);
    if (!s.done) continue;
    ended = true;
    if (!s.results) return showStop(doc, s.problem || "Nothing was pulled out.");
    const rows = s.results.reduce((n, r) => n + (r.rows?.length || 0), 0);
    return showResults(doc, s.results, `Pulled out with ${started.provider}: ${plural(rows, "row")}. Check them against the document.`);
  }
}

function showStop(doc, text) {
  const { dialog, title, close } = dialogShell("Pull out data");
  const again = el("button", { type: "button", id: "extract-again", text: "Choose again", onclick: () => openExtract(doc) });
  dialog.replaceChildren(title, el("p", { class: "extract-note", id: "extract-problem", role: "alert", text }),
    el("div", { class: "dialog-buttons" }, again, close));
  again.focus();
}

async function pullTables(doc) {
  const answer = await tabCall(doc.tab, "extract_tables");
  if (answer.error) return alertNote(answer.error);
  showResults(doc, answer.results, answer.status);
}

// ---- the table screen ----

export function showResults(doc, results, line) {
  screen.doc = doc;
  screen.results = results;
  const { dialog, title, close } = dialogShell("Pulled out");
  dialog.classList.add("extract-screen");
  const body = el("div", { class: "extract-results", id: "extract-results" });
  results.forEach((res, k) => body.append(resultView(res, k)));
  const head = el("p", { class: "extract-status", id: "extract-status", text: line || "" });
  const path = el("input", { type: "text", id: "extract-path", class: "extract-path", "aria-label": "Save to this file", placeholder: "File to save to" });
  path.hidden = true;
  // Enter in the path saves in the kind of file whose button asked for it.
  path.addEventListener("keydown", (event) => {
    if (event.key !== "Enter") return;
    event.preventDefault();
    save(path.dataset.format || "csv");
  });
  const saves = [["csv", "Save as CSV"], ["xlsx", "Save as Excel"], ["json", "Save for another program (JSON)"]].map(([fmt, label]) =>
    el("button", { type: "button", id: `extract-save-${fmt}`, text: label, onclick: () => save(fmt) }));
  dialog.replaceChildren(title, head, body, el("div", { class: "dialog-buttons" }, path, ...saves, close));
  dialog.addEventListener("close", () => dialog.classList.remove("extract-screen"), { once: true });
  if (!dialog.open) dialog.showModal();
  close.focus();
  if (line) status(line);
}

// What the screen shows, as the files are written from it.
function sheetOf(res) {
  const t = res.template || {};
  const columns = (t.rows?.columns || []).map((c) => ({ key: c.key, label: c.label || "", type: c.type || "text" }));
  return {
    kind: t.id || "",
    name: t.rows?.label || t.label || "",
    note: t.note || "",
    columns,
    rows: (res.rows || []).map((r) => ({ cells: columns.map((c) => r.cells?.[c.key] ?? ""), page: r.page || "" })),
    fields: (t.fields || []).map((f) => ({
      key: f.key, label: f.label || "", value: res.fields?.[f.key]?.value || "", type: f.type || "text",
      section: f.section || "", unit: f.unit || "", page: res.fields?.[f.key]?.page || "",
    })),
    footnotes: t.footnotes || [],
    checks: res.checks || [],
    missed: res.missed || [],
    doubts: res.doubts || [],
    document_type: res.document_type || "",
  };
}

async function save(fmt) {
  const path = $("extract-path");
  const given = path.hidden ? null : path.value.trim() || null;
  const answer = await tabCall(screen.doc.tab, "extract_save", [fmt, screen.results.map(sheetOf), given]);
  if (answer.error === "Saving needs the app window." && path.hidden) {
    path.dataset.format = fmt;
    path.hidden = false;
    path.focus();
    return;
  }
  if (answer.error) return showError(answer.error);
  if (answer.cancelled) return;
  $("extract-status").textContent = answer.status;
  status(answer.status);
}

function pageButton(page) {
  if (!page) return el("span", { class: "extract-nopage", text: "" });
  return el("button", {
    type: "button",
    class: "extract-page quiet",
    title: `Go to page ${page}`,
    text: String(page),
    onclick: () => {
      $("extract-dialog").close();
      pageViewer()?.goTo(page - 1);
    },
  });
}

// A figure is read whole: "-€1,782.65" never breaks after its sign.
const FIGURE = /^\S{1,24}$/u;
const DIGIT = /\d/u;

function editable(text, onChange) {
  const figure = FIGURE.test(text) && DIGIT.test(text);
  const cell = el("td", {
    class: figure ? "extract-cell extract-figure" : "extract-cell",
    contenteditable: "plaintext-only",
    spellcheck: "false",
    text,
  });
  cell.addEventListener("input", () => onChange(cell.textContent));
  return cell;
}

function resultView(res, k) {
  const t = res.template || {};
  const section = el("section", { class: "extract-result", "data-result": String(k) });
  const name = t.rows?.label || t.label || "Results";
  section.append(el("h3", { text: name }));
  if (t.note) section.append(el("p", { class: "extract-note", text: t.note }));
  const fields = t.fields || [];
  if (fields.length) {
    const table = el("table", { class: "extract-fields" });
    for (const f of fields) {
      const entry = res.fields?.[f.key] || { value: "", page: 0 };
      const row = el("tr", { "data-field": f.key });
      row.append(el("th", { scope: "row", text: f.label || f.key }));
      row.append(editable(entry.value || "", (v) => { entry.value = v; res.fields[f.key] = entry; checkAgain(k); }));
      row.append(el("td", { class: "extract-pagecell" }, pageButton(entry.page)));
      table.append(row);
    }
    section.append(table);
  }
  const columns = t.rows?.columns || [];
  if (columns.length) {
    const table = el("table", { class: "extract-rows" });
    const head = el("tr");
    for (const c of columns) head.append(el("th", { scope: "col", text: c.label || "" }));
    head.append(el("th", { scope: "col", text: "Page" }));
    table.append(el("thead", {}, head));
    const tbody = el("tbody");
    (res.rows || []).forEach((r, i) => {
      const row = el("tr", { "data-row": String(i) });
      for (const c of columns)
        row.append(editable(r.cells?.[c.key] ?? "", (v) => { r.cells[c.key] = v; checkAgain(k); }));
      row.append(el("td", { class: "extract-pagecell" }, pageButton(r.page)));
      tbody.append(row);
    });
    table.append(tbody);
    section.append(el("div", { class: "extract-scroll" }, table));
  }
  section.append(el("ul", { class: "extract-checks", "aria-live": "polite" }));
  drawChecks(section, res);
  return section;
}

function drawChecks(section, res) {
  const list = section.querySelector(".extract-checks");
  list.replaceChildren();
  for (const c of [...(res.missed || []), ...(res.checks || [])])
    list.append(el("li", { class: `extract-check ${c.level || "warn"}`, text: c.text }));
  for (const d of res.doubts || []) list.append(el("li", { class: "extract-check doubt", text: d }));
  for (const tr of section.querySelectorAll("tr.flag")) tr.classList.remove("flag", "bad", "warn");
  for (const c of res.checks || []) {
    for (const i of c.rows || []) section.querySelector(`tr[data-row="${i}"]`)?.classList.add("flag", c.level);
    for (const f of c.fields || []) section.querySelector(`tr[data-field="${CSS.escape(f)}"]`)?.classList.add("flag", c.level);
  }
}

let pending = null;
function checkAgain(k) {
  clearTimeout(pending);
  pending = setTimeout(async () => {
    const res = screen.results[k];
    if (!res || !res.template || res.template.id === "table") return;
    const tables = screen.results.filter((r) => r.template?.id === "found").map((r) => ({ template: r.template, rows: r.rows }));
    const answer = await tabCall(screen.doc.tab, "extract_check", [res.template, res.fields || {}, res.rows || [], tables]);
    if (answer.error) return showError(answer.error);
    res.checks = answer.checks;
    const section = document.querySelector(`.extract-result[data-result="${k}"]`);
    if (section) drawChecks(section, res);
  }, 300);
}
