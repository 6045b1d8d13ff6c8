// SPDX-License-Identifier: AGPL-3.0-or-later
// The update banner (the new version's notes, "Not now", then "Restart now" once a self-installed
// update is ready, else the link to get it), the word after an update, and the home screen's
// "Install updates by themselves".

import { call } from "./api.js";
import { button, make } from "./make.js";
import { showError, toast } from "./notify.js";

const $ = (id) => document.getElementById(id);
let watching = null;

export async function checkForUpdates(force = false) {
  const info = await call("update_check", force);
  if (!info || info.error) return;
  if (info.updated) toast(`Updated to version ${info.updated}.` + (info.updated_notes ? ` ${info.updated_notes}` : ""), 10000);
  if (info.update_failed) toast(`Version ${info.update_failed} couldn't be installed. You're still on the one you had.`, 10000);
  if (info.newer) showOffer(info);
  else hideOffer();
}

function hideOffer() {
  clearInterval(watching);
  watching = null;
  $("update-offer").hidden = true;
}

function showOffer(info) {
  const box = $("update-offer");
  const name = document.body.dataset.product || "";
  const state = make("span", { class: "update-state", id: "update-state", "aria-live": "polite" });
  const actions = make("span", { class: "update-actions" });
  const later = button("Not now", async () => {
    hideOffer();
    await call("update_snooze", info.version);
  }, "quiet");
  box.replaceChildren(
    make("span", { class: "update-text" },
      make("strong", { text: `${name} ${info.version} is out.` }),
      info.notes ? " " + info.notes : "",
      " ", state),
    actions, later);
  box.hidden = false;
  if (info.auto) {
    show(info.update, state, actions, info);
    clearInterval(watching);
    watching = setInterval(async () => {
      const now = await call("update_status");
      if (!now || now.error) return;
      show(now, state, actions, info);
    }, 1000);
  } else {
    offerLink(actions, info.url);
  }
}

function offerLink(actions, url) {
  if (!url) return;
  actions.replaceChildren(make("a", { class: "button", href: url, target: "_blank", rel: "noopener noreferrer", text: "Get it" }));
}

function show(update, state, actions, info) {
  const s = update?.state;
  if (s === "downloading") {
    const part = update.total ? Math.floor((100 * update.done) / update.total) : 0;
    state.textContent = `Downloading it (${part}%)…`;
  } else if (s === "checking") {
    state.textContent = "Checking it…";
  } else if (s === "ready") {
    state.textContent = "It's ready to install.";
    if (!$("update-restart"))
      actions.replaceChildren(make("button", { type: "button", id: "update-restart", text: "Restart now", onclick: restart }));
    stopWatching();
  } else if (s === "failed") {
    state.textContent = `It couldn't be fetched: ${update.error || "unknown reason"}.`;
    offerLink(actions, info.url);
    stopWatching();
  }
}

function stopWatching() {
  clearInterval(watching);
  watching = null;
}

async function restart() {
  const answer = await call("update_restart");
  if (answer?.error) showError(answer.error);
}

async function showSetting() {
  const section = $("update-home");
  const info = await call("update_settings_get");
  if (!info || info.error || !info.enabled) {
    section.hidden = true;
    return;
  }
  // A copy that can't replace itself (a dev run, a system package, a portable copy) has nothing
  // to switch: the banner's link is all it offers, so the section says nothing.
  if (!info.possible) {
    section.hidden = true;
    return;
  }
  const box = make("input", { type: "checkbox", id: "update-auto" });
  box.checked = !!info.auto;
  box.addEventListener("change", async () => {
    const after = await call("update_settings_set", box.checked);
    if (after?.error) showError(after.error);
    else box.checked = !!after.auto;
  });
  section.replaceChildren(
    make("h2", { id: "update-heading", text: "Updates" }),
    make("label", { class: "update-auto" }, box, " Install updates by themselves"),
  );
  section.hidden = false;
}

export function initUpdates() {
  return Promise.all([showSetting(), checkForUpdates()]);
}
