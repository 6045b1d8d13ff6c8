// SPDX-License-Identifier: AGPL-3.0-or-later
// The AI assistant's settings, tested against a small chat service of the test's own on this
// computer: nothing here reaches the internet.

import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, test } from "../timed.mjs";
import { closeSession, openSession, shot } from "./harness.mjs";

let server;
let browser;
let page;
let problems;
let fake;
let fakeUrl;
const asked = [];

// Answers the model list and a streamed chat completion of "OK", as OpenAI-compatible services do.
function startFake() {
  return new Promise((resolve) => {
    fake = http.createServer((req, res) => {
      let body = "";
      req.on("data", (d) => (body += d));
      req.on("end", () => {
        asked.push({ method: req.method, url: req.url, body: body ? JSON.parse(body) : null });
        if (req.method === "GET" && req.url === "/v1/models") {
          res.writeHead(200, { "Content-Type": "application/json" });
          res.end(JSON.stringify({ data: [{ id: "model-b" }, { id: "model-a" }] }));
        } else if (req.method === "POST" && req.url === "/v1/chat/completions") {
          res.writeHead(200, { "Content-Type": "text/event-stream" });
          res.write(`data: ${JSON.stringify({ choices: [{ delta: { content: "OK" } }] })}\n\n`);
          res.end("data: [DONE]\n\n");
        } else {
          res.writeHead(404).end();
        }
      });
    });
    fake.listen(0, "127.0.0.1", () => resolve(`http://127.0.0.1:${fake.address().port}/v1`));
  });
}

function settings() {
  return JSON.parse(fs.readFileSync(path.join(server.home, ".vorlane", "settings.json"), "utf8")).ai;
}

async function message(text) {
  await page.waitForFunction((t) => document.querySelector("#ai-message").textContent === t, text);
}

before(async () => {
  fakeUrl = await startFake();
  ({ server, browser, page, problems } = await openSession());
});

after(async () => {
  await closeSession({ browser, server });
  fake?.close();
});

test("switched on with a service of one's own, the connection test works and says how long it took", async () => {
  assert.equal(await page.textContent("#ai-home-state"), "Switched off - nothing is sent anywhere.");
  await page.click("#ai-open");
  await page.waitForSelector("#ai-dialog[open]");
  const labels = await page.$$eval("#ai-provider option", (os) => os.map((o) => o.value));
  assert.deepEqual(labels, ["anthropic", "openrouter", "inception", "openai", "google", "ollama", "custom", "relay"]);
  assert.ok(await page.isHidden("#ai-address-field"));

  await page.check("#ai-enabled");
  await page.selectOption("#ai-provider", "custom");
  await page.waitForSelector("#ai-address-field:not([hidden])");
  assert.equal(await page.textContent("#ai-note"), "For any service that offers an OpenAI-compatible API.");
  await page.fill("#ai-address", fakeUrl);
  await page.press("#ai-address", "Enter");
  await message("Address saved.");

  await page.click("#ai-models-load");
  await message("2 models found - choose one in the Model list.");
  assert.deepEqual(await page.$$eval("#ai-model option", (os) => os.map((o) => o.value)), ["", "model-a", "model-b"]);
  await page.selectOption("#ai-model", "model-a");
  await page.click("#ai-test");
  await page.waitForFunction(() => document.querySelector("#ai-test-result").textContent.startsWith("Works"));
  assert.match(await page.textContent("#ai-test-result"), /^Works - 127\.0\.0\.1 \(model-a\) answered in \d+\.\d s\.$/);
  assert.match(await page.textContent("#ai-ready"), /^Switched on, using Other/);

  const chat = asked.find((a) => a.method === "POST");
  assert.equal(chat.body.model, "model-a");
  assert.equal(chat.body.messages.at(-1).content, "Reply with just the word OK.");
  const ai = settings();
  assert.equal(ai.enabled, true);
  assert.equal(ai.provider, "custom");
  assert.equal(ai.base_urls.custom, fakeUrl);
  assert.equal(ai.models.custom, "model-a");
  await shot(page, "ai-settings.png");

  await page.click("#ai-done");
  // The home screen redraws once the settings' answer is in.
  await page.waitForFunction(() => /^Switched on, using Other/.test(document.getElementById("ai-home-state").textContent));
  assert.deepEqual(problems, []);
});

