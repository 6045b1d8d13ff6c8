// SPDX-License-Identifier: AGPL-3.0-or-later
// The small questions of the page: a file's password, unsaved changes on closing, and typing
// that would be thrown away.
const $ = (id) => document.getElementById(id);

// Answers the typed password, or null when the person cancelled.
export function askPassword(name, wrong) {
  const dialog = $("password-dialog");
  const input = $("password-input");
  $("password-text").textContent = `“${name}” is protected. Type its password to open it.`;
  $("password-wrong").hidden = !wrong;
  input.value = "";
  return new Promise((resolve) => {
    const form = $("password-form");
    const done = (value) => {
      form.removeEventListener("submit", onSubmit);
      $("password-cancel").removeEventListener("click", onCancel);
      dialog.removeEventListener("cancel", onCancel);
      if (dialog.open) dialog.close();
      resolve(value);
    };
    const onSubmit = (event) => {
      event.preventDefault();
      done(input.value);
    };
    const onCancel = (event) => {
      event.preventDefault();
      done(null);
    };
    form.addEventListener("submit", onSubmit);
    $("password-cancel").addEventListener("click", onCancel);
    dialog.addEventListener("cancel", onCancel);
    dialog.showModal();
    input.focus();
  });
}

// Answers "save", "discard" or "cancel".
export function askClose(name) {
  const dialog = $("close-dialog");
  $("close-text").textContent = `You have changes to ${name} that aren't saved.`;
  return new Promise((resolve) => {
    dialog.returnValue = "";
    dialog.addEventListener(
      "close",
      () => resolve(["save", "discard"].includes(dialog.returnValue) ? dialog.returnValue : "cancel"),
      { once: true },
    );
    dialog.showModal();
    dialog.querySelector('button[value="save"]').focus();
  });
}

// The state of every box in `root`, to tell later whether anything was typed since.
export function typedState(root) {
  return JSON.stringify([...root.querySelectorAll("input, textarea, select")].map((e) =>
    e.type === "checkbox" || e.type === "radio" ? e.checked : e.value));
}

let discard = null;

const TYPED = {
  title: "Throw away what you typed?",
  text: "What you typed here isn't saved yet.",
  yes: "Throw it away",
  keep: "Keep typing",
};

// Answers true when the person chose to throw away what they typed, or what `words` name.
export function askDiscard(words = {}) {
  if (!discard) {
    discard = document.createElement("dialog");
    discard.className = "dialog discard-dialog";
    discard.id = "discard-dialog";
    discard.setAttribute("aria-labelledby", "discard-title");
    discard.setAttribute("aria-describedby", "discard-text");
    discard.innerHTML = `<form method="dialog">
        <h2 id="discard-title"></h2>
        <p id="discard-text"></p>
        <div class="dialog-buttons">
          <button type="submit" value="discard" id="discard-yes"></button>
          <button type="submit" value="keep" class="primary" id="discard-keep"></button>
        </div>
      </form>`;
    document.body.append(discard);
  }
  const say = { ...TYPED, ...words };
  discard.querySelector("#discard-title").textContent = say.title;
  discard.querySelector("#discard-text").textContent = say.text;
  discard.querySelector("#discard-yes").textContent = say.yes;
  discard.querySelector("#discard-keep").textContent = say.keep;
  return new Promise((resolve) => {
    discard.returnValue = "";
    discard.addEventListener("close", () => resolve(discard.returnValue === "discard"), { once: true });
    discard.showModal();
    discard.querySelector("#discard-keep").focus();
  });
}

// A dialog that takes typing asks before Escape or its Close throws typing away: `changed`
// answers whether anything typed would be lost, `close` closes the dialog. Answers the function
// the dialog's own Close and Cancel buttons call.
export function guardTyping(dialog, changed, close = () => dialog.close()) {
  let asking = false;
  const leave = async () => {
    if (asking) return;
    if (!changed()) return close();
    asking = true;
    const away = await askDiscard();
    asking = false;
    if (away) close();
  };
  dialog.addEventListener("keydown", (event) => {
    if (event.key !== "Escape" || event.defaultPrevented || !dialog.open) return;
    event.preventDefault();
    leave();
  });
  // Where the browser closes the dialog without a key press it can hold back.
  dialog.addEventListener("cancel", (event) => {
    event.preventDefault();
    leave();
  });
  return leave;
}
