// SPDX-License-Identifier: AGPL-3.0-or-later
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
