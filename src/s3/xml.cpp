/*
 * Renders S3 answers as XML text from plain structs. Each document function creates its own
 * XmlWriter, opens a root element in the S3 namespace, adds children in a fixed order and moves
 * the finished string out with take. Text passes through XmlEscape on its way into an element, so
 * callers hand over raw values and must not escape them first. Times are epoch milliseconds, which
 * civilFromMillis splits into UTC fields for FormatRFC3339Millis. The writer keeps no stack of
 * open elements, so balanced open and close calls are up to the functions here.
 */
#include "s3/xml.hpp"

#include "core/text.hpp"

#include <array>
#include <charconv>
#include <cstdio>

namespace kivo::s3 {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
std::size_t utf8Sequence(std::string_view s, std::size_t i, char32_t& cp) {
  // The caller must pass i < s.size(). The lead byte is unsigned so that the comparisons and masks
  // below see 0 to 255.
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  // The lead byte gives the length and the top bits of cp; min is the smallest code point that
  // needs that length. Bytes C3 A9 give 0x03, then 0x03 << 6 | 0x29 = 0xE9. A stray continuation
  // byte matches no branch and returns 0.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this also keeps the loop below inside s.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms (C0 80 decodes to 0, below min 0x80), values past the Unicode range and
  // UTF-16 surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// The character range of XML 1.0. It is narrower than valid UTF-8: U+0001 and U+FFFE decode
// without trouble but may not appear in a document.
bool xmlChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 0000-03-01 instead, so that a leap day falls at the end of a year and the month
  // arithmetic needs no leap case. Day 0 becomes 719468: era 4, day 135080 of the era, year 369 of
  // it, day 306 of that year.
  z += 719468;
  // An era is 400 years, or 146097 days. Division truncates toward zero, so negative days are
  // shifted first to round down: -1 gives era -1, not 0.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. Day 306 gives mp = 1532 / 153 = 10 and d = 306 - 306 + 1 = 1,
  // which the next lines turn into January 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so 1969 from the example becomes
  // 1970.
  if (m <= 2) ++y;
}

// UTC calendar fields of one instant. The year is signed, as the time may lie before the epoch;
// millis runs from 0 to 999.
struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second, millis, weekday;
};

// C++ division truncates toward zero, so negative remainders are raised and one unit is borrowed
// from the next field up. For ms = -1, rem becomes 999 and secs -1, then sod becomes 86399 and
// days -1: 1969-12-31 23:59:59.999.
Civil civilFromMillis(std::int64_t ms) {
  std::int64_t secs = ms / 1000;
  std::int64_t rem = ms % 1000;
  if (rem < 0) rem += 1000, secs -= 1;
  std::int64_t days = secs / 86400;
  std::int64_t sod = secs % 86400;
  if (sod < 0) sod += 86400, days -= 1;
  Civil c{};
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<unsigned>(sod / 3600);
  c.minute = static_cast<unsigned>(sod / 60 % 60);
  c.second = static_cast<unsigned>(sod % 60);
  c.millis = static_cast<unsigned>(rem);
  std::int64_t wd = (days + 4) % 7;  // 1970-01-01 was a Thursday
  c.weekday = static_cast<unsigned>(wd < 0 ? wd + 7 : wd);
  return c;
}

}  // namespace

namespace {

// This node is the only principal: every Owner and Initiator element names it.
void nodePrincipal(XmlWriter& w, std::string_view element) {
  w.open(element);
  w.element("ID", "node");
  w.element("DisplayName", "node");
  w.close(element);
}

// Initiator, Owner and storage class, the same for every multipart upload.
void uploadPrincipals(XmlWriter& w) {
  nodePrincipal(w, "Initiator");
  nodePrincipal(w, "Owner");
  w.element("StorageClass", "STANDARD");
}

// When content was written and its quoted ETag, as objects, parts and copies carry them.
void modifiedAndETag(XmlWriter& w, std::int64_t lastModifiedMs, std::string_view etag) {
  // Expects the bare digest, because Quoted adds the quotes. XmlEscape then writes them as &#34;,
  // so abc appears as &#34;abc&#34;.
  w.element("LastModified", FormatRFC3339Millis(lastModifiedMs));
  w.element("ETag", Quoted(etag));
}

}  // namespace

