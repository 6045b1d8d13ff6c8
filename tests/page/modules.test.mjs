// The page's modules import downward only: a circle of imports makes the order in which
// modules start decide whether a name is there yet.
import { test } from '../timed.mjs';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const js = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'ui', 'js');

function imports() {
  const graph = new Map();
  for (const name of readdirSync(js).filter((n) => n.endsWith('.js'))) {
    const text = readFileSync(join(js, name), 'utf8');
    const found = [...text.matchAll(/(?:\bfrom|\bimport)\s*\(?\s*["']\.\/([^"']+)["']/g)].map((m) => m[1]);
    graph.set(name, found);
  }
  return graph;
}

test('every module imported is there, and no module reaches itself through its imports', () => {
  const graph = imports();
  for (const [name, deps] of graph)
    for (const d of deps) assert.ok(existsSync(join(js, d)), `${name} imports ${d}, which is missing`);
  const state = new Map();
  const path = [];
  const visit = (name) => {
    state.set(name, 'open');
    path.push(name);
    for (const d of graph.get(name) || []) {
      if (state.get(d) === 'open') assert.fail(`circle of imports: ${[...path.slice(path.indexOf(d)), d].join(' -> ')}`);
      if (!state.has(d)) visit(d);
    }
    path.pop();
    state.set(name, 'done');
  };
  for (const name of graph.keys()) if (!state.has(name)) visit(name);
});
