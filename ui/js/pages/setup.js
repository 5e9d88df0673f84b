// First run: create a new storage group or join one; afterwards, the storage secret to
// carry to the next device.
import { api, forgetNames } from '../api.js';
import { errorBox, h } from '../dom.js';

function secretPanel(secret, id = 'storage-secret') {
  const status = h('span', { class: 'muted', role: 'status', 'aria-live': 'polite' });
  const field = h('input', { id, class: 'secret', readonly: true, value: secret, 'aria-describedby': 'secret-warning' });
  const copy = h('button', {
    type: 'button',
    onclick: async () => {
      try {
        await navigator.clipboard.writeText(secret);
        status.textContent = 'Copied.';
      } catch (_) {
        field.select();
        status.textContent = 'Selected: press Ctrl+C to copy.';
      }
    },
  }, 'Copy');
  return h('section', { class: 'card', 'aria-labelledby': 'secret-title' },
    h('h2', { id: 'secret-title', text: 'Storage secret' }),
    h('p', { id: 'secret-warning', class: 'warning' },
      'Keep this secret safe and private. Every device of this storage group needs it to join; ',
      'whoever has it and a token of your group can read everything you store. It cannot be recovered if lost.'),
    h('div', { class: 'row' }, h('label', { for: id, class: 'sr-only', text: 'Storage secret' }), field, copy, status));
}

export async function render(main, _params, ctx) {
  const status = await api('GET', '/api/v1/setup/status');
  main.append(h('h1', { text: 'Setup' }));

  if (status.setup_complete) {
    const node = await api('GET', '/api/v1/node');
    main.append(h('p', {}, `This device (“${node.device_name}”) is set up. `, h('a', { href: '#/buckets', text: 'Open the buckets' }), ' or ', h('a', { href: '#/devices', text: 'see the devices' }), '.'));
    try {
      const info = await api('GET', '/api/v1/storage/info');
      main.append(secretPanel(info.storage_secret, 'current-secret'));
    } catch (e) {
      main.append(h('p', { class: 'error', role: 'alert', text: e.message }));
    }
  }

  const err = errorBox();
  const result = h('div', { id: 'setup-result' });
  const modeCreate = h('input', { type: 'radio', name: 'mode', id: 'mode-create', value: 'create', checked: !status.setup_complete });
  const modeJoin = h('input', { type: 'radio', name: 'mode', id: 'mode-join', value: 'join' });
  const token = h('textarea', { id: 'token', rows: 3, required: true, spellcheck: 'false', autocomplete: 'off' });
  const secret = h('input', { id: 'join-secret', type: 'text', spellcheck: 'false', autocomplete: 'off' });
  const secretRow = h('div', { class: 'field', hidden: true },
    h('label', { for: 'join-secret', text: 'Storage secret (shown on a device that is already in the group)' }), secret);
  const sync = () => {
    secretRow.hidden = !modeJoin.checked;
    secret.required = modeJoin.checked;
  };
  modeCreate.addEventListener('change', sync);
  modeJoin.addEventListener('change', sync);
  if (status.setup_complete) modeJoin.checked = false;
  const submit = h('button', { type: 'submit', class: 'primary', text: status.setup_complete ? 'Set up again' : 'Set up this device' });

  const form = h('form', {
    class: 'card',
    'aria-labelledby': 'setup-title',
    onsubmit: async (e) => {
      e.preventDefault();
      err.show(null);
      const mode = modeJoin.checked ? 'join' : 'create';
      if (!modeJoin.checked && !modeCreate.checked) {
        err.show(new Error('Choose whether to create a new storage group or join one.'));
        return;
      }
      if (status.setup_complete && mode === 'create' &&
          !window.confirm('Creating a new storage group draws a new storage secret: devices paired with the old one can no longer pair with this device. Continue?')) {
        return;
      }
      submit.disabled = true;
      try {
        const body = { token: token.value.trim(), mode };
        if (mode === 'join') body.storage_secret = secret.value.trim();
        const st = await api('POST', '/api/v1/setup', body);
        ctx.setupChanged(st.setup_complete);
        forgetNames();
        result.replaceChildren(
          h('p', { class: 'ok', role: 'status', text: mode === 'join' ? 'Joined the storage group. This device now looks for the others.' : 'A new storage group was created.' }));
        if (st.has_storage_secret) {
          const info = await api('GET', '/api/v1/storage/info');
          result.append(secretPanel(info.storage_secret));
        }
        result.append(h('p', {}, h('a', { href: '#/devices', text: 'See the devices' }), ' · ', h('a', { href: '#/buckets', text: 'Open the buckets' })));
        if (!st.setup_complete) err.show(new Error('The token has no signaling address, so this device cannot reach the others yet.'));
        result.scrollIntoView({ block: 'start' });
      } catch (e2) {
        err.show(e2);
      } finally {
        submit.disabled = false;
      }
    },
  },
  h('h2', { id: 'setup-title', text: status.setup_complete ? 'Set up again' : 'Set up this device' }),
  h('fieldset', {},
    h('legend', { text: 'Storage group' }),
    h('div', { class: 'choice' }, modeCreate, h('label', { for: 'mode-create', text: 'Create a new storage group (first device)' })),
    h('div', { class: 'choice' }, modeJoin, h('label', { for: 'mode-join', text: 'Join an existing group (further devices)' }))),
  h('div', { class: 'field' }, h('label', { for: 'token', text: 'Token from your signaling server' }), token),
  secretRow,
  err,
  h('div', { class: 'row' }, submit));
  sync();
  main.append(form, result);
}
