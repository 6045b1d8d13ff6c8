// SPDX-License-Identifier: AGPL-3.0-or-later
// The AI assistant's settings: switching it on, the service, its address, key and model, the
// connection test, joining with an invitation and the quick-decisions service. Saved keys are
// never sent back to the page; it only learns whether one is saved.

import { call } from "./api.js";
import { guardTyping } from "./dialogs.js";

const $ = (id) => document.getElementById(id);

let record = null;
let loaded = {};
// One call after another, so a change typed into a box is saved before the next button's call.
let chain = Promise.resolve();

function queued(job) {
  const run = chain.then(job);
  chain = run.catch(() => {});
  return run;
}

function say(sentence, ok = false) {
  const el = $("ai-message");
  el.textContent = sentence || "";
  el.hidden = !sentence;
  el.classList.toggle("ok", ok);
  el.setAttribute("role", ok ? "status" : "alert");
}

// Answers false (after showing the sentence) when the program refused.
function took(answer) {
  if (answer.error) {
    say(answer.error);
    return false;
  }
  if (answer.cfg) {
    record = answer;
    fill();
  }
  say(typeof answer.status === "string" ? answer.status : "", true);
  return true;
}

const PANEL = `
  <h2 id="ai-title">AI assistant</h2>
  <p class="ai-lead">The AI assistant can explain a document or answer questions about it. It does nothing until you switch it on here, and nothing is sent until you ask a question and agree to send the document.</p>
  <div class="ai-switch">
    <input type="checkbox" id="ai-enabled" role="switch">
    <label for="ai-enabled">Use the AI assistant</label>
  </div>
  <p class="ai-ready" id="ai-ready"></p>

  <div class="ai-field">
    <label for="ai-invite">Got an invitation?</label>
    <div class="ai-row">
      <textarea id="ai-invite" rows="2" spellcheck="false" placeholder="Paste the invitation you were sent"></textarea>
      <button type="button" id="ai-join">Use this invitation</button>
    </div>
  </div>

  <div class="ai-field">
    <label for="ai-provider">AI service</label>
    <select id="ai-provider"></select>
    <p class="ai-note" id="ai-note"></p>
  </div>

  <div class="ai-field" id="ai-address-field">
    <label for="ai-address">Service address</label>
    <input type="text" id="ai-address" spellcheck="false" autocomplete="off" placeholder="https://example.com/v1">
  </div>

  <div class="ai-field" id="ai-key-field">
    <label for="ai-key" id="ai-key-label">Key</label>
    <div class="ai-row">
      <input type="password" id="ai-key" spellcheck="false" autocomplete="off">
      <button type="button" id="ai-key-save">Save key</button>
      <button type="button" id="ai-key-clear" class="quiet">Remove</button>
    </div>
    <p class="ai-note" id="ai-key-state"></p>
  </div>

  <div class="ai-field" id="ai-model-field">
    <label for="ai-model">Model</label>
    <div class="ai-row">
      <select id="ai-model"></select>
      <button type="button" id="ai-models-load">Load the list of models</button>
    </div>
  </div>

  <div class="ai-field">
    <div class="ai-row">
      <button type="button" id="ai-test">Test the connection</button>
      <span class="ai-test-result" id="ai-test-result" role="status" aria-live="polite"></span>
    </div>
  </div>

  <details class="ai-more">
    <summary>More choices</summary>
    <div class="ai-field">
      <label for="ai-decide">Quick decisions</label>
      <select id="ai-decide"></select>
      <p class="ai-note">A small, fast service that helps decide things such as which pages a question is about.</p>
    </div>
    <div class="ai-check">
      <input type="checkbox" id="ai-show-sent"><label for="ai-show-sent">Show me what is sent</label>
    </div>
    <div class="ai-check">
      <input type="checkbox" id="ai-warn-scans"><label for="ai-warn-scans">Warn me before pictures of pages are sent</label>
    </div>
  </details>

  <p class="ai-message" id="ai-message" role="alert" hidden></p>
  <div class="dialog-buttons">
    <button type="button" class="primary" id="ai-done">Done</button>
  </div>`;

