// The list's row nodes, in order, held in blocks of a few dozen rows. A library holds up to
// some 37,000 items, and WebKit's layout, paint and hit-testing walk every child of a box: with
// the rows in blocks they walk the blocks and the rows of the blocks they reach. A block far
// from the view keeps its rows in the document but gives them no boxes (a fixed height stands in
// for them), so a row out of view costs its nodes alone, and a block is given its boxes again
// before it comes into view: when the list scrolls (the scroll event comes before the frame
// that shows the new place) and whenever rows are placed, so a row is only ever shown laid out
// and answers a press the moment it appears. Rows made far from the view get no boxes at all;
// while the view is at the list's end, the rows that come at the end get them, so a view that
// follows the end (scrolled there before the next frame) finds them laid out.

const BLOCK_ROWS = 64; // rows a block is filled with at the end of the list
const MOST_ROWS = 2 * BLOCK_ROWS; // a block that grows past this by rows put inside is split
// Blocks within this many view heights of the view have their boxes; those beyond the second
// margin lose them, so a small scroll back and forth changes nothing.
const NEAR = 1;
const FAR = 2;

const farHeight = new WeakMap(); // block -> its height in px while far (no boxes)

let rowHeight = 56; // px: the height a far row stands in for, as the drawn rows measure

export class RowList {
  constructor(container, view) {
    this.container = container; // holds the blocks
    this.view = view; // the scrolled box
    this.near = new Set(); // blocks with their boxes
    this.atEnd = null; // since the last placing, whether the view was at the list's end before rows came there
    this.placing = false;
    // Hidden nodes put in the list (the rows module's mark between job and library rows): they
    // take no height. Held here, so a block's rows are counted without looking through them.
    this.marks = new Set();
    view.addEventListener('scroll', () => this.place(), { passive: true });
    new ResizeObserver(() => this.place()).observe(view);
  }

  first() {
    return this.container.firstElementChild?.firstElementChild ?? null;
  }

  next(node) {
    return node.nextElementSibling ?? node.parentNode.nextElementSibling?.firstElementChild ?? null;
  }

  previous(node) {
    return node.previousElementSibling ?? node.parentNode.previousElementSibling?.lastElementChild ?? null;
  }

  // The rows of a block that take a height: a mark counted as a row would make every stand-in
  // height too low.
  rowsIn(block) {
    let count = block.childElementCount;
    for (const mark of this.marks) if (mark.parentNode === block) count -= 1;
    return count;
  }

  // Puts `node` (new, or already in the list) before `before` (null: at the end).
  insertBefore(node, before) {
    if (node === before) return;
    if (node.parentNode) this.remove(node);
    if (node.hidden) this.marks.add(node);
    let block;
    if (before) {
      block = before.parentNode;
      // Before a block's first row is at the end of the block before it: rows put one after the
      // other before the same node (a drop's, before the library's rows) fill blocks in turn and
      // are never moved again by a split.
      if (before === block.firstElementChild) {
        const previous = block.previousElementSibling;
        block = previous && previous.childElementCount < BLOCK_ROWS ? previous : this.addBlockBefore(block);
        before = null;
      }
    } else {
      this.atEnd ??= this.viewAtEnd();
      block = this.container.lastElementChild;
      if (!block || block.childElementCount >= BLOCK_ROWS) block = this.addBlock(null);
    }
    this.grow(block, 1);
    block.insertBefore(node, before);
    if (block.childElementCount > MOST_ROWS) this.split(block);
  }

  remove(node) {
    const block = node.parentNode;
    if (!block) return;
    this.grow(block, -1);
    node.remove();
    if (!block.firstElementChild) {
      this.near.delete(block);
      block.remove();
    }
  }

  // Takes `node` and every row after it out of the list, whole blocks at a time; gives the
  // nodes taken.
  removeFrom(node) {
    const taken = [];
    const first = node.parentNode;
    let block = first.nextElementSibling;
    for (let row = node; row; ) {
      const after = row.nextElementSibling;
      taken.push(row);
      this.remove(row);
      row = after;
    }
    while (block) {
      const after = block.nextElementSibling;
      taken.push(...block.children);
      this.near.delete(block);
      block.remove();
      block = after;
    }
    return taken;
  }

  // A new block, far until placed; `after`: the block it follows (null: at the end).
  addBlock(after) {
    return this.addBlockBefore(after ? after.nextElementSibling : null);
  }

  addBlockBefore(next) {
    const block = document.createElement('div');
    block.className = 'rows-block';
    block.setAttribute('role', 'none');
    this.container.insertBefore(block, next);
    this.setFar(block, 0);
    this.placeSoon();
    return block;
  }

