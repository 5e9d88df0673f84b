/*
 * Pins the exact text of the XML documents, dates and encoded keys that the S3 layer sends. Most
 * tests fill in a plain structure, render it and compare the whole string, so element order,
 * escaping and omitted elements all count. The rendering functions are called directly, without a
 * server or a store.
 */
#include "s3/errors.hpp"
#include "s3/xml.hpp"

#include <gtest/gtest.h>

namespace kivo::s3 {
namespace {

// The resource is built as a slash, the bucket, a slash and the key, and is escaped like other
// text. Quotes, tabs and line ends become numeric references, so a parser gives them back
// unchanged.
TEST(S3Xml, ErrorDocumentShapeAndEscaping) {
  EXPECT_EQ(S3ErrorDocument(s3err::NoSuchKey("photos", "a&b<\"'>.jpg")),
            "<Error><Code>NoSuchKey</Code><Message>key does not exist</Message>"
            "<Resource>/photos/a&amp;b&lt;&#34;&#39;&gt;.jpg</Resource></Error>");
  // Resource left out when empty.
  EXPECT_EQ(S3ErrorDocument(s3err::InternalError("disk\tfull\r\n")),
            "<Error><Code>InternalError</Code><Message>disk&#x9;full&#xD;&#xA;</Message></Error>");
  // The request id, when there is one, comes last.
  EXPECT_EQ(S3ErrorDocument(s3err::KeyTooLong(), "0123456789ABCDEF"),
            "<Error><Code>KeyTooLongError</Code><Message>your key is too long</Message>"
            "<RequestId>0123456789ABCDEF</RequestId></Error>");
  EXPECT_EQ(s3err::NoSuchBucket("x").status, 404);
  EXPECT_EQ(s3err::BucketAlreadyExists("x").status, 409);
  EXPECT_EQ(s3err::InvalidRange("b", "k").status, 416);
  EXPECT_EQ(s3err::NotImplemented("acl").status, 501);
}

TEST(S3Xml, EscapeReplacesWhatXmlCannotCarry) {
  EXPECT_EQ(XmlEscape("фото/😀.jpg"), "фото/😀.jpg");
  // XML 1.0 cannot hold the control character 01 even as a reference, so U+FFFD, the bytes EF BF
  // BD, takes its place.
  EXPECT_EQ(XmlEscape(std::string("a\x01z")), "a\xEF\xBF\xBDz");
  // C3 opens a two-byte sequence, but the parenthesis cannot continue it. The lone C3 is replaced
  // and the parenthesis survives.
  EXPECT_EQ(XmlEscape(std::string("bad\xC3(utf8")), "bad\xEF\xBF\xBD(utf8");
}

TEST(S3Xml, Times) {
  // Trailing zeros of the fraction are dropped: 123 ms gives .123, 120 ms gives .12, and 0 ms
  // gives no fraction at all.
  EXPECT_EQ(FormatRFC3339Millis(1700000000123), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(FormatRFC3339Millis(1700000000000), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatRFC3339Millis(1700000000120), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(FormatRFC3339Millis(0), "1970-01-01T00:00:00Z");
  // An HTTP date has whole seconds, so the 123 ms vanish.
  EXPECT_EQ(FormatHTTPDate(1700000000123), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(FormatHTTPDate(951782400000), "Tue, 29 Feb 2000 00:00:00 GMT");
}

TEST(S3Xml, UrlEncodingKeepsPlusAndPercentDistinct) {
  // A space becomes %20 and a plus %2B, so a client that decodes a plus as a space still recovers
  // the right key. The slash stays as a separator.
  EXPECT_EQ(S3UrlEncode("a b+c%d/e~f.g-h_i"), "a%20b%2Bc%25d/e~f.g-h_i");
  EXPECT_EQ(S3UrlEncode("ф"), "%D1%84");
}

TEST(S3Xml, ListAllMyBucketsOmitsEmptyNodeElements) {
  // The second bucket has four empty strings, and none of them leaves an empty element behind.
  std::string xml = ListAllMyBucketsResultXml({{"photos", 1700000000000, "photos", "0001", "camera", "Фото"},
                                               {"x", 1700000000120, "", "", "", ""}});
  EXPECT_EQ(xml,
            "<ListAllMyBucketsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Owner><ID>node</ID>"
            "<DisplayName>node</DisplayName></Owner><Buckets><Bucket><Name>photos</Name>"
            "<CreationDate>2023-11-14T22:13:20Z</CreationDate><BucketId>photos</BucketId><SortKey>0001</SortKey>"
            "<Icon>camera</Icon><Label>Фото</Label></Bucket><Bucket><Name>x</Name>"
            "<CreationDate>2023-11-14T22:13:20.12Z</CreationDate></Bucket></Buckets></ListAllMyBucketsResult>");
  // With no buckets at all, the enclosing Buckets element is still written.
  EXPECT_NE(ListAllMyBucketsResultXml({}).find("<Buckets></Buckets>"), std::string::npos);
}

TEST(S3Xml, ListBucketResultV2AndV1) {
  ListObjectsDoc d;
  d.name = "photos";
  d.prefix = "a+b/";
  d.delimiter = "/";
  d.maxKeys = 2;
  d.encodeUrl = true;
  d.isTruncated = true;
  d.nextContinuationToken = "tok";
  d.contents = {{"a+b/c d.jpg", 1700000000000, "abc", 5}};
  d.commonPrefixes = {"a+b/%x/"};
  // KeyCount is 2 because one object and one common prefix both count. URL encoding reaches the
  // prefix, the key and the common prefix.
  std::string v2 = ListBucketResultXml(d);
  EXPECT_EQ(v2,
            "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>photos</Name>"
            "<Prefix>a%2Bb/</Prefix><Delimiter>/</Delimiter><KeyCount>2</KeyCount><MaxKeys>2</MaxKeys>"
            "<EncodingType>url</EncodingType><IsTruncated>true</IsTruncated>"
            "<NextContinuationToken>tok</NextContinuationToken><Contents><Key>a%2Bb/c%20d.jpg</Key>"
            "<LastModified>2023-11-14T22:13:20Z</LastModified><ETag>&#34;abc&#34;</ETag><Size>5</Size>"
            "<StorageClass>STANDARD</StorageClass></Contents><CommonPrefixes><Prefix>a%2Bb/%25x/</Prefix>"
            "</CommonPrefixes></ListBucketResult>");
  // The same document is rendered again as version 1. It still holds the token "tok", which must
  // not show up in the older form.
  d.listType = 1;
  d.encodeUrl = false;
  d.marker = "m";
  d.nextMarker = "a+b/%x/";
  std::string v1 = ListBucketResultXml(d);
  EXPECT_NE(v1.find("<Marker>m</Marker>"), std::string::npos);
  EXPECT_NE(v1.find("<NextMarker>a+b/%x/</NextMarker>"), std::string::npos);
  EXPECT_NE(v1.find("<KeyCount>2</KeyCount>"), std::string::npos);
  EXPECT_EQ(v1.find("ContinuationToken"), std::string::npos);
}

TEST(S3Xml, DeleteResult) {
  // The empty version id of each entry is left out, while the id of the new delete marker is kept.
  EXPECT_EQ(DeleteResultXml({{"a", "", true, "v1"}}, {{"b", "", "InternalError", "boom"}}),
            "<DeleteResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Deleted><Key>a</Key>"
            "<DeleteMarker>true</DeleteMarker><DeleteMarkerVersionId>v1</DeleteMarkerVersionId></Deleted>"
            "<Error><Key>b</Key><Code>InternalError</Code><Message>boom</Message></Error></DeleteResult>");
}

}  // namespace
}  // namespace kivo::s3
