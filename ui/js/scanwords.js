// SPDX-License-Identifier: AGPL-3.0-or-later
// Scanned pages: the offer to make their words selectable (all of them, or the page in view),
// the reading's progress with a Stop, and the sentence afterwards. The reading is a job of the
// document's own tab, polled here; its result is taken as an edit, so one undo removes it.

import { tabCall } from "./api.js";
import { currentDoc, tookEdit } from "./documents.js";
import { showError } from "./notify.js";

const $ = (id) => document.getElementById(id);
const POLL_MS = 400;

// Per tab: the scanned pages and engine last asked, the job as last seen, the sentence after it.
const states = new Map();

function stateOf(tab) {
  if (!states.has(tab)) states.set(tab, { pages: [], asked: 0, running: false, polling: false, done: 0, total: 0, said: "", keepSaid: false, dismissed: false, stopping: false });
  return states.get(tab);
}

export function initScanWords() {
  // Finding the scans reads every page of the document in turn: a newly opened document's page
  // in view is drawn first.
  document.addEventListener("doc-opened", () => {
    const doc = currentDoc();
    if (!doc) return;
    let asked = false;
    const drawn = (e) => e.detail.doc === doc && go();
    const go = () => {
      if (asked) return;
      asked = true;
      $("pages").removeEventListener("page-drawn", drawn);
      ask(doc);
    };
    $("pages").addEventListener("page-drawn", drawn);
    setTimeout(go, 3000);
  });
  $("pages").addEventListener("pages-changed", (e) => ask(e.detail.doc));
  // The document on screen changes with the tabs; the page in view as the pages scroll.
  new MutationObserver(() => show()).observe($("viewer"), { attributes: true, attributeFilter: ["hidden", "aria-labelledby"] });
  let queued = false;
  $("pages").addEventListener("scroll", () => {
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => {
      queued = false;
      show();
    });
  });
  $("scan-words-all").addEventListener("click", () => start(false));
  $("scan-words-page").addEventListener("click", () => start(true));
  $("scan-words-stop").addEventListener("click", stop);
  $("scan-words-close").addEventListener("click", () => {
    const doc = currentDoc();
    if (!doc) return;
    const s = stateOf(doc.tab);
    if (s.said) s.said = "";
    else s.dismissed = true;
    show();
  });
}

async function ask(doc) {
  if (!doc) return;
  const s = stateOf(doc.tab);
  const asked = ++s.asked;
  if (s.keepSaid) s.keepSaid = false;
  else if (!s.running) s.said = "";
  const answer = await tabCall(doc.tab, "scan_pages", []);
  if (asked !== s.asked) return;
  s.pages = Array.isArray(answer.pages) ? answer.pages : [];
  // A job may run already for this tab (the page was loaded again meanwhile).
  if (!s.polling) {
    const st = await tabCall(doc.tab, "scan_words_status", []);
    if (st.running) {
      s.running = true;
      s.done = st.done || 0;
      s.total = st.total || 0;
      poll(doc);
    }
  }
  show();
}

async function start(thisPage) {
  const doc = currentDoc();
  if (!doc) return;
  const s = stateOf(doc.tab);
  const answer = await tabCall(doc.tab, "scan_words_start", [thisPage ? [doc.cur] : null]);
  if (answer.error) {
    showError(answer.error);
    return;
  }
  s.running = true;
  s.stopping = false;
  s.said = "";
  s.done = 0;
  if (answer.total) s.total = answer.total;
  show();
  poll(doc);
}

async function stop() {
  const doc = currentDoc();
  if (!doc) return;
  stateOf(doc.tab).stopping = true;
  show();
  await tabCall(doc.tab, "scan_words_stop", []);
}

async function poll(doc) {
  const s = stateOf(doc.tab);
  if (s.polling) return;
  s.polling = true;
  try {
    for (;;) {
      await new Promise((resolve) => setTimeout(resolve, POLL_MS));
      const st = await tabCall(doc.tab, "scan_words_status", []);
      if (st.error) {
        s.running = false;
        break;
      }
      s.done = st.done || 0;
      if (st.total) s.total = st.total;
      if (st.result) {
        s.running = false;
        if (st.result.error) {
          s.said = st.result.error;
        } else {
          s.said = st.result.status || "";
          s.keepSaid = true;
          await tookEdit(doc, st.result);
        }
        break;
      }
      if (!st.running) {
        s.running = false;
        break;
      }
      show();
    }
  } finally {
    s.polling = false;
    show();
  }
}

function show() {
  const bar = $("scan-words");
  const doc = $("viewer").hidden ? null : currentDoc();
  const s = doc ? stateOf(doc.tab) : null;
  const running = Boolean(s && s.running);
  const offer = Boolean(s && !running && !s.said && !s.dismissed && s.pages.length);
  bar.hidden = !(running || offer || (s && s.said));
  if (bar.hidden) return;
  const text = $("scan-words-text");
  const meter = $("scan-words-progress");
  meter.hidden = !running;
  $("scan-words-stop").hidden = !running;
  $("scan-words-stop").disabled = Boolean(s.stopping);
  $("scan-words-all").hidden = !offer;
  $("scan-words-page").hidden = !(offer && s.pages.length > 1 && s.pages.includes(doc.cur));
  $("scan-words-close").hidden = running;
  if (running) {
    meter.max = Math.max(1, s.total);
    meter.value = s.done;
    text.textContent = s.stopping
      ? "Stopping after the pages being read…"
      : `Reading the words in the scan… ${s.done} of ${s.total} ${s.total === 1 ? "page" : "pages"} done.`;
  } else if (offer) {
    const n = s.pages.length;
    text.textContent = n === 1
      ? (doc.info.pages.length === 1 ? "This page is a scan" : "One page is a scan") + ": its words can't be selected, copied or found yet."
      : `${n} pages are scans: their words can't be selected, copied or found yet.`;
    $("scan-words-all").textContent = n === 1 ? "Make its words selectable" : "Make their words selectable";
  } else {
    text.textContent = s.said;
  }
}
