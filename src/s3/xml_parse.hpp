// Request bodies in XML: a small strict parser (elements, attributes, text, character
// and the five predefined entity references, CDATA, comments; no DTD, so no entity
// expansion) and the two request documents the S3 API reads: CompleteMultipartUpload
// and Delete (multi-object delete). Any fault is ErrMalformedXML.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kivo::s3 {

inline const ErrorKind ErrMalformedXML{"s3: malformed xml"};

struct XmlNode {
  std::string name;  // local name, namespace prefix removed
  std::string text;  // character data directly inside the element
  std::vector<XmlNode> children;

  const XmlNode* child(std::string_view name) const;
};

Result<XmlNode> ParseXml(std::string_view doc);

struct CompletePart {
  int partNumber = 0;
  std::string etag;  // without quotes
};
// <CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>"..."</ETag></Part>...
// At least one part; part numbers 1..10000 (order is checked by the caller).
Result<std::vector<CompletePart>> ParseCompleteMultipartUpload(std::string_view body);

struct DeleteRequestObject {
  std::string key;
  std::string versionId;
};
struct DeleteRequest {
  bool quiet = false;
  std::vector<DeleteRequestObject> objects;
};
// <Delete><Quiet>true</Quiet><Object><Key>k</Key><VersionId>v</VersionId></Object>...
// Between 1 and 1000 objects, each with a Key element.
Result<DeleteRequest> ParseDeleteObjects(std::string_view body);

}  // namespace kivo::s3
