// SPDX-License-Identifier: AGPL-3.0-or-later
// A file that is not a PDF opens through a PDF copy, which another program may take a while to
// make: its tab shows at once, with a line that says what is happening and for how long, and a
// Stop that gives up waiting.

import { call } from "./api.js";
import { make } from "./make.js";

// A copy made at once (a picture, a text file) shows no waiting screen at all.
const SHOW_AFTER = 300;

function seconds(ms) {
  const s = Math.floor(ms / 1000);
  return s === 1 ? "1 second" : `${s} seconds`;
}

// Answers { done() }, to call once the program has answered (whatever it answered).
export function showOpening(name) {
  const started = performance.now();
  let parts = null;
  let ticker = null;
  const show = () => {
    const main = document.getElementById("main");
    const home = document.getElementById("home");
    const viewer = document.getElementById("viewer");
    const homeTab = document.getElementById("tab-home");
    const before = { home: home.hidden, viewer: viewer.hidden, homeSelected: homeTab.getAttribute("aria-selected") };
    const elapsed = make("span", { class: "opening-time", id: "opening-time", text: "" });
    const stop = make("button", { type: "button", id: "opening-stop", text: "Stop", title: `Stop opening ${name}` });
    stop.addEventListener("click", async () => {
      stop.disabled = true;
      stop.textContent = "Stopping…";
      await call("open_stop");
    });
    const panel = make("section", { class: "opening", id: "opening", role: "tabpanel", "aria-labelledby": "tab-opening" },
      make("div", { class: "opening-card" },
        make("h2", { text: `Opening ${name}` }),
        make("p", { class: "opening-line", id: "opening-line", role: "status" },
          `A PDF copy of ${name} is being made so that it can be shown here. `, elapsed),
        make("progress", { "aria-label": `Making a PDF copy of ${name}` }),
        make("div", { class: "dialog-buttons" }, stop)));
    const tab = make("div", { class: "tab tab-opening selected", role: "presentation" },
      make("button", { type: "button", class: "tab-name quiet", id: "tab-opening", role: "tab", "aria-selected": "true",
        "aria-controls": "opening", title: name, text: name }),
      make("span", { class: "tab-spinner", "aria-hidden": "true" }));
    homeTab.setAttribute("aria-selected", "false");
    for (const other of document.querySelectorAll("#tabstrip .tab-doc.selected")) other.classList.remove("selected");
    document.getElementById("tabstrip").append(tab);
    home.hidden = true;
    viewer.hidden = true;
    main.append(panel);
    const update = () => (elapsed.textContent = `It has taken ${seconds(performance.now() - started)} so far.`);
    update();
    ticker = setInterval(update, 1000);
    parts = { panel, tab, before };
  };
  const timer = setTimeout(show, SHOW_AFTER);
  return {
    done() {
      clearTimeout(timer);
      clearInterval(ticker);
      if (!parts) return;
      // What was on screen comes back; a document that opened takes its place straight after.
      parts.panel.remove();
      parts.tab.remove();
      document.getElementById("home").hidden = parts.before.home;
      document.getElementById("viewer").hidden = parts.before.viewer;
      document.getElementById("tab-home").setAttribute("aria-selected", parts.before.homeSelected);
      for (const b of document.querySelectorAll('#tabstrip .tab-doc [aria-selected="true"]')) b.closest(".tab-doc").classList.add("selected");
    },
  };
}
