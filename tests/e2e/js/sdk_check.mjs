// The AWS SDK for JavaScript (v3) against a node with access keys: a bucket, a PUT of a
// buffer (checksum in a header), a PUT of a stream (signed aws-chunked body with the
// checksum in a trailer), a multipart upload of a stream through lib-storage, reads back
// compared by SHA-256, and a client with a wrong secret.
//   node sdk_check.mjs <endpoint> <access key> <secret key>
// Prints one JSON object with what each step saw; exits 0 when the script ran to its end.
import { createHash, randomBytes } from "node:crypto";
import { Readable } from "node:stream";
import {
  CreateBucketCommand,
  GetObjectCommand,
  ListObjectsV2Command,
  PutObjectCommand,
  S3Client,
} from "@aws-sdk/client-s3";
import { Upload } from "@aws-sdk/lib-storage";

const [endpoint, accessKeyId, secretAccessKey] = process.argv.slice(2);
const client = (secret) =>
  new S3Client({
    endpoint,
    region: "us-east-1",
    forcePathStyle: true,
    credentials: { accessKeyId, secretAccessKey: secret },
    maxAttempts: 1,
  });
const s3 = client(secretAccessKey);
const sha = (b) => createHash("sha256").update(b).digest("hex");
const read = async (key) => {
  const got = await s3.send(new GetObjectCommand({ Bucket: "js-b", Key: key }));
  return Buffer.from(await got.Body.transformToByteArray());
};
// A stream the SDK cannot size by itself: it sends it aws-chunked, the checksum last.
const streamOf = (buf) => Readable.from((function* () {
  for (let i = 0; i < buf.length; i += 64 * 1024) yield buf.subarray(i, i + 64 * 1024);
})());

const out = {};
await s3.send(new CreateBucketCommand({ Bucket: "js-b" }));

const small = randomBytes(100 * 1024);
const put = await s3.send(new PutObjectCommand({ Bucket: "js-b", Key: "small.bin", Body: small }));
out.bufferPut = { checksumCRC32: put.ChecksumCRC32 ?? null, same: sha(await read("small.bin")) === sha(small) };

const streamed = randomBytes(300 * 1024);
const sput = await s3.send(new PutObjectCommand({
  Bucket: "js-b", Key: "stream.bin", Body: streamOf(streamed), ContentLength: streamed.length,
}));
out.streamPut = { checksumCRC32: sput.ChecksumCRC32 ?? null, same: sha(await read("stream.bin")) === sha(streamed) };

const big = randomBytes(12 * 1024 * 1024);
await new Upload({
  client: s3, partSize: 5 * 1024 * 1024, queueSize: 2,
  params: { Bucket: "js-b", Key: "big.bin", Body: streamOf(big) },
}).done();
out.multipart = { same: sha(await read("big.bin")) === sha(big) };

const listed = await s3.send(new ListObjectsV2Command({ Bucket: "js-b" }));
out.keys = (listed.Contents ?? []).map((o) => o.Key).sort();

try {
  await client("x".repeat(40)).send(new ListObjectsV2Command({ Bucket: "js-b" }));
  out.wrongSecret = "accepted";
} catch (e) {
  out.wrongSecret = e.name;
}
console.log(JSON.stringify(out));
