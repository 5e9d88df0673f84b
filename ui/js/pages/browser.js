// One bucket, folder by folder: thumbnails (only the rows near the window are in the
// page, and a thumbnail is asked for once its tile comes into view) or a list, paged
// listing, uploads with a progress bar per file (large files in parts), details of a
// picture, download and delete.
import { api, bucketPath, contentURL, encodeKey, uploadFile } from '../api.js';
import { clear, errorBox, h, icon, throttle } from '../dom.js';
import { baseName, bytes, extension, isImage, time } from '../format.js';
import { VirtualGrid } from '../vgrid.js';

const PAGE = 200;
const THUMB = 256;
const UPLOADS_AT_ONCE = 3;

function folderHash(bucket, folder) {
  return '#/buckets/' + encodeURIComponent(bucket) + '/' + encodeKey(folder);
}

function breadcrumbs(bucket, folder) {
  const parts = folder.split('/').filter(Boolean);
  const items = [h('li', {}, h('a', { href: '#/buckets', text: 'Buckets' }))];
  items.push(h('li', {}, parts.length ? h('a', { href: folderHash(bucket, ''), text: bucket }) : h('span', { 'aria-current': 'page', text: bucket })));
  parts.forEach((p, i) => {
    const path = parts.slice(0, i + 1).join('/') + '/';
    items.push(h('li', {}, i === parts.length - 1 ? h('span', { 'aria-current': 'page', text: p }) : h('a', { href: folderHash(bucket, path), text: p })));
  });
  return h('nav', { 'aria-label': 'Folder', class: 'crumbs' }, h('ol', {}, items));
}

// Image details from the image-information route, as a definition list.
async function imageDetails(bucket, key) {
  const info = await api('GET', bucketPath(bucket) + '/image-info/' + encodeKey(key));
  const rows = [];
  const add = (term, value) => {
    if (value !== undefined && value !== null && value !== '') rows.push(h('dt', { text: term }), h('dd', { text: String(value) }));
  };
  if (info.width && info.height) add('Dimensions', `${info.width} × ${info.height}`);
  add('Format', info.format);
  const x = info.exif || {};
  add('Date taken', x.date_taken);
  add('Camera', x.camera);
  add('Lens', x.lens);
  add('Aperture', x.aperture);
  add('Exposure', x.exposure);
  add('ISO', x.iso);
  add('Focal length', x.focal_length);
  if (x.gps && x.gps.lat !== undefined) add('GPS', `${Number(x.gps.lat).toFixed(6)}, ${Number(x.gps.lon).toFixed(6)}`);
  return h('dl', { class: 'details image-info' }, rows);
}

