// Where the keyboard goes when the element that has it leaves the page or is turned off under it:
// a row removed or drawn anew, a list that refreshes, a screen that changes, a button that waits
// for its action. The page would hand the focus to <body>, and the next Tab would start again at
// the top of the window. Instead the element comes back once it can take the focus again, and a
// removed one is replaced by its like at the same place: the same button of the row that now
// stands where its row stood (the next one, or the one before at the end of a list), else the
// nearest control around it; a whole screen replaced gives the focus to the content area. One
// that stays off once its action has run hands the focus to the nearest control that is on.

const TABBABLE = "button, input, select, textarea, a[href], [tabindex]";

// Each ancestor of a focused element, nearest first, with the position in it of the child that
// led to the element.
type Trail = { parent: Element; index: number }[];

const trails = new WeakMap<Element, Trail>();
// The element that last had the focus, and the one waiting to have it back.
let last: HTMLElement | null = null;
let lost: HTMLElement | null = null;
// Whether what `lost` waits for has run: it has been seen busy with its action, or it opened a
// layer that has done its work and closed. Turned off after that, it stays off (nothing is left
// to commit, say) and is not waited for.
let ran = false;

function trailOf(el: Element): Trail {
  const out: Trail = [];
  for (let child = el, parent = el.parentElement; parent; child = parent, parent = parent.parentElement)
    out.push({ parent, index: [...parent.children].indexOf(child) });
  return out;
}

// In the Tab order when it is not turned off: drawn, and not taken out with tabindex -1.
function tabbable(el: Element): el is HTMLElement {
  return el instanceof HTMLElement && el.tabIndex >= 0 && el.getClientRects().length > 0;
}

function usable(el: HTMLElement): boolean {
  return el.isConnected && !el.matches(":disabled") && el.getClientRects().length > 0;
}

const labelOf = (el: Element) => (el.getAttribute("aria-label") ?? el.textContent ?? "").trim();

