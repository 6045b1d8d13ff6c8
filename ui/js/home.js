// SPDX-License-Identifier: AGPL-3.0-or-later
// The home screen: opening files, the recent list and the drop zone.

import { call, isDev } from "./api.js";
import { icon } from "./icons.js";
import { showError, status } from "./notify.js";
import { openPaths } from "./documents.js";
import { showCarryOn } from "./reading.js";

const $ = (id) => document.getElementById(id);

export function initHome() {
  $("open-button").addEventListener("click", pickAndOpen);
  $("path-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const path = $("path-input").value.trim();
    if (!path) {
      showError("Type the full path of the file first, for example /home/you/Documents/letter.pdf.");
      return;
    }
    openPaths([path]).then(() => $("path-input").select());
  });

  const zone = $("drop-zone");
  // The program itself reads the paths of files dropped on the window; the page only shows
  // where to drop and keeps the browser from opening the file in its place.
  let depth = 0;
  document.addEventListener("dragenter", (event) => {
    if (!hasFiles(event)) return;
    depth++;
    zone.classList.add("over");
  });
  document.addEventListener("dragleave", () => {
    depth = Math.max(0, depth - 1);
    if (!depth) zone.classList.remove("over");
  });
  document.addEventListener("dragover", (event) => {
    if (hasFiles(event)) event.preventDefault();
  });
  document.addEventListener("drop", (event) => {
    depth = 0;
    zone.classList.remove("over");
    if (!hasFiles(event)) return;
    event.preventDefault();
    if (isDev()) showError("Dropping files only works in the app window. Type the file's full path in the box instead.");
  });
}

function hasFiles(event) {
  return Boolean(event.dataTransfer && [...event.dataTransfer.types].includes("Files"));
}

async function pickAndOpen() {
  const answer = await call("pick_files", "doc", true);
  if (answer.error) {
    showError(answer.error);
    return;
  }
  if (answer.paths && answer.paths.length) await openPaths(answer.paths);
}

// The home screen of the developer view: a path field in place of the Open button.
export function showDevHome() {
  $("path-form").hidden = !isDev();
  $("open-button").hidden = isDev();
  document.querySelector(".drop-hint").textContent = isDev()
    ? "This is the developer view: file pickers and dropping files only work in the app window."
    : "or drop files here";
}

export async function refreshRecent(records) {
  let list = records;
  if (!list) {
    const answer = await call("recent");
    if (answer.error) return;
    list = answer.recent;
    showCarryOn(answer.carry_on);
  }
  showRecent(list || []);
}

function showRecent(list) {
  const ul = $("recent-list");
  ul.replaceChildren();
  $("recent-empty").hidden = list.length > 0;
  for (const entry of list) {
    const li = document.createElement("li");
    li.className = "recent-item";
    const open = document.createElement("button");
    open.type = "button";
    open.className = "recent-open";
    open.title = entry.path;
    open.innerHTML = `<span class="icon">${icon("file")}</span>`;
    const text = document.createElement("span");
    text.className = "recent-text";
    const name = document.createElement("span");
    name.className = "recent-name";
    name.textContent = entry.name;
    const folder = document.createElement("span");
    folder.className = "recent-folder";
    folder.textContent = entry.folder;
    text.append(name, folder);
    open.append(text);
    if (entry.modified) {
      const date = document.createElement("span");
      date.className = "recent-date";
      date.textContent = entry.modified;
      open.append(date);
    }
    open.addEventListener("click", () => openPaths([entry.path]));

    const forget = document.createElement("button");
    forget.type = "button";
    forget.className = "recent-forget";
    forget.title = `Take ${entry.name} off this list`;
    forget.setAttribute("aria-label", `Take ${entry.name} off the recent list`);
    forget.innerHTML = icon("close");
    forget.addEventListener("click", async () => {
      const answer = await call("forget_recent", entry.path);
      if (answer.error) return showError(answer.error);
      status(`${entry.name} was taken off the list. The file itself is still there.`);
      const rest = answer.recent;
      if (Array.isArray(rest) && rest.every((r) => r && typeof r === "object")) showRecent(rest);
      else refreshRecent();
    });
    li.append(open, forget);
    ul.append(li);
  }
}