export async function render(main, { bucket, folder }, ctx) {
  const err = errorBox();
  let view = localStorage.getItem('kivo.view') || 'grid';
  const gridBtn = h('button', { type: 'button', class: 'small', 'aria-pressed': String(view === 'grid'), text: 'Grid' });
  const listBtn = h('button', { type: 'button', class: 'small', 'aria-pressed': String(view === 'list'), text: 'List' });
  const picker = h('input', { type: 'file', id: 'upload-input', multiple: true, class: 'sr-only' });
  const uploads = h('ul', { class: 'uploads', 'aria-label': 'Uploads' });
  const listing = h('div', { class: 'listing' });
  const sentinel = h('div', { class: 'sentinel', 'aria-hidden': 'true' });
  const count = h('p', { id: 'listing-count', class: 'muted', role: 'status', 'aria-live': 'polite' });
  const dialog = h('dialog', { class: 'details-dialog', 'aria-labelledby': 'details-title' });

  main.append(
    breadcrumbs(bucket, folder),
    h('div', { class: 'toolbar' },
      h('h1', { text: folder ? baseName(folder) : bucket }),
      h('div', { class: 'row', role: 'group', 'aria-label': 'View' }, gridBtn, listBtn),
      h('label', { for: 'upload-input', class: 'button primary', text: 'Upload files' }), picker),
    h('p', { class: 'muted hint', text: 'Drop files anywhere on this page to upload them into this folder.' }),
    uploads, err, listing, sentinel, count, dialog);

  // Thumbnails are requested only when their tile comes near the visible area.
  const thumbs = new IntersectionObserver((entries) => {
    for (const e of entries) {
      if (!e.isIntersecting) continue;
      const img = e.target;
      img.src = img.dataset.src;
      thumbs.unobserve(img);
    }
  }, { rootMargin: '300px' });

  let next = null; // the `after` of the next page; null when the listing is complete
  let loaded = 0;
  let loading = false;
  let container = null; // the list view's table body
  let grid = null; // the grid view
  let generation = 0;

  function thumb(o, size = THUMB) {
    if (!isImage(o.content_type, o.key)) return h('span', { class: 'placeholder', 'aria-hidden': 'true', text: extension(o.key) });
    const img = h('img', { alt: '', decoding: 'async', width: size, height: size, dataset: { src: contentURL(bucket, o.key, { preview: size, version: o.version_id }) } });
    img.addEventListener('error', () => img.classList.add('broken'));
    thumbs.observe(img);
    return img;
  }

  // A tile leaving the page stops its thumbnail: not observed any more, and a request
  // still in flight is dropped with its source.
  function dropTile(li) {
    const img = li.querySelector('img[data-src]');
    if (!img) return;
    thumbs.unobserve(img);
    if (!img.complete) img.removeAttribute('src');
  }

  function startContainer() {
    clear(listing);
    if (grid) grid.destroy();
    grid = null;
    container = null;
    if (view === 'grid') {
      const ul = h('ul', { class: 'grid', 'aria-label': 'Contents' });
      listing.append(ul);
      grid = new VirtualGrid(ul, (item) => (item.folder !== undefined ? folderTile(item.folder) : objectTile(item)), dropTile);
      return;
    }
    container = h('tbody');
    listing.append(h('table', { class: 'list' },
      h('thead', {}, h('tr', {}, h('th', { scope: 'col', text: 'Name' }), h('th', { scope: 'col', text: 'Size' }), h('th', { scope: 'col', text: 'Modified' }), h('th', { scope: 'col', text: 'Type' }))),
      container));
  }

  function addItems(folders, objects) {
    if (grid) {
      grid.append([...folders.map((folder) => ({ folder })), ...objects]);
    } else {
      folders.forEach(addFolderRow);
      objects.forEach(addObjectRow);
    }
  }

  function folderTile(prefix) {
    return h('li', {}, h('a', { class: 'tile folder', href: folderHash(bucket, prefix) },
      h('span', { class: 'placeholder' }, icon('folder', 'glyph')), h('span', { class: 'name', text: baseName(prefix) })));
  }

  function objectTile(o) {
    const name = baseName(o.key);
    return h('li', {}, h('button', { type: 'button', class: 'tile', onclick: () => showDetails(o), title: name, 'aria-label': name, dataset: { key: o.key } },
      thumb(o), h('span', { class: 'name', 'aria-hidden': 'true', text: name })));
  }

  function addFolderRow(prefix) {
    container.append(h('tr', {}, h('td', {}, h('a', { href: folderHash(bucket, prefix), text: baseName(prefix) + '/' })), h('td'), h('td'), h('td', { text: 'folder' })));
  }

  function addObjectRow(o) {
    container.append(h('tr', { dataset: { key: o.key } },
      h('td', {}, h('button', { type: 'button', class: 'link', onclick: () => showDetails(o), text: baseName(o.key) })),
      h('td', { text: bytes(o.size) }), h('td', { text: time(o.last_modified) }), h('td', { text: o.content_type })));
  }

  async function loadPage() {
    if (loading) return;
    loading = true;
    const gen = generation;
    try {
      const q = new URLSearchParams({ prefix: folder, delimiter: '/', limit: String(PAGE) });
      if (next) q.set('after', next);
      const page = await api('GET', bucketPath(bucket) + '/objects?' + q);
      if (gen !== generation) return;
      err.show(null);
      addItems(page.folders, page.objects);
      loaded += page.folders.length + page.objects.length;
      next = page.next || null;
      count.textContent = loaded === 0 ? 'This folder is empty.' : `${loaded}${next ? '+' : ''} ${loaded === 1 ? 'item' : 'items'}`;
    } catch (e) {
      err.show(e);
      next = null;
    } finally {
      // A listing started afresh meanwhile owns the flag now.
      if (gen === generation) loading = false;
    }
    // A short first page may leave the sentinel in view: keep going.
    if (gen === generation && next && sentinelVisible()) loadPage();
  }

  function sentinelVisible() {
    const r = sentinel.getBoundingClientRect();
    return r.top < window.innerHeight + 800;
  }

  const pager = new IntersectionObserver((entries) => {
    if (entries.some((e) => e.isIntersecting) && next) loadPage();
  }, { rootMargin: '800px' });
  pager.observe(sentinel);

  async function reload() {
    generation++;
    loading = false;
    next = null;
    loaded = 0;
    startContainer();
    await loadPage();
  }

  function setView(v) {
    view = v;
    localStorage.setItem('kivo.view', v);
    gridBtn.setAttribute('aria-pressed', String(v === 'grid'));
    listBtn.setAttribute('aria-pressed', String(v === 'list'));
    reload();
  }
  gridBtn.addEventListener('click', () => setView('grid'));
  listBtn.addEventListener('click', () => setView('list'));

  async function showDetails(o) {
    const derr = errorBox();
    const name = baseName(o.key);
    const body = h('div', { class: 'dialog-body' });
    const close = h('button', { type: 'button', class: 'small close', text: 'Close', onclick: () => dialog.close() });
    const del = h('button', {
      type: 'button',
      class: 'danger',
      text: 'Delete',
      onclick: async () => {
        if (!window.confirm(`Delete “${o.key}”? Its history is kept and it can be restored.`)) return;
        try {
          await api('DELETE', contentURL(bucket, o.key));
          dialog.close();
          reload();
        } catch (e) {
          derr.show(e);
        }
      },
    });
    dialog.replaceChildren(
      h('div', { class: 'dialog-head' }, h('h2', { id: 'details-title', text: name }), close),
      body);
    if (isImage(o.content_type, o.key)) {
      body.append(h('img', { class: 'large', alt: `Preview of ${name}`, src: contentURL(bucket, o.key, { preview: 1024, version: o.version_id }) }));
    }
    body.append(h('dl', { class: 'details' },
      h('dt', { text: 'Key' }), h('dd', { text: o.key }),
      h('dt', { text: 'Size' }), h('dd', { text: `${bytes(o.size)} (${o.size} bytes)` }),
      h('dt', { text: 'Type' }), h('dd', { text: o.content_type || '—' }),
      h('dt', { text: 'Modified' }), h('dd', { text: time(o.last_modified) })));
    const infoSlot = h('div');
    body.append(infoSlot,
      h('div', { class: 'row' },
        h('a', { class: 'button', href: contentURL(bucket, o.key, { download: true }), download: name, text: 'Download' }),
        h('a', { class: 'button', href: contentURL(bucket, o.key), target: '_blank', rel: 'noopener', text: 'Open' }),
        h('a', { class: 'button', href: '#/history/' + encodeURIComponent(bucket) + '/' + encodeKey(o.key), text: 'History' }),
        del),
      derr);
    dialog.showModal();
    if (isImage(o.content_type, o.key)) {
      try {
        infoSlot.append(h('h3', { text: 'Image' }), await imageDetails(bucket, o.key));
      } catch (e) {
        infoSlot.append(h('p', { class: 'error', role: 'alert', text: 'Image details: ' + e.message }));
      }
    }
  }
  dialog.addEventListener('click', (e) => {
    if (e.target === dialog) dialog.close();
  });

  // Uploads: a queue, a few at a time, each with its own progress bar.
  const queue = [];
  let running = 0;
  function enqueue(files) {
    for (const file of files) {
      const key = folder + (file.webkitRelativePath || file.name);
      const bar = h('progress', { max: 1, value: 0, 'aria-label': `Upload of ${file.name}` });
      bar.dataset.size = String(file.size);
      const state = h('span', { class: 'muted', text: 'waiting' });
      const li = h('li', {}, h('span', { class: 'up-name', text: file.name }), bar, state);
      uploads.append(li);
      queue.push({ file, key, bar, state, li });
    }
    pump();
  }
  function pump() {
    while (running < UPLOADS_AT_ONCE && queue.length) {
      const job = queue.shift();
      running++;
      job.state.textContent = 'uploading';
      uploadFile(bucket, job.key, job.file, (p) => {
        job.bar.value = p;
        job.state.textContent = `${bytes(p * job.file.size)} of ${bytes(job.file.size)}`;
      }).then(() => {
        job.state.textContent = 'done';
        setTimeout(() => job.li.remove(), 4000);
      }, (e) => {
        job.state.textContent = 'failed: ' + e.message;
        job.state.className = 'error';
        job.state.setAttribute('role', 'alert');
      }).finally(() => {
        running--;
        pump();
        refresh();
      });
    }
  }
  picker.addEventListener('change', () => {
    enqueue([...picker.files]);
    picker.value = '';
  });
  const onDragOver = (e) => {
    if ([...(e.dataTransfer?.types || [])].includes('Files')) {
      e.preventDefault();
      main.classList.add('dropping');
    }
  };
  const onDragLeave = () => main.classList.remove('dropping');
  const onDrop = (e) => {
    if (!e.dataTransfer?.files?.length) return;
    e.preventDefault();
    main.classList.remove('dropping');
    enqueue([...e.dataTransfer.files]);
  };
  main.addEventListener('dragover', onDragOver);
  main.addEventListener('dragleave', onDragLeave);
  main.addEventListener('drop', onDrop);

  // Live: a change in this folder re-reads the listing (as far as it had been read).
  const refresh = throttle(async () => {
    const want = Math.max(loaded, PAGE);
    generation++;
    const gen = generation;
    const q = new URLSearchParams({ prefix: folder, delimiter: '/', limit: String(Math.min(want, 1000)) });
    try {
      const page = await api('GET', bucketPath(bucket) + '/objects?' + q);
      if (gen !== generation) return;
      if (grid) {
        // The same grid, its items read afresh: the scroll position stays.
        grid.reset([...page.folders.map((f) => ({ folder: f })), ...page.objects]);
      } else {
        startContainer();
        addItems(page.folders, page.objects);
      }
      loaded = page.folders.length + page.objects.length;
      next = page.next || null;
      count.textContent = loaded === 0 ? 'This folder is empty.' : `${loaded}${next ? '+' : ''} ${loaded === 1 ? 'item' : 'items'}`;
    } catch (e) {
      err.show(e);
    }
  }, 1500);
  const off = ctx.events.on((ev) => {
    if (ev.type === 'reconnect' || (ev.type === 'object' && ev.bucket === bucket && (ev.key || '').startsWith(folder))) refresh();
  });

  startContainer();
  await loadPage();

  return () => {
    off();
    if (grid) grid.destroy();
    thumbs.disconnect();
    pager.disconnect();
    main.removeEventListener('dragover', onDragOver);
    main.removeEventListener('dragleave', onDragLeave);
    main.removeEventListener('drop', onDrop);
    main.classList.remove('dropping');
  };
}
