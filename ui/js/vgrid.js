// A grid of equal tiles of which only the rows near the visible part of the window are
// in the document: a folder of 10,000 photos costs the page a few screens of tiles,
// and padding above and below stands for the rest, so the scroll bar stays true.
//
// The grid's columns come from its CSS (grid-template-columns with auto-fill), the row
// height from a rendered tile, so the layout follows the style sheet and the window
// size. Tiles keep their elements while they stay in range; a focused tile is never
// detached by a re-render of the rows around it.

const BUFFER_ROWS = 3; // rows kept above and below the visible ones

export class VirtualGrid {
  // ul: the grid element; make(item, index) builds a tile's <li>; drop(li) releases
  // what a tile holds once it leaves the document.
  constructor(ul, make, drop = () => {}) {
    this.ul = ul;
    this.make = make;
    this.drop = drop;
    this.items = [];
    this.from = 0; // index of the first tile in the document
    this.els = []; // the tiles in the document, in order
    this.frame = 0;
    this.schedule = () => {
      if (!this.frame) this.frame = requestAnimationFrame(() => this.render());
    };
    window.addEventListener('scroll', this.schedule, { passive: true });
    window.addEventListener('resize', this.schedule);
  }

  // Replaces the items (a listing read afresh).
  reset(items = []) {
    for (const el of this.els) this.drop(el);
    this.items = items;
    this.from = 0;
    this.els = [];
    this.ul.replaceChildren();
    this.render();
  }

  // Adds items at the end (the next page of a listing).
  append(more) {
    this.items.push(...more);
    this.render();
  }

  get length() {
    return this.items.length;
  }

  destroy() {
    window.removeEventListener('scroll', this.schedule);
    window.removeEventListener('resize', this.schedule);
    if (this.frame) cancelAnimationFrame(this.frame);
    this.reset();
  }

  render() {
    this.frame = 0;
    const { ul, items } = this;
    if (!ul.isConnected) return;
    const n = items.length;
    if (n === 0) {
      this.place(0, 0, 0, 0);
      return;
    }
    // Reads first, then writes: one layout per frame.
    const cs = getComputedStyle(ul);
    const cols = Math.max(1, cs.gridTemplateColumns.split(' ').filter(Boolean).length);
    const gap = parseFloat(cs.rowGap) || 0;
    let tile = ul.firstElementChild;
    if (!tile) {
      this.place(0, 1, 0, 0); // one tile to measure the rows by
      tile = ul.firstElementChild;
    }
    const rowH = tile.getBoundingClientRect().height + gap;
    const top = ul.getBoundingClientRect().top;
    const rows = Math.ceil(n / cols);
    const first = Math.min(rows - 1, Math.max(0, Math.floor(-top / rowH) - BUFFER_ROWS));
    const last = Math.max(first, Math.min(rows - 1, Math.floor((window.innerHeight - top) / rowH) + BUFFER_ROWS));
    this.place(first * cols, Math.min(n, (last + 1) * cols), first * rowH, (rows - 1 - last) * rowH);
  }

  // Puts tiles [from, to) into the document, keeping those already there.
  place(from, to, padTop, padBottom) {
    const { ul } = this;
    const oldFrom = this.from;
    const oldTo = this.from + this.els.length;
    const kept = [];
    this.els.forEach((el, k) => {
      const i = oldFrom + k;
      if (i >= from && i < to) {
        kept.push(el);
      } else {
        el.remove();
        this.drop(el);
      }
    });
    const build = (a, b) => {
      const out = [];
      for (let i = a; i < b; i++) out.push(this.make(this.items[i], i));
      return out;
    };
    let before;
    let after;
    if (kept.length === 0) {
      before = [];
      after = build(from, to);
    } else {
      const keptFrom = Math.max(from, oldFrom);
      const keptTo = Math.min(to, oldTo);
      before = build(from, keptFrom);
      after = build(keptTo, to);
    }
    if (before.length) ul.prepend(...before);
    if (after.length) ul.append(...after);
    this.from = from;
    this.els = [...before, ...kept, ...after];
    ul.style.paddingTop = `${Math.max(0, padTop)}px`;
    ul.style.paddingBottom = `${Math.max(0, padBottom)}px`;
  }
}
