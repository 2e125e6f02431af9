// The page's side of the shell bridge. Outside the shell every call fails plainly.
export const inShell = typeof window.tamberly === "object" && window.tamberly !== null;

export function invoke(name, args = {}) {
  if (!inShell) return Promise.reject("not running in Quillmore");
  return window.tamberly.invoke(name, args);
}

export function listen(event, fn) {
  if (!inShell) return () => {};
  return window.tamberly.listen(event, fn);
}

// The text of a failed call: the shell rejects with the command's error text.
export function errorText(e) {
  if (typeof e === "string") return e;
  if (e && typeof e.message === "string") return e.message;
  return String(e);
}

// Makes an element: el("p", {class: "x"}, "text", child...).
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === "class") node.className = v;
    else if (k.startsWith("data-")) node.setAttribute(k, v);
    else node[k] = v;
  }
  for (const c of children) {
    if (c === null || c === undefined) continue;
    node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return node;
}
