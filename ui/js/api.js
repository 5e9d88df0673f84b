// The node's management API as the pages use it. Every failure becomes an ApiError
// whose message is the node's own words ({"error": ...} bodies, or the Message of an
// S3 error document from the content routes).

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

function decodeEntities(s) {
  return s.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&apos;/g, "'").replace(/&amp;/g, '&');
}

export function errorMessage(status, text, statusText = '') {
  const body = (text || '').trim();
  try {
    const j = JSON.parse(body);
    if (j && typeof j.error === 'string') return j.error;
  } catch (_) { /* not JSON */ }
  const m = /<Message>([^<]*)<\/Message>/.exec(body);
  if (m) return decodeEntities(m[1]);
  if (body && body.length < 300) return body;
  return `${status} ${statusText}`.trim() || 'request failed';
}

// Listeners told when the node answers "setup required" (the app then shows setup).
const setupListeners = new Set();
export function onSetupRequired(fn) {
  setupListeners.add(fn);
}

export async function api(method, path, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch (e) {
    throw new ApiError(0, 'the node does not answer (is it running?)');
  }
  const text = await res.text();
  if (!res.ok) {
    const msg = errorMessage(res.status, text, res.statusText);
    if (res.status === 503 && msg === 'setup required') setupListeners.forEach((fn) => fn());
    throw new ApiError(res.status, msg);
  }
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch (_) {
    return text;
  }
}

// A key as path segments, each percent-encoded ("a b/c.jpg" → "a%20b/c.jpg").
export function encodeKey(key) {
  return key.split('/').map(encodeURIComponent).join('/');
}

export function bucketPath(bucket) {
  return '/api/v1/buckets/' + encodeURIComponent(bucket);
}

// The address of an object's content: a version, a preview of a given size, a download.
export function contentURL(bucket, key, { version, preview, download } = {}) {
  const q = new URLSearchParams();
  if (version) q.set('versionId', version);
  if (preview) q.set('preview', String(preview));
  if (download) q.set('download', '1');
  const qs = q.toString();
  return bucketPath(bucket) + '/content/' + encodeKey(key) + (qs ? '?' + qs : '');
}

// Uploads one file as the object `key`, reporting progress (0..1). The request body is
// streamed by the browser; the node stores it as it arrives.
export function upload(bucket, key, file, onProgress) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('PUT', contentURL(bucket, key));
    xhr.setRequestHeader('Content-Type', file.type || 'application/octet-stream');
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable) onProgress(e.loaded / e.total);
    };
    xhr.onload = () => {
      if (xhr.status >= 200 && xhr.status < 300) {
        onProgress(1);
        resolve(xhr.getResponseHeader('x-amz-version-id'));
      } else {
        reject(new ApiError(xhr.status, errorMessage(xhr.status, xhr.responseText, xhr.statusText)));
      }
    };
    xhr.onerror = () => reject(new ApiError(0, 'upload failed: the connection to the node broke'));
    xhr.send(file);
  });
}

// Bucket names by id and device names by node id, for pages that show records which
// carry ids. Cached briefly: they change rarely, and pages ask for them often.
let namesCache = null;
let namesAt = 0;
export async function names() {
  if (namesCache && Date.now() - namesAt < 5000) return namesCache;
  const [buckets, devices, node] = await Promise.all([
    api('GET', '/api/v1/buckets'),
    api('GET', '/api/v1/devices'),
    api('GET', '/api/v1/node'),
  ]);
  const bucketByID = new Map(buckets.map((b) => [b.id, b.name]));
  const deviceByNode = new Map(devices.map((d) => [d.remote_node_id, d.name]));
  deviceByNode.set(node.node_id, node.device_name + ' (this device)');
  namesCache = { bucketByID, deviceByNode, node };
  namesAt = Date.now();
  return namesCache;
}
export function forgetNames() {
  namesCache = null;
}
