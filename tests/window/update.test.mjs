// SPDX-License-Identifier: AGPL-3.0-or-later
// A self-install from start to end: an installed copy of this build at 0.1.0 (a per-user install
// with `current`), a relay on 127.0.0.1 offering 0.2.0 packed by scripts/make-update and signed
// with a key of the test's own; the window fetches and checks it, and closing the window puts it
// in place.
import { test, before, after } from "../timed.mjs";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { askToClose, startXvfb, until } from "./x11.mjs";

const BIN = process.env.VELMORANT_BIN;
const BUILD = BIN ? path.dirname(BIN) : "";
const MAKE_UPDATE = new URL("../../scripts/make-update", import.meta.url).pathname;
let xvfb;
let display;

before(async () => {
  assert.ok(BIN, "VELMORANT_BIN names the program");
  ({ xvfb, display } = await startXvfb());
});

after(() => xvfb?.kill());

function environment(home, extra = {}) {
  const env = { ...process.env, HOME: home, DISPLAY: display, NO_AT_BRIDGE: "1", ...extra };
  for (const name of ["WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "VM_NO_RELAUNCH"]) delete env[name];
  return env;
}

const read = (file) => (fs.existsSync(file) ? fs.readFileSync(file, "utf8") : "");

// The test's signing key and its public half as the brand file holds it.
function makeKey(dir) {
  const key = path.join(dir, "update-key.pem");
  execFileSync("openssl", ["genpkey", "-algorithm", "ed25519", "-out", key]);
  const der = execFileSync("openssl", ["pkey", "-in", key, "-pubout", "-outform", "DER"]);
  return { key, public: der.subarray(der.length - 32).toString("base64") };
}

function pack(version, key, out, address = "") {
  const args = [BUILD, version, key.key, out];
  if (address) args.push(address);
  const text = execFileSync(MAKE_UPDATE, args, { env: { ...process.env, BRAND_UPDATE_KEYS: key.public }, encoding: "utf8" });
  return JSON.parse(text);
}

// The installed copy: <root>/0.1.0 unpacked from a packed 0.1.0, `current` a link to it.
function install(home, key) {
  const root = path.join(home, ".local", "lib", "velmorant");
  const packs = fs.mkdtempSync(path.join(os.tmpdir(), "velmorant-pack-"));
  const fields = pack("0.1.0", key, packs);
  fs.mkdirSync(root, { recursive: true });
  execFileSync("tar", ["-xzf", path.join(packs, fields.linux_file), "-C", root]);
  fs.renameSync(path.join(root, fields.linux_file.replace(/\.tar\.gz$/, "")), path.join(root, "0.1.0"));
  fs.symlinkSync("0.1.0", path.join(root, "current"));
  fs.rmSync(packs, { recursive: true, force: true });
  return root;
}

async function relay(dir) {
  const state = { manifest: {} };
  const server = http.createServer((req, res) => {
    const name = decodeURIComponent(new URL(req.url, "http://x").pathname.slice(1));
    if (name === "version") {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify(state.manifest));
    } else if (/^[\w.-]+\.tar\.gz$/.test(name) && fs.existsSync(path.join(dir, name))) {
      res.writeHead(200, { "Content-Type": "application/gzip" });
      fs.createReadStream(path.join(dir, name)).pipe(res);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  state.base = `http://127.0.0.1:${server.address().port}`;
  state.close = () => new Promise((r) => server.close(r));
  return state;
}

function windows(name) {
  try {
    const text = execFileSync("xdotool", ["search", "--onlyvisible", "--name", `^${name}$`], {
      env: { ...process.env, DISPLAY: display }, encoding: "utf8",
    });
    return text.split("\n").filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

async function serve(program, home, env) {
  const port = 20000 + Math.floor(Math.random() * 20000);
  const child = spawn(program, ["--serve", String(port)], { env: environment(home, { DISPLAY: "", ...env }), stdio: ["ignore", "pipe", "ignore"] });
  await new Promise((resolve, reject) => {
    child.stdout.once("data", resolve);
    child.on("exit", (code) => reject(new Error(`server exited ${code}`)));
  });
  const call = async (name, args = []) =>
    (await fetch(`http://127.0.0.1:${port}/api/${name}`, {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(args),
    })).json();
  return { child, call, stop: () => new Promise((r) => { child.on("exit", r); child.kill("SIGTERM"); }) };
}

test("closing the window installs the checked update, and the new version reports it once", async () => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "velmorant-update-"));
  const key = makeKey(home);
  const root = install(home, key);
  const files = path.join(home, "relay");
  const r = await relay(files);
  const fields = pack("0.2.0", key, files, r.base);
  r.manifest = { ...fields, linux_url: "get.html", linux_notes: "Faster saving." };
  const env = { VORLANE_UPDATE_URL: `${r.base}/version` };
  const updates = path.join(home, ".vorlane", "updates");
  const program = path.join(root, "current", "velmorant");
  const window = spawn(program, [], { env: environment(home, env), stdio: ["ignore", "ignore", "ignore"] });
  const exited = new Promise((resolve) => window.on("exit", resolve));
  try {
    const log = path.join(home, ".vorlane", "log.txt");
    await until("the update is fetched and checked", () => read(log).includes("update 0.2.0 ready to install"), 120);
    const [id] = await until("the window", () => windows("Velmorant").length === 1 && windows("Velmorant"));
    await askToClose(display, id);
    assert.equal(await exited, 0);
    await until("the helper puts it in place", () => read(path.join(updates, "install.log")).includes("updated:"), 70);
    assert.equal(fs.readlinkSync(path.join(root, "current")), "0.2.0");
    assert.equal(fs.existsSync(path.join(root, "0.1.0")), false);
    assert.match(read(path.join(updates, "install.log")), /waiting for \d+ to quit/);
    const settings = JSON.parse(read(path.join(home, ".vorlane", "settings.json")));
    assert.equal(settings.update_installing.version, "0.2.0");
    assert.equal(settings.update_installing.from, "0.1.0");

    const s = await serve(program, home, env);
    try {
      assert.equal((await s.call("startup")).version, "0.2.0");
      const first = await s.call("update_check", [true]);
      assert.equal(first.updated, "0.2.0");
      assert.equal(first.updated_notes, "Faster saving.");
      assert.equal(first.newer, false);
      assert.equal((await s.call("update_check", [true])).updated, undefined);
      // The installed version's first run cleared what the update left.
      assert.deepEqual(fs.readdirSync(updates).sort(), ["install.log"]);
    } finally {
      await s.stop();
    }
  } finally {
    window.kill();
    await r.close();
    fs.rmSync(home, { recursive: true, force: true });
  }
});