export function initAiSettings() {
  const home = $("ai-home");
  home.innerHTML = `
    <h2 id="ai-home-heading">AI assistant</h2>
    <div class="ai-home-row">
      <p class="ai-home-state" id="ai-home-state">Switched off - nothing is sent anywhere.</p>
      <button type="button" id="ai-open">AI assistant settings…</button>
    </div>`;
  const dialog = $("ai-dialog");
  dialog.innerHTML = PANEL;
  $("ai-open").addEventListener("click", openAiSettings);
  $("ai-done").addEventListener("click", async () => {
    // A key pasted but not yet saved is saved by Done rather than silently dropped.
    if (!$("ai-key-field").hidden && $("ai-key").value.trim() && !(await saveKey())) return;
    dialog.close();
  });
  dialog.addEventListener("close", () => {
    showHomeState();
    $("ai-open").focus();
  });
  // Choices are saved as they are made; a key, an invitation or an address typed and not yet
  // saved would be lost by Escape.
  guardTyping(dialog, () => {
    if (!record) return false;
    const id = provider();
    const typedAddress = !$("ai-address-field").hidden && $("ai-address").value.trim() !== (record.cfg.base_urls?.[id] || "");
    return Boolean($("ai-key").value.trim() || $("ai-invite").value.trim() || typedAddress);
  }, () => {
    // Put back first: the address box would save what it holds as it loses the focus.
    if (record) $("ai-address").value = record.cfg.base_urls?.[provider()] || "";
    $("ai-key").value = "";
    $("ai-invite").value = "";
    dialog.close();
  });

  // Each handler reads its box at once: an earlier answer may redraw the boxes before its turn.
  $("ai-enabled").addEventListener("change", (event) => {
    const enabled = event.target.checked;
    queued(async () => took(await call("ai_settings_set", { enabled })));
  });
  $("ai-provider").addEventListener("change", (event) => {
    $("ai-test-result").textContent = "";
    const chosen = event.target.value;
    queued(async () => took(await call("ai_settings_set", { provider: chosen })));
  });
  const address = $("ai-address");
  address.addEventListener("change", () => {
    const id = provider();
    const value = address.value.trim();
    queued(async () => {
      const answer = await call("ai_settings_set", { base_urls: { [id]: value } });
      if (!took(answer)) return;
      say(value ? "Address saved." : "Address cleared.", true);
    });
  });
  address.addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      address.dispatchEvent(new Event("change"));
    }
  });
  $("ai-key-save").addEventListener("click", saveKey);
  $("ai-key").addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      saveKey();
    }
  });
  $("ai-key-clear").addEventListener("click", () => {
    const id = provider();
    queued(async () => took(await call("ai_key_clear", id)));
  });
  $("ai-models-load").addEventListener("click", loadModels);
  $("ai-model").addEventListener("change", (event) => {
    const id = provider();
    const model = event.target.value;
    queued(async () => took(await call("ai_settings_set", { models: { [id]: model } })));
  });
  $("ai-test").addEventListener("click", testConnection);
  $("ai-join").addEventListener("click", join);
  $("ai-decide").addEventListener("change", (event) => {
    const service = event.target.value;
    queued(async () => {
      const model = record?.cfg?.decide?.provider === service ? record.cfg.decide.model : "";
      took(await call("ai_settings_set", { decide: { provider: service, model } }));
    });
  });
  $("ai-show-sent").addEventListener("change", (event) => {
    const show = event.target.checked;
    queued(async () => took(await call("ai_settings_set", { show_sent: show })));
  });
  $("ai-warn-scans").addEventListener("change", (event) => {
    const warn = event.target.checked;
    queued(async () => took(await call("ai_settings_set", { warn_scans: warn })));
  });
  refreshHome();
}

async function refreshHome() {
  const answer = await call("ai_settings_get");
  if (!answer.error && answer.cfg) record = answer;
  showHomeState();
}

function showHomeState() {
  const el = $("ai-home-state");
  if (!record) return;
  el.textContent = stateText();
}

function stateText() {
  const cfg = record.cfg;
  const row = record.presets[cfg.provider];
  const name = row ? row.label : "no service chosen";
  if (!cfg.enabled) return "Switched off - nothing is sent anywhere.";
  if (!record.ready) return `Switched on, but not ready yet - finish setting up ${name}.`;
  return `Switched on, using ${name}.`;
}

export async function openAiSettings() {
  const dialog = $("ai-dialog");
  say("");
  $("ai-test-result").textContent = "";
  loaded = {};
  const answer = await call("ai_settings_get");
  if (answer.error) {
    record = null;
    dialog.showModal();
    say(answer.error);
    return;
  }
  record = answer;
  fill();
  dialog.showModal();
  $("ai-enabled").focus();
}

function provider() {
  return $("ai-provider").value || record?.cfg?.provider || "";
}

function option(value, text, selected) {
  const o = document.createElement("option");
  o.value = value;
  o.textContent = text;
  o.selected = selected;
  return o;
}

