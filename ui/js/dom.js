// A small element builder. Text always goes in as text nodes, never as markup, so
// names and keys from the store cannot inject anything into the page.

export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name === 'class') el.className = value;
    else if (name === 'text') el.textContent = value;
    else if (name.startsWith('on') && typeof value === 'function') el.addEventListener(name.slice(2), value);
    else if (name === 'dataset') Object.assign(el.dataset, value);
    else if (name in el && typeof value !== 'string') el[name] = value;
    else el.setAttribute(name, value === true ? '' : String(value));
  }
  append(el, children);
  return el;
}

export function append(el, children) {
  for (const c of children.flat(Infinity)) {
    if (c === undefined || c === null || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return el;
}

// The icons shipped with the UI, by the names buckets carry.
export const ICONS = ['camera', 'film', 'musical-note', 'photo', 'document-text', 'archive-box', 'folder'];

// A bucket's icon: a shipped one by name, a short text (an emoji) as itself, else a folder.
export function icon(name, cls = 'icon') {
  if (ICONS.includes(name)) return h('img', { class: cls, src: `/icons/${name}.svg`, alt: '' });
  if (name && [...name].length <= 2) return h('span', { class: cls, 'aria-hidden': 'true', text: name });
  return h('img', { class: cls, src: '/icons/folder.svg', alt: '' });
}

export function clear(el) {
  while (el.firstChild) el.firstChild.remove();
  return el;
}

// A region that shows an error in words (role=alert, so screen readers read it out).
export function errorBox() {
  const box = h('p', { class: 'error', role: 'alert', hidden: true });
  box.show = (err) => {
    box.textContent = err ? (err.message || String(err)) : '';
    box.hidden = !err;
  };
  return box;
}

// A status line for quiet progress messages.
export function statusLine() {
  return h('p', { class: 'muted', role: 'status', 'aria-live': 'polite' });
}

// Runs fn at most once per `ms`, the last call winning (live updates come in bursts).
export function throttle(fn, ms) {
  let timer = null;
  let pending = false;
  return (...args) => {
    if (timer) {
      pending = true;
      return;
    }
    fn(...args);
    timer = setTimeout(function tick() {
      timer = null;
      if (pending) {
        pending = false;
        fn(...args);
        timer = setTimeout(tick, ms);
      }
    }, ms);
  };
}
