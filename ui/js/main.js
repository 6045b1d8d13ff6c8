// SPDX-License-Identifier: AGPL-3.0-or-later
// Start-up, the hooks the program calls, and the keyboard shortcuts.

import { call, setDevView } from "./api.js";
import { initAppearance, setAppearance } from "./appearance.js";
import { act, adoptOpenTabs, closeTab, currentDoc, handOver, initDocuments, openPaths, switchBy, Tabs, zoomAt } from "./documents.js";
import { initHome, refreshRecent, showDevHome } from "./home.js";
import { initWebLink } from "./weblink.js";
import { initScan } from "./scan.js";
import { fillIcons } from "./icons.js";
import { initNotify, progress, showError, toast } from "./notify.js";
import { initReading, showCarryOn } from "./reading.js";
import { initAiSettings } from "./ai-settings.js";
import { initAsk } from "./ask.js";
import { initTranslate } from "./translate.js";
import { initExtract } from "./extract.js";
import { initTools, showDevTools } from "./tools.js";
import { initPictures } from "./pictures.js";
import { initSignaturePanel } from "./signature-panel.js";
import { initMyDetails } from "./mydetails.js";
import { initPii } from "./pii.js";
import { initFill } from "./fill.js";
import { initShare, printDocument } from "./share.js";
import { initSigning } from "./signing.js";
import { initSidePanels } from "./side-panels.js";
import { initTasks, lightCards, setOpenable } from "./tasks.js";
import { initUpdates } from "./updates.js";
import { initScanWords } from "./scanwords.js";

let markReady;
const ready = new Promise((resolve) => (markReady = resolve));

// The hooks exist from the first moment; files handed over early wait for start-up.
// They answer nothing: the program evaluates them and has no use for a promise.
window.progress = (text) => void progress(text);
window.onFilesDropped = (paths) => {
  const list = Array.isArray(paths) ? paths : [];
  const other = new Set(lightCards(list));
  void openPaths(list.filter((p) => !other.has(p)));
};
window.onFilesOpened = (paths) => void openPaths(paths);
window.toast = (sentence) => void toast(sentence);
window.Tabs = Tabs;
// The window asks for the field being typed in before it asks about unsaved changes.
window.handOver = () => handOver();

// The window itself never scrolls: the home screen and the pages scroll inside it. Whatever
// asks the browser to bring something into view must not push the tab bar out of sight.
document.addEventListener("scroll", () => {
  if (window.scrollX || window.scrollY) window.scrollTo(0, 0);
});

fillIcons();
initNotify();
initAppearance();
initHome();
initWebLink();
initScan();
initReading();
initAiSettings();
initAsk();
initTranslate();
initExtract();
initDocuments({ ready, homeShown: () => refreshRecent() });
initTools();
initPictures();
initSignaturePanel();
initShare();
initMyDetails();
initPii();
initFill();
initSigning();
initScanWords();
// After every module's own Escape: the panel beside the pages closes last.
initSidePanels();
setUpKeys();
start();

async function start() {
  const info = await call("startup");
  if (info.error) {
    showError(info.error);
    markReady();
    return;
  }
  const name = info.name || "";
  document.body.dataset.product = name;
  document.title = name;
  document.getElementById("brand-name").textContent = name;
  // The visible name starts the spoken one.
  document.getElementById("tab-home").setAttribute("aria-label", name ? `${name} home` : "Home");
  document.getElementById("home-title").textContent = name ? `Welcome to ${name}` : "Welcome";
  document.getElementById("version").textContent = info.version ? `${name} ${info.version}` : "";
  setAppearance(info.theme, info.look);
  setDevView(info.dev);
  showDevHome();
  showDevTools();
  setOpenable(info.openable);
  initTasks({ editPdf: () => (info.dev ? document.getElementById("path-input").focus() : document.getElementById("open-button").click()) });
  refreshRecent(info.recent || []);
  showCarryOn(info.carry_on);
  await adoptOpenTabs();
  document.documentElement.dataset.ready = "1";
  markReady();
  void initUpdates();
  if (Array.isArray(info.start_files) && info.start_files.length) openPaths(info.start_files);
}

// Keys go to what is being typed in; a ticked box, a chosen item or the page number has no
// undo of its own, so Ctrl+Z straight after one takes back the document's last change.
function typing(target) {
  if (!(target instanceof HTMLElement) || target.id === "page-input") return false;
  if (target.tagName === "INPUT") return !["checkbox", "radio"].includes(target.type);
  return target.isContentEditable || target.tagName === "TEXTAREA";
}

function setUpKeys() {
  document.addEventListener("keydown", (event) => {
    if (document.querySelector("dialog[open]")) return;
    const mod = event.ctrlKey || event.metaKey;
    const doc = currentDoc();
    const key = event.key.toLowerCase();
    if (mod && !event.altKey) {
      if (key === "s" && doc) {
        event.preventDefault();
        act(event.shiftKey ? "save-as" : "save", doc.cur);
        return;
      }
      if (key === "p" && doc) {
        event.preventDefault();
        printDocument();
        return;
      }
      if (key === "w") {
        if (doc) {
          event.preventDefault();
          closeTab(doc.tab);
        }
        return;
      }
      if (key === "pagedown" || key === "pageup") {
        event.preventDefault();
        switchBy(key === "pagedown" ? 1 : -1);
        return;
      }
      if (key === "tab") {
        event.preventDefault();
        switchBy(event.shiftKey ? -1 : 1);
        return;
      }
      if (!doc || typing(event.target)) return;
      if (key === "z") {
        event.preventDefault();
        act(event.shiftKey ? "redo" : "undo", doc.cur);
      } else if (key === "y") {
        event.preventDefault();
        act("redo", doc.cur);
      } else if (key === "=" || key === "+") {
        event.preventDefault();
        act("zoom-in", doc.cur);
      } else if (key === "-") {
        event.preventDefault();
        act("zoom-out", doc.cur);
      } else if (key === "0") {
        event.preventDefault();
        act("fit-width", doc.cur);
      }
    }
  });
  window.addEventListener("wheel", (event) => {
    const doc = currentDoc();
    if (!doc || !(event.ctrlKey || event.metaKey)) return;
    event.preventDefault();
    zoomAt(event.deltaY < 0 ? 1 : -1, { x: event.clientX, y: event.clientY });
  }, { passive: false });
}