test("refusals are shown as the program's sentences and nothing is stored", async () => {
  await page.click("#ai-open");
  await page.waitForSelector("#ai-dialog[open]");
  await page.fill("#ai-address", "example.com/v1");
  await page.press("#ai-address", "Enter");
  await message("The address must start with https:// (or http:// for this PC).");
  assert.equal(settings().base_urls.custom, fakeUrl);

  await page.selectOption("#ai-provider", "openai");
  await page.waitForSelector("#ai-key-field:not([hidden])");
  await page.fill("#ai-key", "sk-123");
  await page.click("#ai-key-save");
  await message("That doesn't look like a key - copy the whole key from the provider's website and paste it.");

  await page.fill("#ai-invite", "Here it is: VRI1.");
  await page.click("#ai-join");
  await message("That isn't a Velmorant invitation - copy it again from the invitation page (the “Copy my invitation” button).");
  assert.equal(settings().provider, "openai");

  // The key box hides what is typed, and a refused key is not kept anywhere.
  assert.equal(await page.getAttribute("#ai-key", "type"), "password");
  assert.ok(!fs.readFileSync(path.join(server.home, ".vorlane", "settings.json"), "utf8").includes("sk-123"));
  // The refused key and invitation are still typed in: Escape asks before throwing them away.
  await page.keyboard.press("Escape");
  await page.waitForSelector("#discard-dialog[open]");
  await page.click("#discard-yes");
  await page.waitForSelector("#ai-dialog:not([open])", { state: "attached" });
  assert.equal(await page.inputValue("#ai-key"), "");
});

test("a quick second choice is not undone by a slow answer to the first", async () => {
  // The first answer is held back until the next choice has been made.
  let chosen;
  const made = new Promise((r) => (chosen = r));
  let held = false;
  await page.route("**/api/ai_settings_set", async (route) => {
    if (!held) {
      held = true;
      await made;
    }
    await route.continue();
  });
  try {
    await page.click("#ai-open");
    await page.waitForSelector("#ai-dialog[open]");
    await page.uncheck("#ai-enabled");
    // The page sends a choice once the one before it is answered: the provider's answer comes
    // after the late one has been taken.
    const second = page.waitForResponse((r) => r.url().endsWith("/api/ai_settings_set") && (r.request().postData() ?? "").includes("ollama"));
    await page.selectOption("#ai-provider", "ollama");
    chosen();
    await second;
    await page.waitForFunction(() => document.querySelector("#ai-provider").value === "ollama");
    await page.waitForFunction(() => !document.querySelector("#ai-address-field").hidden);
    assert.equal(settings().provider, "ollama");
    assert.equal(settings().enabled, false);
    await page.keyboard.press("Escape");
  } finally {
    chosen();
    await page.unroute("**/api/ai_settings_set");
  }
});

test("Done saves a key pasted but not yet saved, and stays open when it is refused", async () => {
  await page.click("#ai-open");
  await page.waitForSelector("#ai-dialog[open]");
  await page.selectOption("#ai-provider", "openai");
  await page.waitForSelector("#ai-key-field:not([hidden])");
  await page.fill("#ai-key", "sk-123");
  await page.click("#ai-done");
  await message("That doesn't look like a key - copy the whole key from the provider's website and paste it.");
  assert.ok(await page.isVisible("#ai-dialog"), "the refusal is shown, not dropped with the dialog");
  await page.fill("#ai-key", "");
  await page.click("#ai-done");
  await page.waitForSelector("#ai-dialog:not([open])", { state: "attached" });
  assert.deepEqual(problems, []);
});
