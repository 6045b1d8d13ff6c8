// SPDX-License-Identifier: AGPL-3.0-or-later
// "Show in folder" for a file the program made: the system's file manager opens on its folder.
// Its accessible name begins with the words on the button, so someone who speaks to the
// computer can say what they see, and goes on to name the file for a screen reader.

import { call } from "./api.js";
import { button } from "./make.js";
import { showError } from "./notify.js";

export function showInFolderButton(path, name, cls = "") {
  const show = button("Show in folder", async () => {
    const answer = await call("show_in_folder", path);
    if (answer?.error) showError(answer.error);
  }, cls);
  show.setAttribute("aria-label", `Show in folder: ${name || path.split("/").pop()}`);
  return show;
}