std::string XmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    // These characters are single bytes in UTF-8, so they can be replaced before any decoding.
    // Each continue goes on with the for loop and skips the sequence check below. Tab and line
    // ends are written as references because an XML parser may normalize the literal characters.
    switch (c) {
      case '&': out += "&amp;"; ++i; continue;
      case '<': out += "&lt;"; ++i; continue;
      case '>': out += "&gt;"; ++i; continue;
      case '"': out += "&#34;"; ++i; continue;
      case '\'': out += "&#39;"; ++i; continue;
      case '\t': out += "&#x9;"; ++i; continue;
      case '\n': out += "&#xA;"; ++i; continue;
      case '\r': out += "&#xD;"; ++i; continue;
      default: break;
    }
    char32_t cp = 0;
    std::size_t len = utf8Sequence(s, i, cp);
    if (len == 0 || !xmlChar(cp)) {
      // These three bytes are U+FFFD in UTF-8. Invalid input advances by one byte to find the next
      // valid start, so a cut-off E2 82 yields two replacements; a well-formed but forbidden
      // character yields one.
      out += "\xEF\xBF\xBD";
      i += len == 0 ? 1 : len;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

// The element name is written as it stands, without escaping, so it must be a valid XML name.
// Callers here pass xmlns on the root, and the children inherit it as the default namespace.
void XmlWriter::open(std::string_view name, std::string_view xmlns) {
  out_ += '<';
  out_ += name;
  if (!xmlns.empty()) {
    out_ += " xmlns=\"";
    out_ += XmlEscape(xmlns);
    out_ += '"';
  }
  out_ += '>';
}

void XmlWriter::close(std::string_view name) {
  out_ += "</";
  out_ += name;
  out_ += '>';
}

void XmlWriter::element(std::string_view name, std::string_view text) {
  open(name);
  out_ += XmlEscape(text);
  close(name);
}

// to_string yields a std::string, which selects the text overload, so this does not call itself.
void XmlWriter::element(std::string_view name, std::int64_t value) { element(name, std::to_string(value)); }

std::string Quoted(std::string_view etag) {
  std::string out;
  out.reserve(etag.size() + 2);
  out.append("\"").append(etag).append("\"");
  return out;
}

std::string FormatRFC3339Millis(std::int64_t ms) {
  Civil c = civilFromMillis(ms);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u", static_cast<long long>(c.year), c.month, c.day,
                c.hour, c.minute, c.second);
  std::string out = buf;
  // A non-zero value has a non-zero digit among its three, so trimming stops before the point: 120
  // is printed as .120 and becomes .12, while 5 becomes .005. A whole second gets no fraction.
  if (c.millis != 0) {
    std::snprintf(buf, sizeof buf, ".%03u", c.millis);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  out += 'Z';
  return out;
}

std::string FormatHTTPDate(std::int64_t ms) { return text::httpDate(ms); }

std::string S3UrlEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Works on bytes, so a two-byte character becomes two escapes: C3 A9 turns into "%C3%A9". The
    // output holds nothing that XmlEscape would change, and a control character in a key survives
    // as an escape instead of becoming U+FFFD.
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string ListAllMyBucketsResultXml(const std::vector<BucketEntry>& buckets) {
  XmlWriter w;
  w.open("ListAllMyBucketsResult", kS3Namespace);
  nodePrincipal(w, "Owner");
  // Written even without buckets, so an empty list still has its Buckets element.
  w.open("Buckets");
  for (const auto& b : buckets) {
    w.open("Bucket");
    w.element("Name", b.name);
    w.element("CreationDate", FormatRFC3339Millis(b.createdWallMs));
    if (!b.bucketId.empty()) w.element("BucketId", b.bucketId);
    if (!b.sortKey.empty()) w.element("SortKey", b.sortKey);
    if (!b.icon.empty()) w.element("Icon", b.icon);
    if (!b.label.empty()) w.element("Label", b.label);
    w.close("Bucket");
  }
  w.close("Buckets");
  w.close("ListAllMyBucketsResult");
  return w.take();
}

std::string ListBucketResultXml(const ListObjectsDoc& d) {
  // Encodes names when the client asked for encoding-type=url. XmlEscape still runs afterwards,
  // inside element.
  auto enc = [&](std::string_view s) { return d.encodeUrl ? S3UrlEncode(s) : std::string(s); };
  XmlWriter w;
  w.open("ListBucketResult", kS3Namespace);
  w.element("Name", d.name);
  // Clients decode what they know S3 encodes: in a v1 answer, not the prefix (boto3
  // would hand "a%2Fb" back to the caller).
  w.element("Prefix", d.listType == 1 ? d.prefix : enc(d.prefix));
  if (d.listType == 1) w.element("Marker", enc(d.marker));
  if (!d.delimiter.empty()) w.element("Delimiter", enc(d.delimiter));
  if (d.listType == 2) {
    // Tests for presence, not for text: a parameter that was sent empty comes back as an empty
    // element. The continuation token skips enc and is echoed as it stands.
    if (d.startAfter) w.element("StartAfter", enc(*d.startAfter));
    if (d.continuationToken) w.element("ContinuationToken", *d.continuationToken);
  }
  // Also in the v1 document: the local user interface reads it, S3 clients skip it.
  w.element("KeyCount", static_cast<std::int64_t>(d.contents.size() + d.commonPrefixes.size()));
  w.element("MaxKeys", d.maxKeys);
  if (d.encodeUrl) w.element("EncodingType", "url");
  // Needs boolean, since a bool given to element would take the integer overload and print 1 or 0.
  w.boolean("IsTruncated", d.isTruncated);
  // A position for the next page appears only in a truncated answer, in the form of the requested
  // version: a token for v2, a key for v1.
  if (d.isTruncated && d.listType == 2 && !d.nextContinuationToken.empty())
    w.element("NextContinuationToken", d.nextContinuationToken);
  if (d.isTruncated && d.listType == 1 && !d.nextMarker.empty()) w.element("NextMarker", enc(d.nextMarker));
  for (const auto& o : d.contents) {
    w.open("Contents");
    w.element("Key", enc(o.key));
    modifiedAndETag(w, o.lastModifiedMs, o.etag);
    w.element("Size", o.size);
    w.element("StorageClass", "STANDARD");
    w.close("Contents");
  }
  for (const auto& p : d.commonPrefixes) {
    w.open("CommonPrefixes");
    w.element("Prefix", enc(p));
    w.close("CommonPrefixes");
  }
  w.close("ListBucketResult");
  return w.take();
}

std::string ListVersionsResultXml(const ListVersionsDoc& d) {
  auto enc = [&](std::string_view s) { return d.encodeUrl ? S3UrlEncode(s) : std::string(s); };
  XmlWriter w;
  w.open("ListVersionsResult", kS3Namespace);
  w.element("Name", d.name);
  // Unlike the v1 object listing, the prefix is encoded here along with the keys and key markers.
  // Version ids are not.
  w.element("Prefix", enc(d.prefix));
  w.element("KeyMarker", enc(d.keyMarker));
  w.element("VersionIdMarker", d.versionIDMarker);
  if (d.isTruncated) {
    w.element("NextKeyMarker", enc(d.nextKeyMarker));
    // Left out when empty, which means the page ended between two keys and the next one starts at
    // a key's first entry.
    if (!d.nextVersionIDMarker.empty()) w.element("NextVersionIdMarker", d.nextVersionIDMarker);
  }
  w.element("MaxKeys", d.maxKeys);
  if (!d.delimiter.empty()) w.element("Delimiter", enc(d.delimiter));
  if (d.encodeUrl) w.element("EncodingType", "url");
  w.boolean("IsTruncated", d.isTruncated);
  for (const auto& e : d.entries) {
    // The tag is chosen per entry, so versions and delete markers stay mixed in the order of
    // d.entries. The same pointer closes the element.
    const char* tag = e.deleteMarker ? "DeleteMarker" : "Version";
    w.open(tag);
    w.element("Key", enc(e.key));
    w.element("VersionId", e.versionID);
    w.boolean("IsLatest", e.isLatest);
    if (e.deleteMarker) {
      w.element("LastModified", FormatRFC3339Millis(e.lastModifiedMs));
    } else {
      modifiedAndETag(w, e.lastModifiedMs, e.etag);
      w.element("Size", e.size);
      w.element("StorageClass", "STANDARD");
    }
    w.close(tag);
  }
  for (const auto& p : d.commonPrefixes) {
    w.open("CommonPrefixes");
    w.element("Prefix", enc(p));
    w.close("CommonPrefixes");
  }
  w.close("ListVersionsResult");
  return w.take();
}

std::string VersioningConfigurationXml() {
  XmlWriter w;
  w.open("VersioningConfiguration", kS3Namespace);
  w.element("Status", "Enabled");
  w.close("VersioningConfiguration");
  return w.take();
}

std::string LocationConstraintXml() {
  XmlWriter w;
  // An empty LocationConstraint is how S3 reports the us-east-1 region.
  w.open("LocationConstraint", kS3Namespace);
  w.close("LocationConstraint");
  return w.take();
}

std::string InitiateMultipartUploadResultXml(std::string_view bucket, std::string_view key,
                                             std::string_view uploadId) {
  XmlWriter w;
  w.open("InitiateMultipartUploadResult", kS3Namespace);
  w.element("Bucket", bucket);
  // Multipart documents have no URL encoding option, so the key gets XML escaping alone.
  w.element("Key", key);
  w.element("UploadId", uploadId);
  w.close("InitiateMultipartUploadResult");
  return w.take();
}

std::string CompleteMultipartUploadResultXml(std::string_view location, std::string_view bucket,
                                             std::string_view key, std::string_view etag) {
  XmlWriter w;
  w.open("CompleteMultipartUploadResult", kS3Namespace);
  w.element("Location", location);
  w.element("Bucket", bucket);
  w.element("Key", key);
  // Pass the digest without quotes; quotes already present would be doubled.
  w.element("ETag", Quoted(etag));
  w.close("CompleteMultipartUploadResult");
  return w.take();
}

std::string ListPartsResultXml(const ListPartsDoc& d) {
  XmlWriter w;
  w.open("ListPartsResult", kS3Namespace);
  w.element("Bucket", d.bucket);
  w.element("Key", d.key);
  w.element("UploadId", d.uploadId);
  uploadPrincipals(w);
  // The markers are part numbers and are written in every answer, truncated or not, so a marker of
  // 0 shows up as 0.
  w.element("PartNumberMarker", d.partNumberMarker);
  w.element("NextPartNumberMarker", d.nextPartNumberMarker);
  w.element("MaxParts", d.maxParts);
  w.boolean("IsTruncated", d.isTruncated);
  for (const auto& p : d.parts) {
    w.open("Part");
    w.element("PartNumber", p.partNumber);
    modifiedAndETag(w, p.lastModifiedMs, p.etag);
    w.element("Size", p.size);
    w.close("Part");
  }
  w.close("ListPartsResult");
  return w.take();
}

std::string ListMultipartUploadsResultXml(const ListUploadsDoc& d) {
  XmlWriter w;
  w.open("ListMultipartUploadsResult", kS3Namespace);
  w.element("Bucket", d.bucket);
  w.element("KeyMarker", d.keyMarker);
  w.element("UploadIdMarker", d.uploadIdMarker);
  // Written even when the list is complete, as empty elements if unset; IsTruncated tells a client
  // whether to go on.
  w.element("NextKeyMarker", d.nextKeyMarker);
  w.element("NextUploadIdMarker", d.nextUploadIdMarker);
  w.element("Prefix", d.prefix);
  w.element("MaxUploads", d.maxUploads);
  w.boolean("IsTruncated", d.isTruncated);
  for (const auto& u : d.uploads) {
    w.open("Upload");
    w.element("Key", u.key);
    w.element("UploadId", u.uploadId);
    uploadPrincipals(w);
    w.element("Initiated", FormatRFC3339Millis(u.initiatedMs));
    w.close("Upload");
  }
  w.close("ListMultipartUploadsResult");
  return w.take();
}

std::string CopyResultXml(bool part, std::int64_t lastModifiedMs, std::string_view etag) {
  // Both copy operations share one body and differ in the root name, which is held once so that
  // the opening and closing tags match.
  const char* root = part ? "CopyPartResult" : "CopyObjectResult";
  XmlWriter w;
  w.open(root, kS3Namespace);
  modifiedAndETag(w, lastModifiedMs, etag);
  w.close(root);
  return w.take();
}

std::string DeleteResultXml(const std::vector<DeletedEntry>& deleted, const std::vector<DeleteErrorEntry>& errors) {
  XmlWriter w;
  w.open("DeleteResult", kS3Namespace);
  // Successes come first, then failures, each in the order of its vector; the order of the request
  // across the two is not kept.
  for (const auto& d : deleted) {
    w.open("Deleted");
    w.element("Key", d.key);
    if (!d.versionId.empty()) w.element("VersionId", d.versionId);
    // The element is absent, not false, when no delete marker was involved, and a marker id
    // without the flag is not written.
    if (d.deleteMarker) {
      w.boolean("DeleteMarker", true);
      if (!d.deleteMarkerVersionId.empty()) w.element("DeleteMarkerVersionId", d.deleteMarkerVersionId);
    }
    w.close("Deleted");
  }
  for (const auto& e : errors) {
    w.open("Error");
    w.element("Key", e.key);
    // The version id tells apart failures on several versions of one key.
    if (!e.versionId.empty()) w.element("VersionId", e.versionId);
    w.element("Code", e.code);
    w.element("Message", e.message);
    w.close("Error");
  }
  w.close("DeleteResult");
  return w.take();
}

}  // namespace kivo::s3
