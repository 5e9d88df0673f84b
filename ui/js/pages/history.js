// An object's versions, newest first: device, time, size; open, download, restore.
import { api, bucketPath, contentURL, encodeKey, names } from '../api.js';
import { clear, errorBox, h, throttle } from '../dom.js';
import { baseName, bytes, isImage, shortID, time } from '../format.js';

export async function render(main, { bucket, key }, ctx) {
  const err = errorBox();
  const status = h('p', { class: 'muted', role: 'status', 'aria-live': 'polite' });
  const body = h('tbody');
  const folder = key.includes('/') ? key.slice(0, key.lastIndexOf('/') + 1) : '';
  main.append(
    h('nav', { 'aria-label': 'Folder', class: 'crumbs' }, h('ol', {},
      h('li', {}, h('a', { href: '#/buckets', text: 'Buckets' })),
      h('li', {}, h('a', { href: '#/buckets/' + encodeURIComponent(bucket) + '/' + encodeKey(folder), text: bucket + (folder ? '/' + folder : '') })))),
    h('h1', {}, 'History of ', h('span', { class: 'key', text: baseName(key) })),
    err, status,
    h('table', { class: 'list history' },
      h('thead', {}, h('tr', {},
        ['', 'Time', 'Device', 'Size', 'Type', 'State', 'Actions'].map((t) => h('th', { scope: 'col', text: t })))),
      body));

  async function load() {
    let versions;
    let known;
    try {
      [versions, known] = await Promise.all([
        api('GET', bucketPath(bucket) + '/versions/' + encodeKey(key) + '?limit=200'),
        names(),
      ]);
      err.show(null);
    } catch (e) {
      err.show(e.message === 'no such key' ? new Error('This object has no versions.') : e);
      return;
    }
    clear(body);
    for (const v of versions) {
      const device = known.deviceByNode.get(v.author_node) || shortID(v.author_node);
      const state = v.deleted ? 'deleted' : v.is_current ? 'current' : '';
      const actions = h('div', { class: 'row' });
      if (!v.deleted) {
        actions.append(
          h('a', { class: 'button small', href: contentURL(bucket, key, { version: v.version_id }), target: '_blank', rel: 'noopener', text: 'Open' }),
          h('a', { class: 'button small', href: contentURL(bucket, key, { version: v.version_id, download: true }), download: baseName(key), text: 'Download' }));
        if (!v.is_current) {
          actions.append(h('button', {
            type: 'button',
            class: 'small primary',
            text: 'Restore',
            'aria-label': `Restore the version of ${time(v.created_wall)}`,
            onclick: async () => {
              try {
                await api('POST', bucketPath(bucket) + '/restore/' + encodeKey(key), { version_id: v.version_id });
                status.textContent = `Restored the version of ${time(v.created_wall)}.`;
                await load();
              } catch (e) {
                err.show(e);
              }
            },
          }));
        }
      }
      const pic = !v.deleted && isImage(v.content_type, key)
        ? h('img', { class: 'mini', alt: '', loading: 'lazy', width: 64, height: 64, src: contentURL(bucket, key, { version: v.version_id, preview: 128 }) })
        : null;
      body.append(h('tr', { class: state, dataset: { version: v.version_id } },
        h('td', {}, pic), h('td', { text: time(v.created_wall) }), h('td', { text: device }),
        h('td', { text: v.deleted ? '—' : bytes(v.size) }), h('td', { text: v.content_type || '' }),
        h('td', {}, state ? h('span', { class: 'badge ' + state, text: state }) : ''), h('td', {}, actions)));
    }
  }
  await load();
  const reload = throttle(load, 1000);
  return ctx.events.on((ev) => {
    if (ev.type === 'reconnect' || (ev.type === 'object' && ev.bucket === bucket && ev.key === key)) reload();
  });
}
