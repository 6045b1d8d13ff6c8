// SPDX-License-Identifier: AGPL-3.0-or-later
// One element with its properties and children: "class", "text", "on<event>" handlers, and
// attributes (true gives an empty one; false, null and undefined give none).

export function make(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === "class") node.className = v;
    else if (k === "text") node.textContent = v;
    else if (k.startsWith("on")) node.addEventListener(k.slice(2), v);
    else if (v !== null && v !== undefined && v !== false) node.setAttribute(k, v === true ? "" : v);
  }
  node.append(...children.filter((c) => c !== null && c !== undefined));
  return node;
}

// A plain button (never a form's submit) that runs `onClick`.
export function button(text, onClick, cls = "") {
  return make("button", { type: "button", ...(cls && { class: cls }), text, onclick: onClick });
}
