// SPDX-License-Identifier: AGPL-3.0-or-later
// Node's test runner with a bound on every test and hook, so that a hung one fails with its name
// rather than waiting for CTest to kill the file. `--test-timeout` would do it, but only from Node 20.
import * as runner from "node:test";

const LIMIT_MS = 180_000;

export function test(name, options, fn) {
  if (typeof options === "function") [options, fn] = [{}, options];
  return runner.test(name, { timeout: LIMIT_MS, ...options }, fn);
}

export const before = (fn, options = {}) => runner.before(fn, { timeout: LIMIT_MS, ...options });
export const after = (fn, options = {}) => runner.after(fn, { timeout: LIMIT_MS, ...options });
