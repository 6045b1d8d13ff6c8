// SPDX-License-Identifier: AGPL-3.0-or-later
// Looks and the light or dark theme. "system" follows the system's own setting while the page runs.

import { call } from "./api.js";
import { showError } from "./notify.js";

export const LOOKS = [
  { id: "classic", label: "Classic", swatch: ["#eceae6", "#2f5d9e"] },
  { id: "highlighter", label: "Highlighter", swatch: ["#f6f7fb", "#f1c40f"] },
  { id: "teal", label: "Teal", swatch: ["#eef5f2", "#0f766e"] },
  { id: "midnight", label: "Midnight", swatch: ["#0f1024", "#a5b4fc"] },
];
const THEMES = [
  { id: "system", label: "Same as my computer" },
  { id: "light", label: "Light" },
  { id: "dark", label: "Dark" },
];

const dark = window.matchMedia("(prefers-color-scheme: dark)");
let theme = "system";
let look = "classic";

function apply() {
  const root = document.documentElement;
  root.dataset.look = look;
  root.dataset.theme = theme === "dark" || (theme === "system" && dark.matches) ? "dark" : "light";
}

dark.addEventListener("change", apply);

export function setAppearance(newTheme, newLook) {
  theme = THEMES.some((t) => t.id === newTheme) ? newTheme : "system";
  look = LOOKS.some((l) => l.id === newLook) ? newLook : "classic";
  apply();
  for (const input of document.querySelectorAll('#look-choice input, #theme-choice input')) {
    input.checked = input.value === (input.name === "look" ? look : theme);
  }
}

function radios(container, name, options, onPick) {
  const row = document.createElement("div");
  row.className = "options";
  for (const option of options) {
    const input = document.createElement("input");
    input.type = "radio";
    input.name = name;
    input.value = option.id;
    input.id = `${name}-${option.id}`;
    const label = document.createElement("label");
    label.htmlFor = input.id;
    if (option.swatch) {
      const swatch = document.createElement("span");
      swatch.className = "swatch";
      swatch.style.background = `linear-gradient(135deg, ${option.swatch[0]} 50%, ${option.swatch[1]} 50%)`;
      label.append(swatch);
    }
    label.append(option.label);
    input.addEventListener("change", () => input.checked && onPick(option.id));
    row.append(input, label);
  }
  container.append(row);
}

export function initAppearance() {
  radios(document.getElementById("look-choice"), "look", LOOKS, async (id) => {
    const before = look;
    setAppearance(theme, id);
    const answer = await call("look_set", id);
    if (answer.error) {
      showError(answer.error);
      setAppearance(theme, before);
    }
  });
  radios(document.getElementById("theme-choice"), "theme", THEMES, async (id) => {
    const before = theme;
    setAppearance(id, look);
    const answer = await call("theme_set", id);
    if (answer.error) {
      showError(answer.error);
      setAppearance(before, look);
    }
  });
  setAppearance(theme, look);
}
