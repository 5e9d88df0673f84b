// Search across the keys of every bucket.
import { api, contentURL, encodeKey } from '../api.js';
import { clear, errorBox, h } from '../dom.js';
import { bytes, isImage, time } from '../format.js';

export async function render(main, { query }) {
  const err = errorBox();
  const q = query.get('q') || '';
  const input = h('input', { id: 'search-q', type: 'search', value: q, autocomplete: 'off' });
  const status = h('p', { class: 'muted', role: 'status', 'aria-live': 'polite' });
  const body = h('tbody');
  const form = h('form', {
    role: 'search',
    class: 'row',
    onsubmit: (e) => {
      e.preventDefault();
      location.hash = '#/search?' + new URLSearchParams({ q: input.value.trim() });
    },
  }, h('label', { for: 'search-q', text: 'Search keys' }), input, h('button', { type: 'submit', class: 'primary', text: 'Search' }));
  main.append(h('h1', { text: 'Search' }), form, err, status,
    h('table', { class: 'list' }, h('thead', {}, h('tr', {},
      ['', 'Bucket', 'Key', 'Size', 'Modified'].map((t) => h('th', { scope: 'col', text: t })))), body));
  input.focus();
  if (!q.trim()) return;
  try {
    const rows = await api('GET', '/api/v1/search?' + new URLSearchParams({ q, 'max-keys': '500' }));
    status.textContent = rows.length === 0 ? 'Nothing found.' : `${rows.length}${rows.length === 500 ? '+' : ''} found`;
    clear(body);
    for (const r of rows) {
      const folder = r.key.includes('/') ? r.key.slice(0, r.key.lastIndexOf('/') + 1) : '';
      body.append(h('tr', {},
        h('td', {}, isImage(r.contentType, r.key) ? h('img', { class: 'mini', alt: '', loading: 'lazy', width: 48, height: 48, src: contentURL(r.bucket, r.key, { preview: 128 }) }) : ''),
        h('td', {}, h('a', { href: '#/buckets/' + encodeURIComponent(r.bucket) + '/' + encodeKey(folder), text: r.bucket })),
        h('td', {}, h('a', { href: '#/history/' + encodeURIComponent(r.bucket) + '/' + encodeKey(r.key), text: r.key })),
        h('td', { text: bytes(r.size) }), h('td', { text: time(r.lastModified) })));
    }
  } catch (e) {
    err.show(e);
  }
}
