// SPDX-License-Identifier: AGPL-3.0-or-later
// The document view: page placeholders sized from the document's page list, one under the
// other or in pairs like an open book, and the strip of page pictures beside them. Only the
// pages within a few screens of the view exist, as in the strip; two spacers stand for the
// others, and where every page sits is worked out from the page list, never measured.

import { forgetPicture, showPicture, tabCall, tabPicture } from "./api.js";

const $ = (id) => document.getElementById(id);

// Zoom levels as fractions of the page's real size; one point is 96/72 CSS pixels at 100%.
const ZOOMS = [0.25, 0.33, 0.5, 0.67, 0.75, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2, 2.5, 3, 4, 5];
const PX_PER_PT = 96 / 72;
const PAD = 24;
const GAP = 16;
// Between the two pages of a pair, narrower than between rows so a pair reads as one spread.
const SPINE = 8;
const THUMB_W = 120;
const THUMB_H = 170;
const MAX_AT_ONCE = 3;
const AUTO_MAX = 1.25;
// Page placeholders are made this many screens above the view and below it, and never fewer
// than this many rows each way, so a short document has all of its pages.
const SCREENS_AROUND = 2;
const ROWS_AROUND = 12;
// Pictures are drawn for the pages within this many screens above the view and below it.
const NEAR_SCREENS = 1.2;

