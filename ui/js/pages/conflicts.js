// Conflicted objects: their heads side by side, pick the one to keep.
import { api, bucketPath, contentURL, encodeKey, names } from '../api.js';
import { clear, errorBox, h, throttle } from '../dom.js';
import { bytes, isImage, shortID, time } from '../format.js';

export async function render(main, _params, ctx) {
  const err = errorBox();
  const status = h('p', { class: 'muted', role: 'status', 'aria-live': 'polite' });
  const list = h('div', { class: 'conflicts' });
  main.append(h('h1', { text: 'Conflicts' }),
    h('p', { class: 'muted', text: 'The same object was changed on two devices while they could not reach each other. Choose the version to keep; the others stay in its history.' }),
    err, status, list);

  async function load() {
    let conflicts;
    let known;
    try {
      [conflicts, known] = await Promise.all([api('GET', '/api/v1/conflicts'), names()]);
      err.show(null);
    } catch (e) {
      err.show(e);
      return;
    }
    clear(list);
    if (conflicts.length === 0) list.append(h('p', { class: 'ok', text: 'No conflicts.' }));
    for (const c of conflicts) {
      const bucket = known.bucketByID.get(c.bucket) || c.bucket;
      const heads = h('ul', { class: 'heads' });
      const section = h('section', { class: 'card conflict', dataset: { key: c.key } },
        h('h2', {}, h('a', { href: '#/history/' + encodeURIComponent(bucket) + '/' + encodeKey(c.key), text: `${bucket}/${c.key}` })),
        heads);
      for (const v of c.siblings) {
        const device = known.deviceByNode.get(v.author_node) || shortID(v.author_node);
        const pic = v.deleted
          ? h('span', { class: 'placeholder', text: 'deleted' })
          : isImage(v.content_type, c.key)
            ? h('img', { alt: `Version from ${device}`, width: 256, height: 256, src: contentURL(bucket, c.key, { version: v.version_id, preview: 256 }) })
            : h('span', { class: 'placeholder', text: bytes(v.size) });
        heads.append(h('li', { class: 'head' }, pic,
          h('dl', { class: 'details' },
            h('dt', { text: 'Device' }), h('dd', { text: device }),
            h('dt', { text: 'Time' }), h('dd', { text: time(v.created_wall) }),
            h('dt', { text: 'Size' }), h('dd', { text: v.deleted ? '—' : bytes(v.size) })),
          h('button', {
            type: 'button',
            class: 'primary',
            text: 'Keep this one',
            'aria-label': `Keep the version from ${device}, ${time(v.created_wall)}`,
            onclick: async () => {
              try {
                await api('POST', bucketPath(bucket) + '/resolve/' + encodeKey(c.key), { winner_version_id: v.version_id });
                status.textContent = `Resolved ${bucket}/${c.key}.`;
                await load();
              } catch (e) {
                err.show(e);
              }
            },
          })));
      }
      list.append(section);
    }
  }
  await load();
  const reload = throttle(load, 1000);
  return ctx.events.on((ev) => {
    if (ev.type === 'object' || ev.type === 'reconnect') reload();
  });
}
