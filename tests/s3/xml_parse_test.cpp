/*
 * Checks the two parsers that read S3 request bodies, one for completing a multipart upload and
 * one for deleting a set of objects. Each test hands a literal body straight to a parser and
 * shares no state with the others. Good bodies are compared field by field, and bad ones must
 * yield ErrMalformedXML instead of a partly filled result.
 */
#include "s3/xml_parse.hpp"

#include <gtest/gtest.h>

namespace kivo::s3 {
namespace {

// The two Part elements differ on purpose: children come in either order, spaces around a number
// are ignored, an unknown child is skipped, and the quotes of an ETag are dropped whether written
// plainly or as entities.
TEST(XmlParse, CompleteMultipartUploadAsClientsSendIt) {
  auto parts = ParseCompleteMultipartUpload(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">\n"
      "  <Part><ETag>\"0123abcd\"</ETag><PartNumber>1</PartNumber></Part>\n"
      "  <Part><PartNumber> 2 </PartNumber><ETag>&quot;4567&quot;</ETag><ChecksumCRC32>x</ChecksumCRC32></Part>\n"
      "</CompleteMultipartUpload>");
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].partNumber, 1);
  EXPECT_EQ((*parts)[0].etag, "0123abcd");
  EXPECT_EQ((*parts)[1].partNumber, 2);
  EXPECT_EQ((*parts)[1].etag, "4567");
}

// A key keeps its leading space. Hex 444 and decimal 1086 decode to the two Cyrillic letters, and
// the CDATA text is appended as it is, angle brackets included.
TEST(XmlParse, DeleteKeepsKeysVerbatim) {
  auto req = ParseDeleteObjects(
      "<Delete><Quiet>true</Quiet><Object><Key> sp ace&amp;&lt;&#x444;&#1086;<![CDATA[<raw>]]></Key></Object>"
      "<Object><Key>b</Key><VersionId>v1</VersionId></Object><!-- c --></Delete>");
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_TRUE(req->quiet);
  ASSERT_EQ(req->objects.size(), 2u);
  EXPECT_EQ(req->objects[0].key, " sp ace&<фо<raw>");
  EXPECT_EQ(req->objects[1].versionId, "v1");
}

TEST(XmlParse, MalformedBodies) {
  std::string tooMany = "<Delete>";
  // 1001 objects is one more than S3 accepts in a single delete request.
  for (int i = 0; i < 1001; ++i) tooMany += "<Object><Key>k</Key></Object>";
  tooMany += "</Delete>";
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "<a>";
  // Some of these are well-formed XML and must still be refused: no objects, an object without a
  // key, a Quiet value of "yes", another root element.
  const std::string deleteCases[] = {
      "",
      "not xml",
      "<Delete>",
      "<Delete></Delet>",
      "<Delete><Object><Key>a</Key></Object></Delete><extra/>",
      "<Delete><Object><Key>a&bogus;</Key></Object></Delete>",
      "<Delete><Object><Key>a&#0;</Key></Object></Delete>",
      "<!DOCTYPE d [<!ENTITY x \"y\">]><Delete><Object><Key>&x;</Key></Object></Delete>",
      "<Delete></Delete>",
      "<Delete><Object><VersionId>v</VersionId></Object></Delete>",
      "<Delete><Quiet>yes</Quiet><Object><Key>a</Key></Object></Delete>",
      "<Other><Object><Key>a</Key></Object></Other>",
      "<Delete a=b><Object><Key>a</Key></Object></Delete>",
      tooMany,
      deep,
  };
  for (const auto& body : deleteCases) {
    auto r = ParseDeleteObjects(body);
    // The cut to 60 characters keeps the generated bodies from flooding the failure message.
    ASSERT_FALSE(r) << body.substr(0, 60);
    EXPECT_TRUE(r.error().is(ErrMalformedXML)) << body.substr(0, 60);
  }
  // Part numbers 0 and 10001 lie just outside the S3 range of 1 to 10000.
  for (const char* body : {"<CompleteMultipartUpload></CompleteMultipartUpload>",
                           "<CompleteMultipartUpload><Part><PartNumber>0</PartNumber><ETag>e</ETag></Part>"
                           "</CompleteMultipartUpload>",
                           "<CompleteMultipartUpload><Part><PartNumber>10001</PartNumber><ETag>e</ETag></Part>"
                           "</CompleteMultipartUpload>",
                           "<CompleteMultipartUpload><Part><PartNumber>x</PartNumber><ETag>e</ETag></Part>"
                           "</CompleteMultipartUpload>",
                           "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber></Part></CompleteMultipartUpload>"}) {
    auto r = ParseCompleteMultipartUpload(body);
    ASSERT_FALSE(r) << body;
    EXPECT_TRUE(r.error().is(ErrMalformedXML)) << body;
  }
}

}  // namespace
}  // namespace kivo::s3