// The index of the last of the ascending `tops` at or above y, or 0.
function lastAtOrAbove(tops, y) {
  let lo = 0;
  let hi = tops.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (tops[mid] <= y) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

// A small queue of picture requests, nearest to the current page first.
class Queue {
  constructor(priority) {
    this.priority = priority;
    this.waiting = new Map();
    this.running = 0;
  }
  // Requests made together are started by their priority: the page in view before the strip's
  // pictures asked for while the view was being built.
  want(key, index, job) {
    this.waiting.set(key, { index, job });
    if (this.pumping) return;
    this.pumping = true;
    queueMicrotask(() => {
      this.pumping = false;
      this.pump();
    });
  }
  drop(key) {
    this.waiting.delete(key);
  }
  clear() {
    this.waiting.clear();
  }
  // Nothing more is started until `promise` settles.
  holdUntil(promise) {
    const hold = (this.hold = promise.finally(() => {
      if (this.hold !== hold) return;
      this.hold = null;
      this.pump();
    }));
  }
  pump() {
    while (!this.hold && this.running < MAX_AT_ONCE && this.waiting.size) {
      let bestKey = null;
      let best = Infinity;
      for (const [key, { index }] of this.waiting) {
        const p = this.priority(key, index);
        if (p < best) {
          best = p;
          bestKey = key;
        }
      }
      const { job } = this.waiting.get(bestKey);
      this.waiting.delete(bestKey);
      this.running++;
      Promise.resolve()
        .then(job)
        .catch(() => {})
        .finally(() => {
          this.running--;
          this.pump();
        });
    }
  }
}

export class Viewer {
  constructor({ onCurrent, onPageMenu, onPageMenuAction, onMove, onClosed }) {
    this.onCurrent = onCurrent;
    this.onPageMenuAction = onPageMenuAction;
    this.onPageMenu = onPageMenu;
    this.onMove = onMove;
    this.onClosed = onClosed;
    this.pagesEl = $("pages");
    this.thumbsEl = $("thumbs");
    this.doc = null;
    this.pageEls = [];
    this.thumbEls = [];
    this.near = new Set();
    this.thumbsNear = new Set();
    this.queue = new Queue((key, i) => Math.abs(i - (this.doc ? this.doc.cur : 0)) + (key[0] === "t" ? 0.5 : 0));

    this.thumbMarks = new Set();
    this.thumbsEl.addEventListener("scroll", () => this.fillThumbs());
    new ResizeObserver(() => this.fillThumbs()).observe(this.thumbsEl);

    let framed = false;
    this.pagesEl.addEventListener("scroll", () => {
      this.fillPages();
      if (framed) return;
      framed = true;
      requestAnimationFrame(() => {
        framed = false;
        this.trackCurrent();
      });
    });
    new ResizeObserver(() => {
      if (this.doc && this.doc.fit) this.applyFit();
      else this.fillPages();
    }).observe(this.pagesEl);

    this.setUpThumbEvents();
  }

  get dpr() {
    return window.devicePixelRatio || 1;
  }

  renderZoom() {
    return Math.round(this.doc.scale * this.dpr * 1000) / 1000;
  }

  // Shows a document; its zoom, fit and page come from its own record.
  show(doc) {
    if (this.doc && this.doc !== doc) this.remember();
    this.doc = doc;
    this.queue.clear();
    this.askEarly(doc);
    this.build();
    if (doc.fit) this.applyFit(false);
    else this.layout();
    this.scrollToPage(doc.cur, doc.offset || 0);
    this.trackCurrent();
    // The page in view is asked for at once, before the observer has looked at any page.
    for (const i of this.rowOf(doc.cur)) this.near.add(i);
    this.wantNear();
  }

  // The picture in view is asked for before thousands of placeholders are made and laid out:
  // it is drawn meanwhile. The size is the one the view will have, from the page list alone.
  askEarly(doc) {
    this.dropEarly();
    if (!doc.info.pages.length) return;
    if (doc.fit) doc.scale = Math.min(5 * PX_PER_PT, Math.max(0.1, this.fitScale(doc.fit)));
    const zoom = this.renderZoom();
    for (const i of this.rowOf(Math.min(doc.cur, doc.info.pages.length - 1))) {
      this.early.set(i, { mark: `${doc.gen}:${zoom}`, answer: tabPicture(doc.tab, "render_page", [i, zoom]) });
    }
    // The program draws that picture alone: the strip's pictures and the next pages wait for it.
    this.queue.holdUntil(Promise.all([...this.early.values()].map((e) => e.answer)));
  }

  // An early picture for page i at that mark, if one was asked for; any other for it is let go.
  takeEarly(i, mark) {
    const early = this.early?.get(i);
    if (!early) return null;
    this.early.delete(i);
    if (early.mark === mark) return early.answer;
    early.answer.then(forgetPicture);
    return null;
  }

  dropEarly() {
    for (const { answer } of this.early?.values() || []) answer.then(forgetPicture);
    this.early = new Map();
  }

  hide() {
    this.dropEarly();
    if (this.doc) this.remember();
    this.doc = null;
    this.queue.clear();
    for (const el of this.pageEls) if (el) showPicture(el.firstChild, null);
    this.pagesEl.replaceChildren();
    this.thumbsEl.replaceChildren();
    this.pageEls = [];
    this.thumbEls = [];
    this.near.clear();
    this.thumbsNear.clear();
    this.geo = null;
    this.pagesBuilt = [0, 0];
  }

  remember() {
    const doc = this.doc;
    doc.offset = this.geo && doc.cur < this.geo.count ? (this.pagesEl.scrollTop - this.pageTop(doc.cur)) / Math.max(1, this.geo.heights[doc.cur]) : 0;
  }

  // The document changed: sizes, count and pictures are brought up to date.
  refresh(doc) {
    // A document off screen is built afresh when shown; what is known about its pages is not.
    if (doc !== this.doc) return this.changed(doc, null);
    doc.gen++;
    const count = doc.info.pages.length;
    doc.cur = Math.min(doc.cur, count - 1);
    this.syncCount();
    if (doc.fit) this.applyFit(false);
    else this.layout();
    this.wantNear();
    this.changed(doc, null);
  }

  changed(doc, pages) {
    this.pagesEl.dispatchEvent(new CustomEvent("pages-changed", { detail: { doc, pages } }));
  }

  // An edit changed only these pages: they are drawn again, the others keep their pictures.
  redraw(doc, list) {
    if (doc !== this.doc) return this.changed(doc, list);
    if (doc.fit) this.applyFit(false);
    else this.layout();
    for (const i of list) {
      const el = this.pageEls[i];
      const thumb = this.thumbEls[i];
      if (el) delete el.dataset.drawn;
      if (thumb) delete thumb.dataset.drawn;
      if (this.near.has(i)) this.wantPage(i);
      if (this.thumbsNear.has(i)) this.wantThumb(i);
    }
    this.changed(doc, list);
  }

  build() {
    for (const el of this.pageEls) if (el) showPicture(el.firstChild, null);
    this.near.clear();
    this.thumbsNear.clear();
    this.thumbMarks = new Set();
    const inner = document.createElement("div");
    inner.className = "pages-inner";
    inner.style.gap = `${GAP}px`;
    inner.style.padding = `${PAD}px`;
    this.inner = inner;
    this.pagesBefore = document.createElement("div");
    this.pagesAfter = document.createElement("div");
    this.pagesBefore.className = this.pagesAfter.className = "pages-spacer";
    this.pagesBefore.hidden = this.pagesAfter.hidden = true;
    inner.append(this.pagesBefore, this.pagesAfter);
    this.pagesEl.replaceChildren(inner);
    this.geo = null;
    this.pageRange = [0, 0];
    this.pagesBuilt = [0, 0];
    // Only the page pictures near the strip's view exist; two spacers stand for the others.
    this.thumbsBefore = document.createElement("div");
    this.thumbsAfter = document.createElement("div");
    this.thumbsBefore.className = this.thumbsAfter.className = "thumbs-spacer";
    this.thumbsEl.replaceChildren(this.thumbsBefore, this.thumbsAfter);
    this.pageEls = [];
    this.thumbEls = [];
    this.thumbRange = [0, 0];
    this.syncCount();
  }

  syncCount() {
    const count = this.doc.info.pages.length;
    // Pages past the end go; the others are sized and made by the next layout.
    for (let i = count; i < this.pageEls.length; i++) if (this.pageEls[i]) this.removePage(i);
    this.pageEls.length = Math.min(this.pageEls.length, count);
    this.geo = null;
    const pages = this.doc.info.pages;
    // Where each page picture sits in the strip, from the page sizes alone.
    const rem = parseFloat(getComputedStyle(document.documentElement).fontSize) || 16;
    this.thumbGap = 0.25 * rem;
    this.thumbPad = 0.75 * rem;
    this.thumbTops = new Array(count);
    this.thumbHeights = new Array(count);
    let top = 0;
    for (let i = 0; i < count; i++) {
      const { w, h } = pages[i];
      const s = Math.min(THUMB_W / (w || 1), THUMB_H / (h || 1));
      this.thumbHeights[i] = Math.max(1, Math.round(h * s)) + 2.25 * rem;
      this.thumbTops[i] = top;
      top += this.thumbHeights[i] + this.thumbGap;
    }
    for (const i of [...this.thumbsNear]) this.removeThumb(i);
    this.thumbRange = [0, 0];
    this.fillThumbs();
    this.markCurrent();
  }

  // Where every page sits at the current zoom, from the page list alone: rows of one page or of
  // a pair, their tops in the view's content, and each page's size in CSS pixels.
  measure() {
    const doc = this.doc;
    const pages = doc.info.pages;
    const count = pages.length;
    const geo = {
      count,
      spread: Boolean(doc.spread),
      widths: new Array(count),
      heights: new Array(count),
      rowOfPage: new Int32Array(count),
      rowFirst: [],
      rowTops: [],
      left: 0,
      right: 0,
      widest: 0,
      total: 2 * PAD,
    };
    for (let i = 0; i < count; i++) {
      const w = (geo.widths[i] = Math.max(1, Math.round(pages[i].w * doc.scale)));
      geo.heights[i] = Math.max(1, Math.round(pages[i].h * doc.scale));
      geo.widest = Math.max(geo.widest, w);
      if (i % 2) geo.left = Math.max(geo.left, w);
      else geo.right = Math.max(geo.right, w);
    }
    let top = PAD;
    for (let i = 0; i < count; ) {
      const row = this.rowOf(i);
      const r = geo.rowFirst.length;
      geo.rowFirst.push(row[0]);
      geo.rowTops.push(top);
      let tallest = 0;
      for (const j of row) {
        geo.rowOfPage[j] = r;
        tallest = Math.max(tallest, geo.heights[j]);
      }
      top += tallest + GAP;
      i = row[row.length - 1] + 1;
    }
    if (count) geo.total = top - GAP + PAD;
    return geo;
  }

  pageTop(i) {
    return this.geo.rowTops[this.geo.rowOfPage[i]];
  }

  // The last row whose top is at or above y (content coordinates), or the first row.
  rowAt(y) {
    return lastAtOrAbove(this.geo.rowTops, y);
  }

  // Makes the page placeholders around a view scrolled to y, and only those; the spacers keep
  // the rest of the document's height, so the scroll bar is as for every page.
  fillPages(y = this.pagesEl.scrollTop, force = false) {
    const geo = this.geo;
    if (!this.doc || !geo || !this.inner) return;
    const rows = geo.rowFirst.length;
    const view = this.pagesEl.clientHeight || 800;
    const at = rows ? this.rowAt(y) : 0;
    const a = rows ? Math.max(0, Math.min(this.rowAt(y - SCREENS_AROUND * view), at - ROWS_AROUND)) : 0;
    const b = rows ? Math.min(rows, Math.max(this.rowAt(y + (SCREENS_AROUND + 1) * view) + 1, at + ROWS_AROUND + 1)) : 0;
    if (force || a !== this.pageRange[0] || b !== this.pageRange[1]) this.makePages(a, b);
    this.updateNear(y);
  }

  makePages(a, b) {
    const geo = this.geo;
    const rows = geo.rowFirst.length;
    this.pageRange = [a, b];
    const first = a < rows ? geo.rowFirst[a] : geo.count;
    const end = b < rows ? geo.rowFirst[b] : geo.count;
    const [oldFirst, oldEnd] = this.pagesBuilt || [0, 0];
    for (let i = oldFirst; i < oldEnd; i++) if ((i < first || i >= end) && this.pageEls[i]) this.removePage(i);
    const made = [];
    let before = this.pagesBefore;
    for (let i = first; i < end; i++) {
      let el = this.pageEls[i];
      if (!el) {
        el = this.pageEls[i] = this.makePage(i);
        before.after(el);
        made.push(i);
      }
      before = el;
    }
    this.pagesBuilt = [first, end];
    const width = `${geo.spread ? 1 : geo.widest}px`;
    this.pagesBefore.hidden = a === 0;
    this.pagesBefore.style.height = `${a ? geo.rowTops[a] - PAD - GAP : 0}px`;
    this.pagesBefore.style.width = width;
    this.pagesAfter.hidden = b >= rows;
    this.pagesAfter.style.height = `${b < rows ? geo.total - PAD - geo.rowTops[b] : 0}px`;
    this.pagesAfter.style.width = width;
    if (made.length) this.pagesEl.dispatchEvent(new CustomEvent("pages-made", { detail: { doc: this.doc, pages: made } }));
  }

  makePage(i) {
    if (!this.pageModel) {
      const model = (this.pageModel = document.createElement("div"));
      model.className = "page";
      // A group, not a picture: form boxes and other controls sit on the page.
      model.setAttribute("role", "group");
      const img = document.createElement("img");
      img.alt = "";
      img.decoding = "async";
      model.append(img);
    }
    const el = this.pageModel.cloneNode(true);
    const label = `Page ${i + 1}`;
    el.dataset.i = i;
    el.dataset.label = label;
    el.setAttribute("aria-label", label);
    this.sizePage(el, i);
    return el;
  }

  sizePage(el, i) {
    el.style.width = `${this.geo.widths[i]}px`;
    el.style.height = `${this.geo.heights[i]}px`;
    // The first page stands alone on the right, as a book's cover does; then 2-3, 4-5...
    if (this.geo.spread) el.dataset.side = i % 2 ? "left" : "right";
    else delete el.dataset.side;
  }

  removePage(i) {
    const el = this.pageEls[i];
    delete this.pageEls[i];
    if (!el) return;
    // A box being typed in on a page that goes is left for the pages, as a click on them would
    // leave it (what was typed is taken), and the keys go on scrolling them.
    if (el.contains(document.activeElement)) this.pagesEl.focus({ preventScroll: true });
    this.near.delete(i);
    this.queue.drop(`p${i}`);
    showPicture(el.firstChild, null);
    el.remove();
  }

  makeThumb(i) {
    const count = this.doc.info.pages.length;
    const label = `Page ${i + 1}`;
    const thumb = document.createElement("button");
    thumb.type = "button";
    thumb.className = "thumb";
    thumb.dataset.i = i;
    // Only the current page's picture is in the Tab order; the arrow keys move between them.
    thumb.tabIndex = -1;
    const pic = document.createElement("span");
    pic.className = "thumb-pic";
    const timg = document.createElement("img");
    timg.alt = "";
    timg.draggable = false;
    timg.decoding = "async";
    pic.append(timg);
    const num = document.createElement("span");
    num.className = "thumb-num";
    num.textContent = String(i + 1);
    thumb.append(pic, num);
    thumb.setAttribute("aria-label", `${label} of ${count}`);
    thumb.title = `${label} - right-click for page tools, drag to move`;
    const { w, h } = this.doc.info.pages[i];
    const s = Math.min(THUMB_W / (w || 1), THUMB_H / (h || 1));
    pic.style.width = `${Math.max(1, Math.round(w * s))}px`;
    pic.style.height = `${Math.max(1, Math.round(h * s))}px`;
    thumb.style.height = `${this.thumbHeights[i]}px`;
    thumb.classList.toggle("bookmarked", this.thumbMarks.has(i));
    if (i === this.doc.cur) {
      thumb.classList.add("current");
      thumb.tabIndex = 0;
      thumb.setAttribute("aria-current", "page");
    }
    return thumb;
  }

  removeThumb(i) {
    this.thumbEls[i]?.remove();
    delete this.thumbEls[i];
    this.thumbsNear.delete(i);
    this.queue.drop(`t${i}`);
  }

  // The first page picture whose bottom is below y (strip content coordinates).
  thumbAt(y) {
    return lastAtOrAbove(this.thumbTops, y);
  }

  // Makes the page pictures within a screen of the strip's view, and only those.
  fillThumbs() {
    if (!this.doc || !this.thumbTops) return;
    const count = this.thumbTops.length;
    const strip = this.thumbsEl;
    const view = strip.clientHeight || 800;
    const y = strip.scrollTop - this.thumbPad;
    let a = count ? this.thumbAt(Math.max(0, y - view)) : 0;
    let b = count ? this.thumbAt(y + 2 * view) + 1 : 0;
    // While a picture is dragged, none is taken away.
    if (this.thumbDragging && this.thumbsNear.size) {
      a = Math.min(a, ...this.thumbsNear);
      b = Math.max(b, ...[...this.thumbsNear].map((i) => i + 1));
    }
    const [oldA, oldB] = this.thumbRange;
    if (a === oldA && b === oldB && this.thumbsNear.size === b - a) return;
    for (const i of [...this.thumbsNear]) if (i < a || i >= b) this.removeThumb(i);
    let before = this.thumbsBefore;
    for (let i = a; i < b; i++) {
      if (!this.thumbEls[i]) {
        this.thumbEls[i] = this.makeThumb(i);
        this.thumbsNear.add(i);
        before.after(this.thumbEls[i]);
        this.wantThumb(i);
      }
      before = this.thumbEls[i];
    }
    const [first, last] = [a, b];
    this.thumbRange = [a, b];
    const span = (from, to) => (to > from ? this.thumbTops[to - 1] + this.thumbHeights[to - 1] - this.thumbTops[from] : 0);
    this.thumbsBefore.style.height = `${span(0, first)}px`;
    this.thumbsBefore.hidden = first === 0;
    this.thumbsAfter.style.height = `${span(last, count)}px`;
    this.thumbsAfter.hidden = last >= count;
  }

  // The current page's picture is shown in the strip and takes the Tab stop.
  showThumb(i) {
    const strip = this.thumbsEl;
    if (!this.thumbTops || i >= this.thumbTops.length) return;
    const top = this.thumbTops[i] + this.thumbPad;
    const h = this.thumbHeights[i];
    if (top < strip.scrollTop || top + h > strip.scrollTop + strip.clientHeight) {
      strip.scrollTop = top - strip.clientHeight / 2 + h / 2;
    }
    this.fillThumbs();
    return this.thumbEls[i];
  }

  // The pages marked in the strip (bookmarks).
  markThumbs(pages) {
    this.thumbMarks = new Set(pages);
    for (const i of this.thumbsNear) this.thumbEls[i].classList.toggle("bookmarked", this.thumbMarks.has(i));
  }

  // Where a point of the view (client coordinates) lies on the document: the page under it and
  // how far into that page, as fractions of its size.
  pointAt({ x, y }) {
    const geo = this.geo;
    if (!geo || !geo.count) return null;
    const box = this.pagesEl.getBoundingClientRect();
    const vy = y - box.top - this.pagesEl.clientTop;
    const row = this.rowOf(geo.rowFirst[this.rowAt(this.pagesEl.scrollTop + vy)]);
    // Side by side, the page of the pair nearer the point.
    let i = row[0];
    let best = Infinity;
    for (const j of row) {
      const r = this.pageEls[j]?.getBoundingClientRect();
      const d = r ? Math.max(0, r.left - x, x - r.right) : Infinity;
      if (d < best) [best, i] = [d, j];
    }
    const el = this.pageEls[i];
    const r = el?.getBoundingClientRect();
    return {
      i,
      x,
      vy,
      fx: r && r.width ? (x - r.left) / r.width : 0.5,
      fy: (this.pagesEl.scrollTop + vy - this.pageTop(i)) / geo.heights[i],
    };
  }

  // After a new zoom, scrolls so that the point found by `pointAt` is where it was on screen.
  keepPoint(at) {
    const geo = this.geo;
    const y = Math.max(0, this.pageTop(at.i) + at.fy * geo.heights[at.i] - at.vy);
    this.fillPages(y);
    this.pagesEl.scrollTop = y;
    this.fillPages();
    const r = this.pageEls[at.i]?.getBoundingClientRect();
    if (r && this.pagesEl.scrollWidth > this.pagesEl.clientWidth) this.pagesEl.scrollLeft += r.left + at.fx * r.width - at.x;
  }

  // The middle of the view, in client coordinates.
  middle() {
    const box = this.pagesEl.getBoundingClientRect();
    return { x: box.left + this.pagesEl.clientLeft + this.pagesEl.clientWidth / 2, y: box.top + this.pagesEl.clientTop + this.pagesEl.clientHeight / 2 };
  }

  // Sizes the pages for the current zoom, keeping the same place in view: the top of the view,
  // or the point `at` found by `pointAt`.
  layout(at = null) {
    const doc = this.doc;
    const old = this.geo;
    // Fitting the page shows all of the current one, from its top.
    const offset = old && doc.cur < old.count && doc.fit !== "page"
      ? (this.pagesEl.scrollTop - old.rowTops[old.rowOfPage[doc.cur]]) / old.heights[doc.cur]
      : 0;
    const xCentre = this.pagesEl.scrollWidth > this.pagesEl.clientWidth
      ? (this.pagesEl.scrollLeft + this.pagesEl.clientWidth / 2) / this.pagesEl.scrollWidth
      : 0.5;
    const geo = (this.geo = this.measure());
    const spread = geo.spread;
    this.inner.classList.toggle("spread", spread);
    this.inner.style.columnGap = spread ? `${SPINE}px` : "";
    // The columns are as wide as their widest pages, made or not, so they hold still.
    this.inner.style.gridTemplateColumns = spread ? `${geo.left}px ${geo.right}px` : "";
    const [first, end] = this.pagesBuilt || [0, 0];
    for (let i = first; i < Math.min(end, geo.count); i++) if (this.pageEls[i]) this.sizePage(this.pageEls[i], i);
    // The spacers' heights change with the zoom: the pages are made again where the view goes.
    this.pageRange = [-1, -1];
    if (at && geo.count) this.keepPoint(at);
    else if (geo.count) this.scrollToPage(doc.cur, offset);
    else this.fillPages(0);
    if (!at && this.pagesEl.scrollWidth > this.pagesEl.clientWidth) {
      this.pagesEl.scrollLeft = xCentre * this.pagesEl.scrollWidth - this.pagesEl.clientWidth / 2;
    }
    $("zoom-level").textContent = `${Math.round((doc.scale / PX_PER_PT) * 100)}%`;
    for (const button of document.querySelectorAll('[data-act="fit-width"], [data-act="fit-page"]')) {
      button.setAttribute("aria-pressed", String(button.dataset.act === `fit-${doc.fit}`));
    }
    for (const button of document.querySelectorAll('[data-act="spread"]')) {
      button.setAttribute("aria-pressed", String(spread));
    }
    const size = `${doc.scale}:${spread}`;
    if (this.shownSize !== size) {
      this.shownSize = size;
      this.pagesEl.dispatchEvent(new CustomEvent("view-changed", { detail: { doc } }));
    }
  }

  // The pages shown in the same row as page i.
  rowOf(i) {
    if (!this.doc.spread) return [i];
    const first = i % 2 ? i : Math.max(0, i - 1);
    return first === 0 ? [0] : [first, first + 1].filter((j) => j < this.doc.info.pages.length);
  }

  // How wide the panels beside the pages are now (the find list, Ask, Translate...).
  asideWidth() {
    const body = this.pagesEl.parentElement;
    if (!body) return 0;
    return Math.max(0, body.clientWidth - this.thumbsEl.offsetWidth - this.pagesEl.offsetWidth);
  }

  fitScale(fit) {
    const doc = this.doc;
    const pages = doc.info.pages;
    // A panel opened or closed beside the pages leaves the zoom as it was: the width is fitted
    // as if the panels were as they were when the fit was chosen. The window's size still counts.
    const aside = this.asideWidth();
    if (doc.fitAside === undefined) doc.fitAside = aside;
    let width = Math.max(100, this.pagesEl.clientWidth + aside - doc.fitAside - 2 * PAD);
    // Side by side, the columns are as wide as their widest pages; a pixel is kept back for
    // the rounding of two page widths, which would otherwise bring a sideways scroll bar.
    let across = 1;
    if (doc.spread) {
      let left = 0;
      let right = 0;
      pages.forEach((p, i) => {
        if (i % 2) left = Math.max(left, p.w);
        else right = Math.max(right, p.w);
      });
      across = Math.max(1, left + right);
      width = Math.max(100, width - (left ? SPINE : 0) - 1);
    } else {
      for (const p of pages) across = Math.max(across, p.w);
    }
    if (fit === "width" || fit === "auto") {
      // Opening shows the width, but not bigger than a comfortable reading size.
      return fit === "auto" ? Math.min(width / across, AUTO_MAX * PX_PER_PT) : width / across;
    }
    const row = this.rowOf(Math.min(doc.cur, pages.length - 1));
    const tallest = Math.max(1, ...row.map((i) => pages[i]?.h || 1));
    const wide = doc.spread ? across : pages[row[0]]?.w || 1;
    const height = Math.max(100, this.pagesEl.clientHeight - 2 * PAD);
    return Math.min(width / wide, height / tallest);
  }

  applyFit(rerender = true) {
    const doc = this.doc;
    const scale = Math.min(5 * PX_PER_PT, Math.max(0.1, this.fitScale(doc.fit)));
    const changed = Math.abs(scale - doc.scale) > 0.001;
    doc.scale = scale;
    this.layout();
    if (changed && rerender) this.wantNear();
  }

  setFit(fit) {
    if (!this.doc) return;
    this.doc.fit = fit;
    this.doc.fitAside = this.asideWidth();
    this.applyFit();
    this.heldAt = this.pagesEl.scrollTop;
  }

  setSpread(on) {
    if (!this.doc) return;
    this.doc.spread = Boolean(on);
    if (this.doc.fit) this.applyFit();
    else this.layout();
    this.scrollToPage(this.doc.cur);
    this.heldAt = this.pagesEl.scrollTop;
    this.setCurrent(this.doc.cur);
    this.wantNear();
  }

  // Zooms one step in or out around a point of the view (client coordinates): the pointer's for
  // Ctrl+wheel, the middle of the view for the buttons and keys. What was there stays there.
  zoomStep(direction, point = null) {
    if (!this.doc) return;
    const box = this.pagesEl.getBoundingClientRect();
    const inside = point && point.x >= box.left && point.x < box.right && point.y >= box.top && point.y < box.bottom;
    const at = this.pointAt(inside ? point : this.middle());
    const now = this.doc.scale / PX_PER_PT;
    let next;
    if (direction > 0) next = ZOOMS.find((z) => z > now + 0.005) ?? ZOOMS[ZOOMS.length - 1];
    else next = [...ZOOMS].reverse().find((z) => z < now - 0.005) ?? ZOOMS[0];
    this.doc.fit = null;
    this.doc.scale = next * PX_PER_PT;
    this.layout(at);
    this.wantNear();
  }

  scrollToPage(i, offset = 0) {
    const geo = this.geo;
    if (!geo || !(i >= 0 && i < geo.count)) return;
    const y = this.pageTop(i) - PAD + offset * geo.heights[i] + (offset ? PAD : 0);
    // The pages there are made first: the view can't scroll past the end of what is laid out.
    this.fillPages(Math.max(0, y));
    this.pagesEl.scrollTop = y;
    this.fillPages();
  }

  goTo(i) {
    if (!this.doc) return;
    const count = this.doc.info.pages.length;
    i = Math.max(0, Math.min(count - 1, i));
    this.scrollToPage(i);
    this.heldAt = this.pagesEl.scrollTop;
    this.setCurrent(i);
  }

  trackCurrent() {
    if (!this.doc || !this.geo || !this.geo.count) return;
    // A page chosen by the person stays current until they scroll away from it.
    if (this.pagesEl.scrollTop === this.heldAt) return;
    this.heldAt = null;
    const y = this.pagesEl.scrollTop + Math.min(this.pagesEl.clientHeight * 0.35, 200);
    // The current page stays when it is in the row there, otherwise the row's first page
    // becomes current.
    const row = this.rowOf(this.geo.rowFirst[this.rowAt(y)]);
    let lo = row.includes(this.doc.cur) ? this.doc.cur : row[0];
    if (this.pagesEl.scrollTop + this.pagesEl.clientHeight >= this.pagesEl.scrollHeight - 2 && this.doc.cur > lo) return;
    this.setCurrent(lo);
  }

  setCurrent(i) {
    if (this.doc.cur !== i || !this.thumbEls[i]?.classList.contains("current")) {
      this.doc.cur = i;
      this.markCurrent();
    }
    this.onCurrent(this.doc);
  }

  markCurrent() {
    const cur = this.doc.cur;
    for (const el of this.thumbsEl.querySelectorAll(".thumb.current")) {
      el.classList.remove("current");
      el.removeAttribute("aria-current");
      el.tabIndex = -1;
    }
    const thumb = this.showThumb(cur);
    if (!thumb) return;
    thumb.classList.add("current");
    thumb.tabIndex = 0;
    thumb.setAttribute("aria-current", "page");
  }

  // The pages whose pictures are wanted: those in the view and near it, worked out as the view
  // moves, so the page in view is asked for before the strip's pictures of the same place. A
  // page that moves away lets its picture go.
  updateNear(y) {
    const geo = this.geo;
    const rows = geo.rowFirst.length;
    const view = this.pagesEl.clientHeight || 800;
    let first = 0;
    let end = 0;
    if (rows) {
      const b = this.rowAt(y + (1 + NEAR_SCREENS) * view);
      first = geo.rowFirst[this.rowAt(y - NEAR_SCREENS * view)];
      end = b + 1 < rows ? geo.rowFirst[b + 1] : geo.count;
    }
    for (const i of [...this.near]) {
      if (i >= first && i < end) continue;
      this.near.delete(i);
      this.queue.drop(`p${i}`);
      const el = this.pageEls[i];
      if (!el) continue;
      showPicture(el.firstChild, null);
      el.classList.remove("drawn");
      delete el.dataset.drawn;
    }
    for (let i = first; i < end; i++) {
      if (this.near.has(i)) continue;
      this.near.add(i);
      this.wantPage(i);
    }
  }

  wantNear() {
    for (const i of this.near) this.wantPage(i);
    for (const i of this.thumbsNear) this.wantThumb(i);
  }

  wantPage(i) {
    const doc = this.doc;
    const el = this.pageEls[i];
    if (!doc || !el) return;
    const zoom = this.renderZoom();
    const mark = `${doc.gen}:${zoom}`;
    if (el.dataset.drawn === mark) return;
    this.queue.want(`p${i}`, i, async () => {
      if (this.doc !== doc || !this.near.has(i) || this.renderZoom() !== zoom) return;
      const asked = (el.asked = (el.asked || 0) + 1);
      const answer = await (this.takeEarly(i, mark) || tabPicture(doc.tab, "render_page", [i, zoom]));
      // An answer overtaken by a later request for the page could show a state already undone.
      if (this.doc !== doc || this.pageEls[i] !== el || (el.asked !== asked && el.firstChild.getAttribute("src")))
        return forgetPicture(answer);
      if (answer.closed) return this.onClosed(doc.tab, answer.error);
      if (answer.error) {
        el.dataset.label = answer.error;
        return;
      }
      // A picture of an older state still beats an empty frame; the newer request replaces it.
      showPicture(el.firstChild, answer.src);
      el.classList.add("drawn");
      if (doc.gen === Number(mark.split(":")[0]) && this.renderZoom() === zoom) el.dataset.drawn = mark;
      this.pagesEl.dispatchEvent(new CustomEvent("page-drawn", { detail: { doc, i, el } }));
    });
  }

  wantThumb(i) {
    const doc = this.doc;
    const thumb = this.thumbEls[i];
    if (!doc || !thumb) return;
    const gen = doc.gen;
    const width = Math.round(parseFloat(thumb.firstChild.style.width) * this.dpr);
    const mark = `${gen}:${width}`;
    if (thumb.dataset.drawn === mark) return;
    this.queue.want(`t${i}`, i, async () => {
      if (this.doc !== doc || !this.thumbsNear.has(i)) return;
      const answer = await tabPicture(doc.tab, "thumbnail", [i, width]);
      if (this.doc !== doc || this.thumbEls[i] !== thumb) return forgetPicture(answer);
      if (answer.closed) return this.onClosed(doc.tab, answer.error);
      if (answer.error) return;
      showPicture(thumb.querySelector("img"), answer.src);
      if (doc.gen === gen) thumb.dataset.drawn = mark;
    });
  }

  // Page pictures: click to go to a page, right-click (or the menu key) for its tools, and drag
  // to move it; Alt+Up and Alt+Down move it from the keyboard.
  setUpThumbEvents() {
    const strip = this.thumbsEl;
    let drag = null;
    let swallowClick = false;

    const indexOf = (el) => Number(el.closest(".thumb").dataset.i);

    strip.addEventListener("click", (event) => {
      const thumb = event.target.closest(".thumb");
      if (!thumb) return;
      if (swallowClick) {
        swallowClick = false;
        return;
      }
      this.goTo(indexOf(thumb));
    });

    strip.addEventListener("contextmenu", (event) => {
      const thumb = event.target.closest(".thumb");
      if (!thumb) return;
      event.preventDefault();
      const i = indexOf(thumb);
      this.goTo(i);
      const box = thumb.getBoundingClientRect();
      const x = event.clientX || box.right - 8;
      const y = event.clientY || box.top + 8;
      this.onPageMenu(i, x, y, thumb);
    });

    strip.addEventListener("keydown", (event) => {
      const thumb = event.target.closest(".thumb");
      if (!thumb) return;
      const i = indexOf(thumb);
      const count = this.doc ? this.doc.info.pages.length : 0;
      if (event.key === "Delete" && count > 1) {
        event.preventDefault();
        this.onPageMenuAction("delete", i);
      } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
        event.preventDefault();
        const to = i + (event.key === "ArrowDown" ? 1 : -1);
        if (to < 0 || to >= count) return;
        if (event.altKey) {
          this.onMove(i, to);
        } else {
          this.goTo(to);
          this.thumbEls[to]?.focus();
        }
      }
    });

    const gapAt = (clientY) => {
      // The gap before thumb g, for g from 0 to the count.
      const y = clientY - strip.getBoundingClientRect().top + strip.scrollTop - this.thumbPad;
      let lo = 0;
      let hi = this.thumbTops.length;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (y > this.thumbTops[mid] + this.thumbHeights[mid] / 2) lo = mid + 1;
        else hi = mid;
      }
      return lo;
    };

    // The browser's own dragging of the picture would cancel the pointer and so the move.
    strip.addEventListener("dragstart", (event) => event.preventDefault());

    strip.addEventListener("pointerdown", (event) => {
      const thumb = event.target.closest(".thumb");
      if (!thumb || event.button !== 0 || !this.doc) return;
      drag = { i: indexOf(thumb), thumb, y0: event.clientY, active: false, gap: null, line: null, id: event.pointerId };
    });

    strip.addEventListener("pointermove", (event) => {
      if (!drag || event.pointerId !== drag.id) return;
      if (!drag.active) {
        if (Math.abs(event.clientY - drag.y0) < 6) return;
        drag.active = true;
        this.thumbDragging = true;
        drag.thumb.classList.add("dragging");
        drag.thumb.setPointerCapture(event.pointerId);
        drag.line = document.createElement("div");
        drag.line.className = "drop-line";
        strip.append(drag.line);
      }
      const box = strip.getBoundingClientRect();
      if (event.clientY < box.top + 30) strip.scrollTop -= 12;
      else if (event.clientY > box.bottom - 30) strip.scrollTop += 12;
      drag.gap = gapAt(event.clientY);
      const count = this.thumbTops.length;
      const last = count - 1;
      const top = this.thumbPad + (drag.gap < count ? this.thumbTops[drag.gap] - 3 : this.thumbTops[last] + this.thumbHeights[last] + 1);
      drag.line.style.top = `${top}px`;
    });

    const end = (event, commit) => {
      if (!drag || event.pointerId !== drag.id) return;
      const d = drag;
      drag = null;
      if (!d.active) return;
      this.thumbDragging = false;
      swallowClick = true;
      setTimeout(() => (swallowClick = false), 0);
      d.thumb.classList.remove("dragging");
      d.line?.remove();
      if (!commit || d.gap === null) return;
      const to = d.gap > d.i ? d.gap - 1 : d.gap;
      if (to !== d.i) this.onMove(d.i, to);
    };
    strip.addEventListener("pointerup", (event) => end(event, true));
    strip.addEventListener("pointercancel", (event) => end(event, false));
  }
}
