// The app shell: hash routes, the navigation, the live indicator and the page in view.
//
// Addresses: #/setup, #/buckets, #/buckets/{bucket}/{folder/...}, #/history/{bucket}/{key},
// #/conflicts, #/devices, #/activity, #/search?q=...
import { api, onSetupRequired } from './api.js';
import { EventStream } from './events.js';
import { clear, h } from './dom.js';
import * as setup from './pages/setup.js';
import * as buckets from './pages/buckets.js';
import * as browser from './pages/browser.js';
import * as history from './pages/history.js';
import * as conflicts from './pages/conflicts.js';
import * as devices from './pages/devices.js';
import * as activity from './pages/activity.js';
import * as search from './pages/search.js';

const main = document.getElementById('main');
const events = new EventStream(`ws://${location.host}/api/v1/events`);
let cleanup = null;
let setupComplete = null;
// The one request that asks whether the node is set up (null until asked).
let setupKnown = null;

// "#/history/photos/a%20b/c.jpg?x=1" → {section: "history", parts: ["photos", "a b", "c.jpg"], query}
export function parseHash(hash) {
  let s = hash.replace(/^#\/?/, '');
  let query = new URLSearchParams();
  const qi = s.indexOf('?');
  if (qi >= 0) {
    query = new URLSearchParams(s.slice(qi + 1));
    s = s.slice(0, qi);
  }
  const raw = s.split('/');
  const parts = raw.map((p) => {
    try {
      return decodeURIComponent(p);
    } catch (_) {
      return p;
    }
  });
  return { section: parts[0] || '', parts: parts.slice(1), query, trailingSlash: s.endsWith('/') };
}

const pages = { setup, buckets, browser, history, conflicts, devices, activity, search };

async function route() {
  if (cleanup) {
    try {
      cleanup();
    } catch (_) { /* a page's cleanup must not stop the next page */ }
    cleanup = null;
  }
  const r = parseHash(location.hash);
  if (setupComplete === null) {
    setupKnown = setupKnown || api('GET', '/api/v1/setup/status').then((st) => st.setup_complete, () => false)
      .then((done) => {
        if (setupComplete === null) setupComplete = done;
      });
    // Only the bare address needs the answer first (it decides the page); a page's own
    // requests meet the setup gate anyway, so they need not wait for it.
    if (!r.section) await setupKnown;
  }
  let section = r.section;
  if (!section) {
    location.replace(setupComplete ? '#/buckets' : '#/setup');
    return;
  }
  let page = pages[section];
  let params = r;
  if (section === 'buckets' && r.parts.length > 0 && r.parts[0] !== '') {
    page = browser;
    params = { bucket: r.parts[0], folder: folderOf(r.parts.slice(1)) };
  } else if (section === 'history') {
    params = { bucket: r.parts[0] || '', key: r.parts.slice(1).join('/') };
  }
  for (const a of document.querySelectorAll('#nav a')) {
    const current = a.dataset.section === (section === 'browser' ? 'buckets' : section);
    if (current) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  clear(main);
  if (!page) {
    main.append(h('h1', { text: 'Not found' }), h('p', {}, 'There is no page at this address. ', h('a', { href: '#/buckets', text: 'Go to the buckets' })));
    return;
  }
  const ctx = {
    events,
    setupChanged: (v) => {
      setupComplete = v;
    },
  };
  try {
    cleanup = (await page.render(main, params, ctx)) || null;
  } catch (e) {
    main.append(h('p', { class: 'error', role: 'alert', text: e.message || String(e) }));
  }
}

// ["2024", "trip", ""] → "2024/trip/"
function folderOf(parts) {
  const segs = parts.filter((p) => p !== '');
  return segs.length ? segs.join('/') + '/' : '';
}

onSetupRequired(() => {
  setupComplete = false;
  if (!location.hash.startsWith('#/setup')) location.hash = '#/setup';
});

const live = document.getElementById('live');
events.onState((s) => {
  live.textContent = { live: 'live', connecting: 'connecting…' }[s] || 'reconnecting…';
  live.className = 'live ' + s;
});

// The conflicts counter in the navigation follows object changes.
const conflictCount = document.getElementById('conflict-count');
async function refreshConflictCount() {
  try {
    const list = await api('GET', '/api/v1/conflicts');
    conflictCount.textContent = String(list.length);
    conflictCount.hidden = list.length === 0;
    conflictCount.setAttribute('aria-label', `${list.length} unresolved`);
  } catch (_) {
    conflictCount.hidden = true;
  }
}
let countTimer = null;
events.on((ev) => {
  if (setupComplete && (ev.type === 'object' || ev.type === 'reconnect')) {
    clearTimeout(countTimer);
    countTimer = setTimeout(refreshConflictCount, 300);
  }
});

window.addEventListener('hashchange', () => {
  route();
  main.focus({ preventScroll: true });
});
route().then(() => setupKnown).then(() => {
  if (setupComplete) refreshConflictCount();
});
