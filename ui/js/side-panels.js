// SPDX-License-Identifier: AGPL-3.0-or-later
// The area beside the pages holds one panel at a time: opening one closes whichever was open,
// so the pages keep their width and zoom and the toolbars stay on screen. Escape closes the
// open panel once nothing nearer (a tool, a chosen item, the find bar) took the key.

const panels = [];

function shown(entry) {
  return entry.open ? entry.open() : !entry.el.hidden;
}

// `close` hides the panel as its own Close button would; `open` answers whether it is open (for
// panels that are not hidden by the attribute, such as a dialog shown beside the pages).
export function sidePanel(el, close, open = null) {
  const entry = { el, close, open };
  panels.push(entry);
  el.addEventListener("keydown", (event) => {
    if (event.key !== "Escape" || event.defaultPrevented || !shown(entry)) return;
    // A list or a menu open inside the panel closes first.
    if (event.target instanceof HTMLSelectElement) return;
    event.preventDefault();
    event.stopPropagation();
    closeAndReturn(entry);
  });
}

// Called by a panel as it opens: every other panel beside the pages closes.
export function sideOpening(el) {
  for (const entry of panels) if (entry.el !== el && shown(entry)) entry.close();
}

export function openSidePanel() {
  return panels.find(shown)?.el || null;
}

function closeAndReturn(entry) {
  entry.close();
  document.getElementById("pages")?.focus({ preventScroll: true });
}

export function initSidePanels() {
  document.addEventListener("keydown", (event) => {
    if (event.key !== "Escape" || event.defaultPrevented) return;
    if (document.querySelector("dialog[open]:modal")) return;
    const entry = panels.find(shown);
    if (!entry || entry.el.contains(event.target)) return;
    const t = event.target;
    // Escape in a box being typed in elsewhere belongs to that box.
    if (t instanceof HTMLElement && (t.isContentEditable || ["INPUT", "TEXTAREA", "SELECT"].includes(t.tagName))) return;
    closeAndReturn(entry);
  });
}
