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

// Files above PART_SIZE go up in parts of that size (S3's multipart upload on the UI's
// routes): a broken connection costs one part, not the whole file, and the node
// assembles them into one version. Every part but the last must hold at least 5 MiB.
export const PART_SIZE = 8 * 1024 * 1024;
const PARTS_AT_ONCE = 2;
const PART_TRIES = 3;

function uploadsURL(bucket, key, params) {
  const qs = new URLSearchParams(params).toString();
  return bucketPath(bucket) + '/uploads/' + encodeKey(key) + (qs ? '?' + qs : '');
}

// One part: resolves with its ETag; onLoaded(bytes) follows the bytes sent.
function sendPart(url, blob, onLoaded) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('PUT', url);
    xhr.upload.onprogress = (e) => onLoaded(e.loaded);
    xhr.onload = () => {
      const etag = xhr.getResponseHeader('ETag');
      if (xhr.status >= 200 && xhr.status < 300 && etag) {
        onLoaded(blob.size);
        resolve(etag);
      } else {
        reject(new ApiError(xhr.status, errorMessage(xhr.status, xhr.responseText, xhr.statusText)));
      }
    };
    xhr.onerror = () => reject(new ApiError(0, 'upload failed: the connection to the node broke'));
    xhr.send(blob);
  });
}

// Answers of the S3 routes come as XML: the text of one element, entities decoded.
function xmlElement(text, name) {
  const m = new RegExp(`<${name}>([^<]*)</${name}>`).exec(text || '');
  return m ? decodeEntities(m[1]) : null;
}

async function multipartUpload(bucket, key, file, onProgress) {
  // No body: the content type travels in the header, as S3 clients send it.
  const started = await fetch(uploadsURL(bucket, key), { method: 'POST', headers: { 'Content-Type': file.type || 'application/octet-stream' } })
    .catch(() => { throw new ApiError(0, 'the node does not answer (is it running?)'); });
  const startText = await started.text();
  if (!started.ok) throw new ApiError(started.status, errorMessage(started.status, startText, started.statusText));
  const uploadId = xmlElement(startText, 'UploadId');
  if (!uploadId) throw new ApiError(started.status, 'the node did not start the upload');

  const count = Math.ceil(file.size / PART_SIZE);
  const sent = new Array(count).fill(0);
  const etags = new Array(count);
  const report = () => onProgress(Math.min(0.999, sent.reduce((a, b) => a + b, 0) / file.size));
  let nextPart = 0;
  async function worker() {
    while (nextPart < count) {
      const i = nextPart++;
      const blob = file.slice(i * PART_SIZE, Math.min(file.size, (i + 1) * PART_SIZE));
      const url = uploadsURL(bucket, key, { uploadId, partNumber: String(i + 1) });
      for (let attempt = 1; ; attempt++) {
        try {
          etags[i] = await sendPart(url, blob, (n) => {
            sent[i] = n;
            report();
          });
          break;
        } catch (e) {
          sent[i] = 0;
          // A refusal stays a refusal; a broken connection or a busy node is tried again.
          if (attempt >= PART_TRIES || (e.status >= 400 && e.status < 500)) throw e;
        }
      }
    }
  }
  try {
    await Promise.all(Array.from({ length: Math.min(PARTS_AT_ONCE, count) }, worker));
    const res = await fetch(uploadsURL(bucket, key, { uploadId }), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ parts: etags.map((etag, i) => ({ part_number: i + 1, etag })) }),
    }).catch(() => { throw new ApiError(0, 'the node does not answer (is it running?)'); });
    const text = await res.text();
    // Assembling a large file may take a while: the node answers 200 at once and puts
    // the outcome (a result or an error document) in the body.
    if (!res.ok || /<Error>/.test(text)) throw new ApiError(res.ok ? 500 : res.status, errorMessage(res.status, text, res.statusText));
    onProgress(1);
    return res.headers.get('x-amz-version-id') || xmlElement(text, 'VersionId');
  } catch (e) {
    // Nothing of a failed upload stays behind on the node.
    fetch(uploadsURL(bucket, key, { uploadId }), { method: 'DELETE' }).catch(() => {});
    throw e;
  }
}

// Uploads one file as the object `key` (in parts when it is large), reporting progress
// (0..1); resolves with the new version's id.
export function uploadFile(bucket, key, file, onProgress) {
  if (file.size > PART_SIZE) return multipartUpload(bucket, key, file, onProgress);
  return upload(bucket, key, file, onProgress);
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