// The control that stands for `el`, on the page but off for good: the next one after it in the
// nearest surroundings that hold any, else the one before it there; the content area when none do.
function nearby(el: HTMLElement): HTMLElement | null {
  const content = document.getElementById("content");
  for (let box = el.parentElement; box && box !== content && box !== document.body; box = box.parentElement) {
    const all = [...box.querySelectorAll(TABBABLE)].filter(
      (c): c is HTMLElement => c !== el && tabbable(c) && usable(c),
    );
    const to = all.find((c) => (el.compareDocumentPosition(c) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0) ?? all.at(-1);
    if (to) return to;
  }
  return content;
}

// The control in `box` that stands for `gone`: one of the same kind and label; else one whose
// label starts with the same word, as a row's buttons name their row ("Close Beta" stands for
// "Close Alpha"); else the first.
function likeIn(box: Element, gone: HTMLElement): HTMLElement | null {
  const all = [box, ...box.querySelectorAll(TABBABLE)].filter(tabbable);
  const label = labelOf(gone);
  const word = (text: string) => text.split(/\s+/, 1)[0];
  const same = (el: HTMLElement) => el.tagName === gone.tagName;
  return (
    all.find((el) => same(el) && labelOf(el) === label) ??
    all.find((el) => same(el) && label !== "" && word(labelOf(el)) === word(label)) ??
    all[0] ??
    null
  );
}

// What takes the place of `gone`, or null when nothing should: an element of a dialog that has
// closed is the dialog's to give back (see returnFocus).
function replacement(gone: HTMLElement): HTMLElement | null {
  const trail = trails.get(gone) ?? [];
  const content = document.getElementById("content");
  for (const { parent, index } of trail) {
    if (!parent.isConnected) {
      if (parent.getAttribute("role") === "dialog") return null;
      continue;
    }
    if (parent === content) return content;
    const kids = [...parent.children];
    const near = [...kids.slice(index), ...kids.slice(0, index).reverse()];
    for (const kid of near) {
      const like = likeIn(kid, gone);
      if (like) return like;
    }
    if (tabbable(parent)) return parent;
  }
  return content;
}

function check(): void {
  const active = document.activeElement;
  if (active && active !== document.body) {
    lost = null;
    return;
  }
  if (!lost && last && !usable(last)) {
    lost = last;
    ran = false;
  }
  // A replacement that is itself turned off is waited for in turn.
  for (let i = 0; lost && i < 4; i++) {
    if (usable(lost)) {
      const el = lost;
      lost = null;
      el.focus();
      return;
    }
    if (lost.isConnected) {
      if (lost.getAttribute("aria-busy") === "true") ran = true;
      else if (ran) {
        const to = nearby(lost);
        lost = null;
        to?.focus();
      }
      return;
    }
    const next = replacement(lost);
    if (next && !trails.has(next)) trails.set(next, trailOf(next));
    lost = next;
    ran = false;
  }
}

// The focus back on `el`, where a layer that took it (a dialog, the find bar) is closing; when
// `el` has gone meanwhile, or waits for its action, as for any element that lost the focus.
export function returnFocus(el: Element | null): void {
  if (!(el instanceof HTMLElement) || el === document.body) return;
  if (usable(el)) {
    el.focus();
    return;
  }
  lost = el;
  ran = true;
  queueMicrotask(check);
}

// The Tab key, with Shift too: WebKitGTK names Shift+Tab's key (GTK's left tab) "Unidentified",
// and only its code says Tab.
export function isTab(e: KeyboardEvent): boolean {
  return e.key === "Tab" || (e.key === "Unidentified" && e.code === "Tab");
}

// A control that Tab stops at: in the Tab order, on, and drawn visible.
function stop(el: Element): el is HTMLElement {
  return tabbable(el) && usable(el) && getComputedStyle(el).visibility !== "hidden";
}

// The first stop of the page, or the last one with `fromEnd`.
function endStop(fromEnd: boolean): HTMLElement | null {
  const all = document.querySelectorAll(TABBABLE);
  for (let i = 0; i < all.length; i++) {
    const el = all[fromEnd ? all.length - 1 - i : i]!;
    if (stop(el)) return el;
  }
  return null;
}

// Tab from the last stop of the page goes round to the first one, and Shift+Tab from the first
// to the last, in the same press. Left alone the web view hands that press to the window, which
// gives the keyboard back to the page itself with no control focused, and only the press after
// reaches a control. A key that something on the page took for itself (a dialog keeping Tab
// inside, a terminal) is left to it.
function tabRound(e: KeyboardEvent): void {
  if (!isTab(e) || e.defaultPrevented || e.ctrlKey || e.altKey || e.metaKey) return;
  const from = document.activeElement;
  if (!(from instanceof HTMLElement) || from === document.body) return;
  const edge = endStop(!e.shiftKey);
  if (!edge) return;
  const at = from.compareDocumentPosition(edge);
  // Nothing left beyond the control in that direction (the edge is the control itself, or lies
  // behind it or inside it).
  const none =
    edge === from ||
    (e.shiftKey
      ? (at & Node.DOCUMENT_POSITION_FOLLOWING) !== 0
      : (at & (Node.DOCUMENT_POSITION_PRECEDING | Node.DOCUMENT_POSITION_CONTAINS)) !== 0);
  if (!none) return;
  const to = endStop(e.shiftKey);
  if (!to) return;
  e.preventDefault();
  to.focus();
}

// Follows the focus in the page from now on, and takes Tab round the page's ends.
export function keepFocus(): void {
  window.addEventListener("keydown", tabRound);
  document.addEventListener(
    "focusin",
    (e) => {
      if (!(e.target instanceof HTMLElement)) return;
      last = e.target;
      lost = null;
      ran = false;
      trails.set(last, trailOf(last));
    },
    true,
  );
  // A focus that leaves a control that could keep it was moved by the user (a click on nothing,
  // another window): nothing is brought back. One that leaves a control turned off under it is
  // waited for, even when the control is on again by the time the page has been drawn.
  document.addEventListener(
    "focusout",
    (e) => {
      if (e.target !== last || !last) return;
      if (usable(last)) last = null;
      else if (!e.relatedTarget) {
        lost = last;
        ran = false;
      }
    },
    true,
  );
  new MutationObserver(check).observe(document.body, {
    childList: true,
    subtree: true,
    attributes: true,
    attributeFilter: ["disabled", "hidden", "aria-busy"],
  });
}

// The focus on the next control after `box` in the Tab order (the one before it when
// `backwards`), going round at the ends of the page: the way out of an element that takes Tab
// for itself.
export function focusBeyond(box: Element, backwards: boolean): void {
  const all = [...document.querySelectorAll(TABBABLE)].filter(
    (el): el is HTMLElement => tabbable(el) && usable(el) && !box.contains(el),
  );
  const after = (el: Element) => (box.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
  const to = backwards
    ? ([...all].reverse().find((el) => !after(el)) ?? all[all.length - 1])
    : (all.find(after) ?? all[0]);
  to?.focus();
}
