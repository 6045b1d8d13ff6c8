// SPDX-License-Identifier: AGPL-3.0-or-later
// The layer over one page picture: live outlines while a tool drags, the chosen item with its
// corner handles, chosen words, and form boxes filled in place. Everything is placed in display
// points as fractions of the page, so a change of zoom needs nothing redrawn here.

const SVG = "http://www.w3.org/2000/svg";

export function layerOf(pageEl, size) {
  let layer = pageEl.querySelector(":scope > .page-layer");
  if (!layer) {
    layer = document.createElement("div");
    layer.className = "page-layer";
    const svg = document.createElementNS(SVG, "svg");
    svg.setAttribute("class", "page-live");
    svg.setAttribute("preserveAspectRatio", "none");
    svg.setAttribute("aria-hidden", "true");
    const words = document.createElementNS(SVG, "g");
    words.setAttribute("class", "live-words");
    const live = document.createElementNS(SVG, "g");
    live.setAttribute("class", "live-shapes");
    svg.append(words, live);
    const fields = document.createElement("div");
    fields.className = "page-fields";
    layer.append(svg, fields);
    pageEl.append(layer);
  }
  if (size) {
    layer.firstChild.setAttribute("viewBox", `0 0 ${size.w} ${size.h}`);
    // One point in CSS pixels at whatever zoom the page is shown.
    layer.style.setProperty("--pt", `calc(100cqw / ${size.w || 1})`);
    layer.dataset.w = size.w;
    layer.dataset.h = size.h;
  }
  return layer;
}

// The layer's own box of that class (made on first use), emptied for what is drawn next.
export function layerBox(layer, className) {
  let box = layer.querySelector(`:scope > .${className}`);
  if (!box) {
    box = document.createElement("div");
    box.className = className;
    layer.append(box);
  }
  box.replaceChildren();
  return box;
}

// The display point under the pointer, kept on the page.
export function pointOn(pageEl, size, event) {
  const box = pageEl.getBoundingClientRect();
  const x = ((event.clientX - box.left) / (box.width || 1)) * size.w;
  const y = ((event.clientY - box.top) / (box.height || 1)) * size.h;
  return [round(Math.max(0, Math.min(size.w, x))), round(Math.max(0, Math.min(size.h, y)))];
}

export function round(v) {
  return Math.round(v * 100) / 100;
}

export function norm([x0, y0, x1, y1]) {
  return [Math.min(x0, x1), Math.min(y0, y1), Math.max(x0, x1), Math.max(y0, y1)];
}

// Puts an element of the layer over a display rectangle.
export function place(el, rect, size) {
  const [x0, y0, x1, y1] = norm(rect);
  el.style.left = `${(x0 / size.w) * 100}%`;
  el.style.top = `${(y0 / size.h) * 100}%`;
  el.style.width = `${((x1 - x0) / size.w) * 100}%`;
  el.style.height = `${((y1 - y0) / size.h) * 100}%`;
}

function node(name, attrs) {
  const el = document.createElementNS(SVG, name);
  for (const [k, v] of Object.entries(attrs)) if (v !== undefined && v !== null) el.setAttribute(k, String(v));
  el.setAttribute("vector-effect", "non-scaling-stroke");
  return el;
}

// Shapes: {type: "rect" | "ellipse" | "line" | "arrow" | "path", rect | p1,p2 | points, color,
// width (points), fill, dash}. Widths are drawn at the page's scale so the outline matches the
// mark that will be made.
export function drawLive(layer, shapes, group = "live-shapes") {
  const g = layer.querySelector(`.${group}`);
  const scale = layer.getBoundingClientRect().width / (Number(layer.dataset.w) || 1);
  g.replaceChildren();
  for (const s of shapes) {
    const stroke = s.color || "currentColor";
    const sw = Math.max(1, (s.width || 1) * scale);
    const common = {
      stroke: s.noStroke ? "none" : stroke,
      "stroke-width": sw,
      fill: s.fill || "none",
      "stroke-dasharray": s.dash ? "6 4" : null,
      "stroke-linecap": "round",
      "stroke-linejoin": "round",
      opacity: s.opacity,
    };
    if (s.type === "rect") {
      const [x0, y0, x1, y1] = norm(s.rect);
      g.append(node("rect", { ...common, x: x0, y: y0, width: x1 - x0, height: y1 - y0 }));
    } else if (s.type === "ellipse") {
      const [x0, y0, x1, y1] = norm(s.rect);
      g.append(node("ellipse", { ...common, cx: (x0 + x1) / 2, cy: (y0 + y1) / 2, rx: (x1 - x0) / 2, ry: (y1 - y0) / 2 }));
    } else if (s.type === "line" || s.type === "arrow") {
      const [a, b] = [s.p1, s.p2];
      g.append(node("line", { ...common, x1: a[0], y1: a[1], x2: b[0], y2: b[1] }));
      if (s.type === "arrow") {
        const angle = Math.atan2(b[1] - a[1], b[0] - a[0]);
        const len = Math.max(8, (s.width || 1) * 5);
        const wing = (turn) => [b[0] - len * Math.cos(angle + turn), b[1] - len * Math.sin(angle + turn)];
        const [l, r] = [wing(0.45), wing(-0.45)];
        g.append(node("polyline", { ...common, points: `${l.join(",")} ${b.join(",")} ${r.join(",")}` }));
      }
    } else if (s.type === "path" && s.points.length) {
      g.append(node("polyline", { ...common, points: s.points.map((p) => p.join(",")).join(" ") }));
    }
  }
}

export function clearLive(layer) {
  if (!layer) return;
  for (const g of layer.querySelectorAll(".live-shapes, .live-words")) g.replaceChildren();
}