  // A far block's stand-in height follows the rows put in or taken out.
  grow(block, rows) {
    const height = farHeight.get(block);
    if (height === undefined) return;
    const count = this.rowsIn(block);
    const each = count ? height / count : rowHeight;
    this.setFar(block, Math.max(0, height + rows * each));
  }

  setFar(block, height) {
    farHeight.set(block, height);
    block.classList.add('far');
    block.style.height = `${height}px`;
  }

  show(block) {
    this.near.add(block);
    farHeight.delete(block);
    block.classList.remove('far');
    block.style.height = '';
  }

  // The block's rows past the first BLOCK_ROWS go to a new block after it. That block starts
  // far, even when the split one was near (the next placing gives it its boxes if it is near
  // the view): rows put in the middle of the list, before the library's rows, come into the
  // block where the last came, and a block that kept its boxes as it split would give them to
  // every such row, however far from the view.
  split(block) {
    const fresh = this.addBlock(block);
    const moved = [...block.children].slice(BLOCK_ROWS);
    const focused = document.activeElement;
    const far = farHeight.has(block);
    const each = far ? farHeight.get(block) / Math.max(this.rowsIn(block), 1) : rowHeight;
    const keepsFocus = !far && moved.some((node) => node.contains(focused));
    if (keepsFocus) this.show(fresh);
    fresh.append(...moved);
    if (far) this.setFar(block, each * this.rowsIn(block));
    if (!keepsFocus) this.setFar(fresh, each * this.rowsIn(fresh));
    // A node that moves loses the focus; it goes back.
    if (focused && focused.isConnected && document.activeElement !== focused) focused.focus({ preventScroll: true });
  }

  // Placed before the next frame: after rows came or went, what is in view may be a far block.
  placeSoon() {
    if (this.placing) return;
    this.placing = true;
    const placed = () => {
      if (!this.placing) return;
      this.placing = false;
      this.place();
    };
    requestAnimationFrame(placed);
    // A hidden window draws no frames.
    if (document.visibilityState === 'hidden') setTimeout(placed, 100);
  }

  // Gives boxes to the blocks near the view and takes them from those far from it. The block
  // that holds the focus keeps its boxes, so the focus stays.
  place() {
    const { container, view } = this;
    if (container.hidden || !container.firstElementChild) return;
    const height = Math.max(view.clientHeight, 1);
    // Offsets are from the view's own box (the list's offset parent), scrolled content included.
    const top = view.scrollTop;
    const keptFrom = top - FAR * height;
    const keptTo = top + (1 + FAR) * height;
    const focused = document.activeElement;
    // Measured before any block changes, while the layout is clean; the rows drawn give the
    // height a far row stands in for.
    const leaving = [];
    let drawnHeight = 0;
    let drawnRows = 0;
    for (const block of this.near) {
      const from = block.offsetTop;
      const to = from + block.offsetHeight;
      drawnHeight += to - from;
      drawnRows += this.rowsIn(block);
      if ((to < keptFrom || from > keptTo) && !block.contains(focused)) leaving.push([block, to - from]);
    }
    if (drawnRows) rowHeight = drawnHeight / drawnRows;
    for (const [block, measured] of leaving) {
      this.near.delete(block);
      this.setFar(block, measured);
    }
    // A block given its boxes may take another height than its stand-in and move those after
    // it: placed again until nothing near the view is far.
    const from = top - NEAR * height;
    const to = top + (1 + NEAR) * height;
    for (let pass = 0, shown = true; shown && pass < 4; pass += 1) {
      shown = false;
      for (let block = this.firstBlockEndingAfter(from); block; block = block.nextElementSibling) {
        if (block.offsetTop > to) break;
        if (!this.near.has(block)) {
          this.show(block);
          shown = true;
        }
      }
    }
    if (this.atEnd) {
      let covered = 0;
      for (let block = container.lastElementChild; block && covered < (1 + NEAR) * height; ) {
        covered += block.offsetHeight;
        if (!this.near.has(block)) this.show(block);
        block = block.previousElementSibling;
      }
    }
    this.atEnd = null;
  }

  viewAtEnd() {
    const { container, view } = this;
    if (container.hidden) return false;
    const bottom = view.scrollTop + (1 + NEAR) * view.clientHeight;
    return bottom >= container.offsetTop + container.offsetHeight;
  }

  // Blocks are in order of their offsets: the first that ends below `y`, by bisection.
  firstBlockEndingAfter(y) {
    const blocks = this.container.children;
    let low = 0;
    let high = blocks.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      const block = blocks[middle];
      if (block.offsetTop + block.offsetHeight <= y) low = middle + 1;
      else high = middle;
    }
    return blocks[low] ?? null;
  }
}
