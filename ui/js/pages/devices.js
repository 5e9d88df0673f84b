// The devices of the storage group: online or not, connection and handshake state,
// why a device did not pair, last seen; connect and disconnect.
import { api, forgetNames } from '../api.js';
import { clear, errorBox, h, throttle } from '../dom.js';
import { shortID, time } from '../format.js';

export async function render(main, _params, ctx) {
  const err = errorBox();
  const self = h('p', { class: 'muted' });
  const list = h('ul', { class: 'devices', 'aria-label': 'Devices' });
  main.append(h('h1', { text: 'Devices' }), self, err, list);

  async function load() {
    let devices;
    try {
      const [node, got] = await Promise.all([api('GET', '/api/v1/node'), api('GET', '/api/v1/devices')]);
      devices = got;
      self.textContent = `This device: ${node.device_name} (${shortID(node.node_id)})`;
      err.show(null);
    } catch (e) {
      err.show(e);
      return;
    }
    const statuses = await Promise.all(devices.map((d) =>
      api('GET', `/api/v1/devices/${encodeURIComponent(d.id)}/webrtc/status`).catch((e) => ({ state: 'unknown', handshake: 'unknown', error: e.message }))));
    clear(list);
    if (devices.length === 0) {
      list.append(h('li', { class: 'card muted', text: 'No other device has been seen yet. Set up another device with a token of the same group and this storage secret; it appears here within seconds.' }));
    }
    devices.forEach((d, i) => {
      const st = statuses[i];
      const actions = h('div', { class: 'row' });
      const act = (label, path) => h('button', {
        type: 'button',
        class: 'small',
        text: label,
        'aria-label': `${label} ${d.name}`,
        onclick: async () => {
          try {
            await api('POST', `/api/v1/devices/${encodeURIComponent(d.id)}/webrtc/${path}`);
            await load();
          } catch (e) {
            err.show(e);
          }
        },
      });
      actions.append(d.status === 'online' ? act('Disconnect', 'disconnect') : act('Connect', 'connect'));
      list.append(h('li', { class: 'card device', dataset: { node: d.remote_node_id, status: d.status } },
        h('div', { class: 'row' }, h('strong', { text: d.name || shortID(d.remote_node_id) }),
          h('span', { class: 'badge ' + d.status, text: d.status })),
        h('dl', { class: 'details' },
          h('dt', { text: 'Connection' }), h('dd', { text: st.state }),
          h('dt', { text: 'Handshake' }), h('dd', { text: st.handshake }),
          st.error ? [h('dt', { text: 'Why not paired' }), h('dd', { class: 'error', text: st.error })] : null,
          h('dt', { text: 'Last seen' }), h('dd', { text: time(d.updated_at) }),
          h('dt', { text: 'Node' }), h('dd', { class: 'mono', text: d.remote_node_id })),
        actions));
    });
    forgetNames();
  }
  await load();
  const reload = throttle(load, 2000);
  return ctx.events.on((ev) => {
    if (ev.type === 'device' || ev.type === 'reconnect') reload();
  });
}
