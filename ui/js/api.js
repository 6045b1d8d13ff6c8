// SPDX-License-Identifier: AGPL-3.0-or-later
// The one road to the program: every operation is a POST of its arguments as a JSON array.
// Failures come back as records with `error`, so callers handle one shape only.

// The developer view: the page served over HTTP, with no file pickers or drops, so paths are
// typed instead. Set once at start, before anything is shown.
let devView = false;

export function setDevView(on) {
  devView = Boolean(on);
}

export function isDev() {
  return devView;
}

const NOT_ANSWERING = "The program isn't answering. Please try again, or restart it.";

export async function call(operation, ...args) {
  let response;
  try {
    response = await fetch(`/api/${encodeURIComponent(operation)}`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(args),
    });
  } catch {
    return { error: NOT_ANSWERING };
  }
  if (!response.ok) {
    return { error: response.status === 404 ? "That action isn't available." : NOT_ANSWERING };
  }
  try {
    const record = await response.json();
    return record && typeof record === "object" ? record : { error: NOT_ANSWERING };
  } catch {
    return { error: NOT_ANSWERING };
  }
}

// A call about one document; `tab` null means the document on screen, or none.
export function tabCall(tab, name, args = []) {
  return call("tab_call", tab, name, args);
}
