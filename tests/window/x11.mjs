// SPDX-License-Identifier: AGPL-3.0-or-later
// What the window tests share: an X server of their own, waiting for a state, and the one X
// request they need that xdotool lacks: asking a window to close the way a window manager's close
// button does (WM_DELETE_WINDOW), which Xvfb has no window manager to send.
import { spawn } from "node:child_process";
import net from "node:net";

// Starts Xvfb on a free display; resolves to { xvfb, display } once it is ready.
export async function startXvfb(screen = "1600x1000x24") {
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  const display = await new Promise((resolve, reject) => {
    let text = "";
    xvfb.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) resolve(`:${text.trim()}`);
    });
    xvfb.on("exit", () => reject(new Error("Xvfb ended")));
  });
  return { xvfb, display };
}

// The first true value of check(), asked every 200 ms; fails after the seconds.
export async function until(what, check, seconds = 60) {
  const end = Date.now() + seconds * 1000;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`gave up waiting: ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

function pad4(n) {
  return (4 - (n % 4)) % 4;
}

function internAtom(name) {
  const text = Buffer.from(name, "latin1");
  const request = Buffer.alloc(8 + text.length + pad4(text.length));
  request.writeUInt8(16, 0); // InternAtom
  request.writeUInt8(0, 1); // create when missing
  request.writeUInt16LE(request.length / 4, 2);
  request.writeUInt16LE(text.length, 4);
  text.copy(request, 8);
  return request;
}

// Sends WM_DELETE_WINDOW to the window (an X window id as a number) on the display (":N").
export function askToClose(display, window) {
  const number = display.replace(/^:/, "").split(".")[0];
  return new Promise((resolve, reject) => {
    const socket = net.createConnection(`/tmp/.X11-unix/X${number}`);
    let held = Buffer.alloc(0);
    let stage = "setup";
    const atoms = [];
    socket.on("error", reject);
    socket.on("connect", () => {
      const setup = Buffer.alloc(12);
      setup.write("l", 0, "latin1"); // little-endian
      setup.writeUInt16LE(11, 2);
      socket.write(setup);
    });
    socket.on("data", (chunk) => {
      held = Buffer.concat([held, chunk]);
      for (;;) {
        if (stage === "setup") {
          if (held.length < 8) return;
          if (held[0] !== 1) return reject(new Error("the X server refused the connection"));
          const size = 8 + held.readUInt16LE(6) * 4;
          if (held.length < size) return;
          held = held.subarray(size);
          stage = "atoms";
          socket.write(Buffer.concat([internAtom("WM_PROTOCOLS"), internAtom("WM_DELETE_WINDOW")]));
        } else if (stage === "atoms") {
          if (held.length < 32) return;
          if (held[0] !== 1) return reject(new Error("InternAtom failed"));
          atoms.push(held.readUInt32LE(8));
          held = held.subarray(32);
          if (atoms.length < 2) continue;
          const send = Buffer.alloc(44);
          send.writeUInt8(25, 0); // SendEvent
          send.writeUInt16LE(11, 2);
          send.writeUInt32LE(window, 4);
          send.writeUInt32LE(0, 8); // to the client that made the window
          send.writeUInt8(33, 12); // ClientMessage
          send.writeUInt8(32, 13);
          send.writeUInt32LE(window, 16);
          send.writeUInt32LE(atoms[0], 20);
          send.writeUInt32LE(atoms[1], 24);
          const sync = Buffer.alloc(4);
          sync.writeUInt8(43, 0); // GetInputFocus: its reply says the event was sent
          sync.writeUInt16LE(1, 2);
          socket.write(Buffer.concat([send, sync]));
          stage = "sync";
        } else {
          if (held.length < 32) return;
          if (held[0] !== 1) return reject(new Error("SendEvent failed"));
          socket.end();
          return resolve();
        }
      }
    });
  });
}