// Shows the settings record; the boxes being typed in keep what is typed.
function fill() {
  const { cfg, presets, decide_presets: decide, has_key: hasKey } = record;
  const order = Array.isArray(record.preset_order) ? record.preset_order : Object.keys(presets);
  const id = cfg.provider;
  const row = presets[id] || {};

  $("ai-enabled").checked = Boolean(cfg.enabled);
  $("ai-ready").textContent = stateText();
  $("ai-ready").classList.toggle("on", Boolean(cfg.enabled && record.ready));

  const select = $("ai-provider");
  select.replaceChildren(...order.map((p) => option(p, presets[p].label, p === id)));

  const note = $("ai-note");
  note.replaceChildren();
  if (row.note) note.append(row.note);
  if (row.key_url) {
    const link = document.createElement("a");
    link.href = row.key_url;
    link.target = "_blank";
    link.rel = "noopener noreferrer";
    link.textContent = id === "ollama" ? "Get Ollama" : "Get a key";
    note.append(row.note ? " " : "", link);
  }

  // The address is typed for a service of one's own; the others have theirs built in.
  const ownAddress = id === "custom" || id === "ollama";
  $("ai-address-field").hidden = !ownAddress;
  const address = $("ai-address");
  if (document.activeElement !== address) address.value = cfg.base_urls?.[id] || "";
  address.placeholder = row.base_url || "https://example.com/v1";

  const keyed = row.needs_key || id === "custom";
  $("ai-key-field").hidden = !keyed;
  $("ai-key-label").textContent = row.key_label || (id === "custom" ? "Key (if the service needs one)" : "Key");
  $("ai-key-save").textContent = id === "relay" ? "Save code" : "Save key";
  const saved = Boolean(hasKey?.[id]);
  $("ai-key-clear").hidden = !saved;
  $("ai-key-state").textContent = saved
    ? `${id === "relay" ? "Your code is" : "A key is"} saved on this PC. It isn't shown again - paste a new one to replace it.`
    : id === "custom"
      ? "No key saved."
      : "No key saved yet.";

  const models = new Set([...(row.models || []), ...(loaded[id] || [])]);
  const chosen = cfg.models?.[id] || "";
  if (chosen) models.add(chosen);
  const modelSelect = $("ai-model");
  const first = row.default_model ? `The usual model (${row.default_model})` : "Choose a model";
  modelSelect.replaceChildren(option("", first, !chosen), ...[...models].sort().map((m) => option(m, m, m === chosen)));
  $("ai-model-field").hidden = id === "relay";

  const decideSelect = $("ai-decide");
  decideSelect.replaceChildren(
    ...Object.keys(decide || {}).map((d) => option(d, decide[d].label, d === (cfg.decide?.provider || "none"))),
  );
  $("ai-show-sent").checked = Boolean(cfg.show_sent);
  $("ai-warn-scans").checked = cfg.warn_scans !== false;
}

function saveKey() {
  const input = $("ai-key");
  const key = input.value;
  const id = provider();
  if (!key.trim()) {
    say("Paste the key first, then press Save.");
    input.focus();
    return;
  }
  return queued(async () => {
    // The key goes to the program once; the box is emptied as soon as it is saved.
    const ok = took(await call("ai_key_set", id, key));
    if (ok) input.value = "";
    return ok;
  });
}

function loadModels() {
  const id = provider();
  const b = $("ai-models-load");
  return queued(async () => {
    b.disabled = true;
    say("Asking the service for its models…", true);
    const answer = await call("ai_models", id);
    b.disabled = false;
    if (answer.error) return say(answer.error);
    loaded[id] = Array.isArray(answer.models) ? answer.models : [];
    fill();
    const n = loaded[id].length;
    if (answer.chosen_by_relay) say("The model is chosen for you by the service.", true);
    else say(n ? `${n} ${n === 1 ? "model" : "models"} found - choose one in the Model list.` : "The service didn't list any models.", true);
    if (n) $("ai-model").focus();
  });
}

function testConnection() {
  const id = provider();
  const b = $("ai-test");
  const result = $("ai-test-result");
  return queued(async () => {
    b.disabled = true;
    say("");
    result.textContent = "Testing…";
    const answer = await call("ai_test", id);
    b.disabled = false;
    if (answer.error) {
      result.textContent = "";
      return say(answer.error);
    }
    result.textContent = answer.status;
    result.classList.add("ok");
  });
}

function join() {
  const text = $("ai-invite").value;
  if (!text.trim()) {
    say("Paste the invitation first, then press Use this invitation.");
    $("ai-invite").focus();
    return;
  }
  return queued(async () => {
    if (took(await call("ai_join", text))) $("ai-invite").value = "";
  });
}
