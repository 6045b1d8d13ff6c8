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

// A tab call whose record carries a picture (render_page, thumbnail), on the picture road: the
// answer is the picture's own bytes with the rest of the record in its "X-Answer" header, not
// base64 inside JSON. The record's `src` is an object URL: give it to `showPicture`, which lets
// it go once the picture is shown. A record without a picture (an error) comes as from tabCall.
export async function tabPicture(tab, name, args = []) {
  let response;
  try {
    response = await fetch("/api/tab_call", {
      method: "POST",
      headers: { "Content-Type": "application/json", Accept: "image/*, application/json" },
      body: JSON.stringify([tab, name, args]),
    });
  } catch {
    return { error: NOT_ANSWERING };
  }
  if (!response.ok) {
    return { error: response.status === 404 ? "That action isn't available." : NOT_ANSWERING };
  }
  try {
    if (!(response.headers.get("Content-Type") || "").startsWith("image/")) {
      const record = await response.json();
      return record && typeof record === "object" ? record : { error: NOT_ANSWERING };
    }
    const record = JSON.parse(response.headers.get("X-Answer") || "{}");
    record.src = URL.createObjectURL(await response.blob());
    return record;
  } catch {
    return { error: NOT_ANSWERING };
  }
}

const pending = new WeakMap();

function letGo(img) {
  const url = pending.get(img);
  if (url) URL.revokeObjectURL(url);
  pending.delete(img);
}

// Shows a picture in `img`; an object URL is let go once the picture has loaded (the picture
// stays), or when another picture or none replaces it first.
export function showPicture(img, src) {
  letGo(img);
  if (!src) {
    img.removeAttribute("src");
    return;
  }
  if (src.startsWith("blob:")) {
    pending.set(img, src);
    const done = () => {
      if (pending.get(img) === src) letGo(img);
    };
    img.addEventListener("load", done, { once: true });
    img.addEventListener("error", done, { once: true });
  }
  img.src = src;
}

// Lets go of a tabPicture record's picture that will not be shown.
export function forgetPicture(record) {
  if (typeof record?.src === "string" && record.src.startsWith("blob:")) URL.revokeObjectURL(record.src);
}
