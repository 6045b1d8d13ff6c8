// SPDX-License-Identifier: AGPL-3.0-or-later
// The home screen's web link and tour: a PDF link is downloaded and opened, a webpage can be
// made into a PDF, and a link onto this computer's own network is opened only once the person
// said yes.

import { call } from "./api.js";
import { openPaths } from "./documents.js";
import { button, make } from "./make.js";
import { hideError, progress, showError, toast } from "./notify.js";

const $ = (id) => document.getElementById(id);

export function initWebLink() {
  $("link-form").addEventListener("submit", (event) => {
    event.preventDefault();
    openLink($("link-input").value, false);
  });
  $("tour-button").addEventListener("click", takeTour);
}

function busy(on, text = "") {
  $("link-open").disabled = on;
  $("link-input").disabled = on;
  progress(on ? text : "");
}

// Asks before opening an address of this computer or its own network; answers true for yes.
function askPrivate(host) {
  const box = $("link-result");
  return new Promise((resolve) => {
    const done = (yes) => {
      box.replaceChildren();
      resolve(yes);
    };
    box.replaceChildren(
      make("p", { class: "link-question", role: "alert", text: `${host} is on this computer or your own network (a router, a printer, another computer at home or at work). Open it anyway?` }),
      make("div", { class: "link-actions" },
        button("Open it", () => done(true), "primary link-yes"),
        button("Don't open", () => done(false), "link-no")),
    );
    box.querySelector(".link-no").focus();
  });
}

async function openLink(text, allowPrivate) {
  hideError();
  $("link-result").replaceChildren();
  busy(true, "Opening the link…");
  let answer;
  try {
    answer = await call("fetch_link", text, allowPrivate);
  } finally {
    busy(false);
  }
  if (answer.error) return showError(answer.error);
  if (answer.ask_private) {
    if (await askPrivate(answer.host)) return openLink(text, true);
    return;
  }
  if (answer.webpage) return offerPdf(answer, allowPrivate);
  // Said where it went: the status line goes on to the opened document.
  toast(answer.status, 10000);
  await openPaths([answer.path]);
}

function offerPdf(page, allowPrivate) {
  const make_pdf = button("Make a PDF", () => printPage(page, allowPrivate), "primary link-make");
  $("link-result").replaceChildren(
    make("p", { class: "link-page" }, "This link is a webpage: ", make("strong", { class: "link-title", text: page.title })),
    make("div", { class: "link-actions" }, make_pdf),
  );
}

async function printPage(page, allowPrivate) {
  hideError();
  const make_pdf = $("link-result").querySelector(".link-make");
  if (make_pdf) make_pdf.disabled = true;
  busy(true, "Making a PDF of the webpage…");
  let answer;
  try {
    answer = await call("webpage_to_pdf", page.url, page.title, allowPrivate);
  } finally {
    busy(false);
    if (make_pdf) make_pdf.disabled = false;
  }
  if (answer.error) return showError(answer.error);
  if (answer.ask_private) {
    if (await askPrivate(answer.host)) return printPage(page, true);
    return;
  }
  $("link-result").replaceChildren();
  toast(answer.status, 10000);
  await openPaths([answer.path]);
}

async function takeTour() {
  hideError();
  const answer = await call("sample_path");
  if (answer.error) return showError(answer.error);
  await openPaths([answer.path]);
}
