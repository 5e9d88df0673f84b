// The bucket list: icon, label, size; create, rename, relabel, change icon, and the
// bucket's own retention rule (empty fields: the node's default).
import { api } from '../api.js';
import { ICONS, clear, errorBox, h, icon, throttle } from '../dom.js';
import { bytes } from '../format.js';

// The form's retention fields as the bucket routes take them: null when both are empty.
function retentionOf(data) {
  const count = (v) => (v === undefined || v === '' ? null : Number(v));
  const days = count(data.retention_days), versions = count(data.retention_versions);
  delete data.retention_days;
  delete data.retention_versions;
  return days === null && versions === null ? null : { noncurrent_days: days, noncurrent_versions: versions };
}

function retentionText(r) {
  if (!r) return '';
  const parts = [];
  if (r.noncurrent_days !== null) parts.push(`${r.noncurrent_days} days`);
  if (r.noncurrent_versions !== null) parts.push(`at most ${r.noncurrent_versions}`);
  return ' · old versions kept: ' + parts.join(', ');
}

function bucketForm({ name = '', label = '', icon = '', retention }, submitText, onSubmit, idPrefix) {
  const err = errorBox();
  const f = (id, text, value, attrs = {}) => h('div', { class: 'field' },
    h('label', { for: idPrefix + id, text }), h('input', { id: idPrefix + id, name: id, value, ...attrs }));
  const form = h('form', {
    class: 'inline-form',
    onsubmit: async (e) => {
      e.preventDefault();
      err.show(null);
      const data = Object.fromEntries(new FormData(form).entries());
      if (retention !== undefined) data.retention = retentionOf(data);
      try {
        await onSubmit(data);
      } catch (e2) {
        err.show(e2);
      }
    },
  },
  f('name', 'Name', name, { required: true, pattern: '[A-Za-z0-9._\\-]+', maxlength: 128, title: 'Latin letters, digits, . _ -' }),
  f('label', 'Label', label, { maxlength: 200 }),
  f('icon', 'Icon', icon, { maxlength: 64, list: 'icon-names', placeholder: 'camera, film, … or an emoji' }),
  h('datalist', { id: 'icon-names' }, ICONS.map((n) => h('option', { value: n }))),
  retention === undefined ? null : [
    f('retention_days', 'Keep old versions (days)', retention?.noncurrent_days ?? '',
      { type: 'number', min: 0, max: 1000000, placeholder: 'node default' }),
    f('retention_versions', 'Keep at most (old versions per object)', retention?.noncurrent_versions ?? '',
      { type: 'number', min: 0, max: 1000000, placeholder: 'node default' }),
  ],
  h('button', { type: 'submit', class: 'primary', text: submitText }), err);
  return form;
}

export async function render(main, _params, ctx) {
  const err = errorBox();
  const list = h('ul', { class: 'buckets', 'aria-label': 'Buckets' });
  main.append(h('h1', { text: 'Buckets' }), err, list);

  const create = h('details', { class: 'card' }, h('summary', { text: 'New bucket' }),
    bucketForm({}, 'Create', async (data) => {
      await api('POST', '/api/v1/buckets', data);
      create.open = false;
      await load();
    }, 'new-'));
  main.append(create);

  async function load() {
    let buckets;
    try {
      buckets = await api('GET', '/api/v1/buckets');
      err.show(null);
    } catch (e) {
      err.show(e);
      return;
    }
    clear(list);
    for (const b of buckets) {
      const li = h('li', { class: 'bucket card' });
      const view = () => {
        li.replaceChildren(
          h('a', { class: 'bucket-link', href: '#/buckets/' + encodeURIComponent(b.name) + '/' },
            icon(b.icon),
            h('span', { class: 'bucket-name' }, h('strong', { text: b.label || b.name }), b.label ? h('span', { class: 'muted', text: ' ' + b.name }) : null),
            h('span', { class: 'muted', text: `${b.objects} ${b.objects === 1 ? 'object' : 'objects'} · ${bytes(b.size)}${retentionText(b.retention)}` })),
          h('button', { type: 'button', class: 'small', 'aria-label': `Edit ${b.name}`, text: 'Edit', onclick: edit }));
      };
      const edit = () => {
        li.replaceChildren(bucketForm(b, 'Save', async (data) => {
          await api('PATCH', '/api/v1/buckets/' + encodeURIComponent(b.id), data);
          await load();
        }, 'edit-' + b.id + '-'), h('button', { type: 'button', class: 'small', text: 'Cancel', onclick: view }));
        li.querySelector('input').focus();
      };
      view();
      list.append(li);
    }
  }
  await load();
  const reload = throttle(load, 1000);
  return ctx.events.on((ev) => {
    if (ev.type === 'bucket' || ev.type === 'reconnect' || (ev.type === 'object' && !list.querySelector('form'))) reload();
  });
}
