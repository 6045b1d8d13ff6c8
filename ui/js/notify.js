// SPDX-License-Identifier: AGPL-3.0-or-later
// The status line, the error banner, toasts and the progress line.

const $ = (id) => document.getElementById(id);

export function status(sentence) {
  $("status").textContent = sentence || "";
}

export function showError(sentence) {
  if (!sentence) return;
  $("banner-text").textContent = sentence;
  $("banner").hidden = false;
}

export function hideError() {
  $("banner").hidden = true;
  $("banner-text").textContent = "";
}

// A warning goes when its cause goes: hides the banner when it shows one of these sentences.
export function hideErrorOf(sentences) {
  if (!$("banner").hidden && sentences.includes($("banner-text").textContent)) hideError();
}

export function toast(sentence, ms = 6000) {
  if (!sentence) return;
  const el = document.createElement("div");
  el.className = "toast";
  el.textContent = String(sentence);
  $("toasts").append(el);
  setTimeout(() => el.remove(), ms);
}

export function progress(text) {
  $("progress").textContent = text || "";
}

// Shows what a record says for the person: its error in the banner, else its status sentence.
// Answers true when the record is a failure.
export function report(record) {
  if (!record) return true;
  if (record.error) {
    showError(record.error);
    return true;
  }
  if (typeof record.status === "string" && record.status) status(record.status);
  return false;
}

export function initNotify() {
  $("banner-close").addEventListener("click", hideError);
}
