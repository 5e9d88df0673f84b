// The bucket list: icon, label, size; create, rename, relabel, change icon.
import { api } from '../api.js';
import { ICONS, clear, errorBox, h, icon, throttle } from '../dom.js';
import { bytes } from '../format.js';

function bucketForm({ name = '', label = '', icon = '' }, submitText, onSubmit, idPrefix) {
  const err = errorBox();
  const f = (id, text, value, attrs = {}) => h('div', { class: 'field' },
    h('label', { for: idPrefix + id, text }), h('input', { id: idPrefix + id, name: id, value, ...attrs }));
  const form = h('form', {
    class: 'inline-form',
    onsubmit: async (e) => {
      e.preventDefault();
      err.show(null);
      const data = Object.fromEntries(new FormData(form).entries());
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
            h('span', { class: 'muted', text: `${b.objects} ${b.objects === 1 ? 'object' : 'objects'} · ${bytes(b.size)}` })),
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
