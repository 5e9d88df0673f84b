// Live transfers from the event stream, recent changes, and storage usage.
import { api, names } from '../api.js';
import { clear, errorBox, h, throttle } from '../dom.js';
import { bytes, time } from '../format.js';

// Recent changes outlive the page: they are kept for the app's lifetime.
const recent = [];
const RECENT_MAX = 50;
let recording = false;

function recordChanges(events) {
  if (recording) return;
  recording = true;
  events.on((ev) => {
    if (ev.type !== 'object' && ev.type !== 'bucket' && !(ev.type === 'replication' && ev.action === 'complete')) return;
    recent.unshift({ at: Date.now(), ev });
    if (recent.length > RECENT_MAX) recent.length = RECENT_MAX;
  });
}

function bar(fraction, label, cls = '') {
  const fill = h('span', { class: 'fill ' + cls });
  fill.style.width = `${Math.max(0, Math.min(1, fraction)) * 100}%`;
  return h('span', { class: 'bar', role: 'img', 'aria-label': label }, fill);
}

export async function render(main, _params, ctx) {
  recordChanges(ctx.events);
  const err = errorBox();
  const transfers = h('ul', { class: 'transfers', 'aria-label': 'Transfers in progress' });
  const changes = h('ol', { class: 'changes', 'aria-label': 'Recent changes' });
  const usage = h('div', { class: 'usage' });
  main.append(h('h1', { text: 'Activity' }), err,
    h('section', { class: 'card', 'aria-labelledby': 't-title' }, h('h2', { id: 't-title', text: 'Transfers' }), transfers),
    h('section', { class: 'card', 'aria-labelledby': 'c-title' }, h('h2', { id: 'c-title', text: 'Recent changes' }), changes),
    h('section', { class: 'card', 'aria-labelledby': 'u-title' }, h('h2', { id: 'u-title', text: 'Storage' }), usage));

  // In-flight downloads by version id.
  const inflight = new Map();
  function drawTransfers() {
    clear(transfers);
    if (inflight.size === 0) transfers.append(h('li', { class: 'muted', text: 'Nothing is being received from other devices.' }));
    for (const [id, t] of inflight) {
      const p = h('progress', { max: t.size || 1, value: t.received || 0, 'aria-label': `Receiving ${t.bucket}/${t.key}` });
      transfers.append(h('li', { class: 'transfer', dataset: { version: id } },
        h('span', { class: 'up-name', text: `${t.bucket}/${t.key}` }), p,
        h('span', { class: 'muted', text: `${bytes(t.received)} of ${bytes(t.size)}` })));
    }
  }
  function drawChanges() {
    clear(changes);
    if (recent.length === 0) changes.append(h('li', { class: 'muted', text: 'No changes since this page was opened.' }));
    for (const { at, ev } of recent) {
      let what;
      if (ev.type === 'replication') what = `received ${ev.bucket}/${ev.key}`;
      else if (ev.type === 'bucket') what = `bucket ${ev.bucket} ${ev.deleted ? 'deleted' : 'changed'}`;
      else what = `${ev.deleted ? 'deleted' : 'stored'} ${ev.bucket}/${ev.key}`;
      changes.append(h('li', {}, h('time', { class: 'muted', text: time(at) }), ' ', what));
    }
  }
  async function drawUsage() {
    let u;
    let buckets;
    try {
      [u, buckets] = await Promise.all([api('GET', '/api/v1/storage/usage'), api('GET', '/api/v1/buckets')]);
    } catch (e) {
      err.show(e);
      return;
    }
    const total = u.disk_total_bytes || 1;
    const other = Math.max(0, u.disk_total_bytes - u.disk_free_bytes - u.data_used_bytes);
    const disk = h('span', { class: 'bar stacked', role: 'img', 'aria-label': `Disk: ${bytes(u.data_used_bytes)} used by this node, ${bytes(other)} by other files, ${bytes(u.disk_free_bytes)} free of ${bytes(u.disk_total_bytes)}` });
    for (const [n, cls] of [[u.data_used_bytes, 'node'], [other, 'other'], [u.disk_free_bytes, 'free']]) {
      const seg = h('span', { class: 'fill ' + cls });
      seg.style.width = `${(n / total) * 100}%`;
      disk.append(seg);
    }
    // The usage rows carry the counts (history included); the bucket list the labels.
    const labels = new Map(buckets.map((b) => [b.id, b.label]));
    const rows = u.buckets || [];
    const max = Math.max(1, ...rows.map((b) => b.version_bytes));
    clear(usage).append(
      h('p', {}, `This node: ${bytes(u.data_used_bytes)} · free on the disk: ${bytes(u.disk_free_bytes)} of ${bytes(u.disk_total_bytes)}`),
      disk,
      h('ul', { class: 'legend' },
        h('li', {}, h('span', { class: 'key node' }), 'this node'),
        h('li', {}, h('span', { class: 'key other' }), 'other files'),
        h('li', {}, h('span', { class: 'key free' }), 'free')),
      h('h3', { text: 'By bucket' }),
      h('table', { class: 'list per-bucket' }, h('tbody', {}, rows.map((b) => h('tr', {},
        h('th', { scope: 'row', text: labels.get(b.id) || b.name }),
        h('td', { class: 'wide' }, bar(b.version_bytes / max, `${b.name}: ${bytes(b.version_bytes)} with history`)),
        h('td', { text: `${bytes(b.size)} in ${b.objects} ${b.objects === 1 ? 'object' : 'objects'}` +
          (b.version_bytes > b.size ? ` · ${bytes(b.version_bytes)} with history` : '') }))))));
    if (u.reclaimable_bytes > 0) usage.append(h('p', { class: 'muted', text: `${bytes(u.reclaimable_bytes)} of history and deleted buckets could be freed.` }));
  }

  try {
    const [rows, known] = await Promise.all([api('GET', '/api/v1/replication/progress'), names()]);
    for (const r of rows) inflight.set(r.version_id, { bucket: known.bucketByID.get(r.bucket) || r.bucket, key: r.key, size: r.size, received: r.received });
  } catch (e) {
    err.show(e);
  }
  drawTransfers();
  drawChanges();
  await drawUsage();

  const usageLater = throttle(drawUsage, 3000);
  const transfersLater = throttle(drawTransfers, 200);
  return ctx.events.on((ev) => {
    if (ev.type === 'replication') {
      if (ev.action === 'complete') inflight.delete(ev.version_id);
      else inflight.set(ev.version_id, { bucket: ev.bucket, key: ev.key, size: ev.size || 0, received: ev.received || 0 });
      transfersLater();
      if (ev.action === 'complete') usageLater();
    }
    if (ev.type === 'object' || ev.type === 'bucket' || ev.type === 'replication') drawChanges();
    if (ev.type === 'object' || ev.type === 'reconnect') usageLater();
  });
}
