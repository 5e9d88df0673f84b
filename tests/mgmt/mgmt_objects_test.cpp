// The UI's object routes on the management port over a real listener and store: the
// S3 operations they hand requests to, and what they add (JSON listings, sandboxed
// content, downloads, restore).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mgmt/objects.hpp"
#include "mgmt_fixture.hpp"

namespace json = boost::json;
using kivo::testing::ManagementServer;
using kivo::testing::Reply;

namespace {

// Puts a test past the setup gate. The object routes must be in moreRoutes before start(), and
// setUp() comes last because it needs the running server. Without it these routes answer 503, as
// GatedBeforeSetup shows.
struct ObjectsServer : ManagementServer {
  ObjectsServer() {
    moreRoutes.push_back(kivo::mgmt::registerObjectRoutes);
    start();
    setUp();
  }
  // Bucket and key go into the path as they are, with no percent-encoding, so callers must pass
  // URL-ready text. A slash in the key simply becomes part of the path: "d/b.txt" is stored under
  // that full key.
  Reply put(const std::string& bucket, const std::string& key, const std::string& body,
            const std::string& type = "text/plain") {
    return call("PUT", "/api/v1/buckets/" + bucket + "/content/" + key, body, {{"Content-Type", type}});
  }
};

// as_int64() throws when the value is of another kind, so a count sent as a string or a fraction
// fails the test instead of being converted.
std::int64_t num(const json::value& v) { return v.as_int64(); }

}  // namespace

// Uses the plain fixture because ObjectsServer would complete the setup. No bucket exists yet, so
// a 503 instead of a 404 shows that the gate answers before the bucket is looked up.
TEST(UIObjects, GatedBeforeSetup) {
  ManagementServer s;
  s.moreRoutes.push_back(kivo::mgmt::registerObjectRoutes);
  s.start();
  for (const char* path : {"/api/v1/buckets", "/api/v1/buckets/photos/objects", "/api/v1/buckets/photos/content/a"})
    EXPECT_EQ(s.call("GET", path).status, 503) << path;
}

TEST(UIObjects, BucketsListCreateAndTotals) {
  ObjectsServer s;
  auto list = s.call("GET", "/api/v1/buckets");
  ASSERT_EQ(list.status, 200) << list.body;
  // The parsed document gets a name of its own because as_array() hands out a reference into it,
  // and the loop below needs it alive.
  const json::value listed = list.json();
  ASSERT_EQ(listed.as_array().size(), 6u);  // the defaults of a created group
  std::vector<std::string> names;
  for (const auto& b : listed.as_array()) {
    names.emplace_back(b.at("name").as_string());
    EXPECT_EQ(num(b.at("objects")), 0);
    EXPECT_EQ(num(b.at("size")), 0);
  }
  // The names are searched, not compared by position, so the order of the default buckets stays
  // free to change.
  EXPECT_NE(std::find(names.begin(), names.end(), "photos"), names.end());

  // The blanks around the name are deliberate: the reply must carry the trimmed "trips", and the
  // uploads below address the bucket by that form.
  auto made = s.call("POST", "/api/v1/buckets", R"({"name":" trips ","label":"Trips","icon":"T"})");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.json().at("name"), "trips");
  EXPECT_EQ(made.json().at("label"), "Trips");
  EXPECT_EQ(made.json().at("icon"), "T");

  // A null error means that just the status is checked, which suits the truncated JSON, whose
  // message is the parser's wording. The first row depends on "trips" having been created above.
  // The icon row goes over the limit of 64 characters.
  struct Bad {
    const char* body;
    int status;
    const char* error;
  } bad[] = {
      {R"({"name":"trips"})", 409, "name already in use"},
      {R"({"name":"a b"})", 400, "name must be Latin letters, digits, . _ -"},
      {R"({"name":""})", 400, "name is required"},
      {R"({"name":"x","icon":"0123456789012345678901234567890123456789012345678901234567890123456789"})", 400, "icon too long"},
      {"{", 400, nullptr},
  };
  for (const auto& b : bad) {
    auto r = s.call("POST", "/api/v1/buckets", b.body);
    EXPECT_EQ(r.status, b.status) << b.body;
    // Comparing a std::string with a null char pointer is undefined, so rows without a message
    // must skip the comparison.
    if (b.error) {
      EXPECT_EQ(r.error(), b.error) << b.body;
    }
  }

  // One key at the top and one inside a folder: both count as objects of the bucket, giving 2
  // objects and 5 + 3 = 8 bytes.
  ASSERT_EQ(s.put("trips", "a.txt", "12345").status, 200);
  ASSERT_EQ(s.put("trips", "d/b.txt", "123").status, 200);
  const json::value after = s.call("GET", "/api/v1/buckets").json();
  for (const auto& b : after.as_array()) {
    if (b.at("name") != "trips") continue;
    EXPECT_EQ(num(b.at("objects")), 2);
    EXPECT_EQ(num(b.at("size")), 8);
  }
}

// With "/" as delimiter the six keys fold into five entries in key order: a.jpg, b.txt, c/, d/,
// e.png. A limit of 3 therefore cuts the listing right after a folder, the case where a cursor is
// easiest to get wrong.
TEST(UIObjects, FolderListingPagesWithTypes) {
  ObjectsServer s;
  for (const char* k : {"a.jpg", "b.txt", "c/1.jpg", "c/2.jpg", "d/x", "e.png"})
    ASSERT_EQ(s.put("photos", k, "x", std::string(k).ends_with(".txt") ? "text/plain" : "image/jpeg").status, 200);

  auto page = s.call("GET", "/api/v1/buckets/photos/objects?delimiter=/&limit=3");
  ASSERT_EQ(page.status, 200) << page.body;
  auto o = page.json().as_object();
  // The limit counts folders and objects together: two objects and the folder c/ fill a page of
  // three.
  ASSERT_EQ(o.at("objects").as_array().size(), 2u);
  EXPECT_EQ(o.at("objects").as_array()[0].at("key"), "a.jpg");
  EXPECT_EQ(o.at("objects").as_array()[0].at("content_type"), "image/jpeg");
  EXPECT_FALSE(o.at("objects").as_array()[0].at("version_id").as_string().empty());
  EXPECT_EQ(o.at("folders"), json::array({"c/"}));
  // Asserted first, because at() on a missing member throws. A "next" member is present just when
  // more entries follow.
  ASSERT_TRUE(o.contains("next"));
  // The cursor is the last entry handed out, which here is a folder and not a stored key.
  EXPECT_EQ(o.at("next"), "c/");

  // The keys c/1.jpg and c/2.jpg sort after the cursor "c/", yet the folder must not show up
  // again, so paging has to skip everything beneath it. What remains is d/ and e.png, two entries
  // under a limit of three, hence no "next".
  auto rest = s.call("GET", "/api/v1/buckets/photos/objects?delimiter=/&limit=3&after=c/");
  auto r = rest.json().as_object();
  EXPECT_EQ(r.at("folders"), json::array({"d/"}));
  ASSERT_EQ(r.at("objects").as_array().size(), 1u);
  EXPECT_EQ(r.at("objects").as_array()[0].at("key"), "e.png");
  EXPECT_FALSE(r.contains("next"));

  // The delimiter is looked for behind the prefix. For "c/1.jpg" nothing after "c/" holds a slash,
  // so both keys are objects and not a folder.
  auto inFolder = s.call("GET", "/api/v1/buckets/photos/objects?prefix=c/&delimiter=/").json().as_object();
  EXPECT_EQ(inFolder.at("objects").as_array().size(), 2u);

  EXPECT_EQ(s.call("GET", "/api/v1/buckets/nope/objects").status, 404);
  EXPECT_EQ(s.call("GET", "/api/v1/buckets/photos/objects?limit=x").status, 400);
}

TEST(UIObjects, ContentIsSandboxedAndServesVersionsRangesDownloads) {
  ObjectsServer s;
  auto v1 = s.put("documents", "dir/page.html", "<script>alert(1)</script>", "text/html");
  ASSERT_EQ(v1.status, 200) << v1.body;
  // The id of the first version is kept because the next upload to the same key replaces it as the
  // current one. After that it can be read just by naming this id.
  const std::string first = v1.headers["x-amz-version-id"];
  ASSERT_EQ(s.put("documents", "dir/page.html", "second", "text/html").status, 200);

  auto cur = s.call("GET", "/api/v1/buckets/documents/content/dir/page.html");
  ASSERT_EQ(cur.status, 200);
  EXPECT_EQ(cur.body, "second");
  EXPECT_EQ(cur.headers["content-type"], "text/html");
  // Stored HTML must not run with the UI's rights on the UI's own origin.
  EXPECT_NE(cur.headers["content-security-policy"].find("sandbox"), std::string::npos);
  EXPECT_EQ(cur.headers["x-content-type-options"], "nosniff");
  // count() is used because operator[] would add an empty entry for a missing header. The header
  // must be absent here: without download=1 the content is meant to be shown in place.
  EXPECT_EQ(cur.headers.count("content-disposition"), 0u);

  // Both parameters work together: the old version's bytes come back as an attachment. The
  // suggested file name is the last part of the key, without "dir/".
  auto old = s.call("GET", "/api/v1/buckets/documents/content/dir/page.html?versionId=" + first + "&download=1");
  EXPECT_EQ(old.body, "<script>alert(1)</script>");
  EXPECT_EQ(old.headers["content-disposition"], "attachment; filename=\"page.html\"; filename*=UTF-8''page.html");

  // Range positions start at zero and include both ends, so 1-3 of "second" are the bytes e, c and
  // o.
  auto part = s.call("GET", "/api/v1/buckets/documents/content/dir/page.html", "", {{"Range", "bytes=1-3"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "eco");

  EXPECT_EQ(s.call("GET", "/api/v1/buckets/documents/content/missing").status, 404);
  EXPECT_EQ(s.call("GET", "/api/v1/buckets/nope/content/x").error(), "bucket not found");
  // A non-image has no preview.
  EXPECT_EQ(s.call("GET", "/api/v1/buckets/documents/content/dir/page.html?preview=64").status, 415);
}

TEST(UIObjects, DeleteThenRestoreAnOldVersion) {
  ObjectsServer s;
  const std::string v1 = s.put("other", "n.txt", "one").headers["x-amz-version-id"];
  ASSERT_EQ(s.put("other", "n.txt", "two").status, 200);
  // A delete without a version id adds a delete marker on top of the history. The key then reads
  // as missing, while the two older versions stay and can be restored.
  EXPECT_EQ(s.call("DELETE", "/api/v1/buckets/other/content/n.txt").status, 204);
  EXPECT_EQ(s.call("GET", "/api/v1/buckets/other/content/n.txt").status, 404);

  // Restoring copies the old version to the top as a new one instead of moving it. That is why the
  // reply is current but has an id other than v1.
  auto restored = s.call("POST", "/api/v1/buckets/other/restore/n.txt", R"({"version_id":")" + v1 + "\"}");
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_TRUE(restored.json().at("is_current").as_bool());
  EXPECT_NE(std::string(restored.json().at("version_id").as_string()), v1);
  EXPECT_EQ(s.call("GET", "/api/v1/buckets/other/content/n.txt").body, "one");

  // The list is newest first, so index 0 is the restored copy and index 1 the delete marker that
  // the checks below rely on.
  auto versions = s.call("GET", "/api/v1/buckets/other/versions/n.txt").json().as_array();
  ASSERT_EQ(versions.size(), 4u);  // one, two, delete marker, restored copy
  const std::string marker(versions[1].at("version_id").as_string());
  ASSERT_TRUE(versions[1].at("deleted").as_bool());

  // Three different refusals: a marker exists but has no content to bring back (409), an unknown
  // id is not found (404), and a missing member is reported by name.
  EXPECT_EQ(s.call("POST", "/api/v1/buckets/other/restore/n.txt", R"({"version_id":")" + marker + "\"}").status, 409);
  EXPECT_EQ(s.call("POST", "/api/v1/buckets/other/restore/n.txt", R"({"version_id":"nope"})").status, 404);
  EXPECT_EQ(s.call("POST", "/api/v1/buckets/other/restore/n.txt", R"({})").error(), "version_id is required");
}

TEST(UIObjects, UploadsKeepTheGuardAndRefuseCopies) {
  ObjectsServer s;
  // A page of another site cannot write, whatever its content type.
  auto cross = s.call("PUT", "/api/v1/buckets/photos/content/x.jpg", "x",
                      {{"Content-Type", "image/jpeg"}, {"Origin", "http://evil.example"}});
  EXPECT_EQ(cross.status, 403);
  // A PUT with x-amz-copy-source would be a copy in S3 terms, reading from another bucket. This
  // route must refuse it instead of storing the empty body.
  auto copy = s.call("PUT", "/api/v1/buckets/photos/content/x.jpg", "",
                     {{"x-amz-copy-source", "/documents/secret.txt"}});
  EXPECT_EQ(copy.status, 400);
  // Neither refused PUT may have left an object behind, not even an empty one.
  EXPECT_EQ(s.call("GET", "/api/v1/buckets/photos/content/x.jpg").status, 404);
}

// A large file from the UI: started, sent in parts, completed with a JSON part list,
// stored as one version; a wrong part list is refused in words and an aborted upload
// takes no more parts.
TEST(UIObjects, MultipartUploadThroughTheUIRoutes) {
  ObjectsServer s;
  const std::string base = "/api/v1/buckets/videos/uploads/trip/clip.mp4";
  // Starts an upload and cuts its id out of the XML reply. "<UploadId>" is 10 characters long, so
  // the id begins at a + 10 and runs for b - a - 10. ASSERT macros cannot be used in a lambda that
  // returns a value, so a missing tag yields an empty string for the caller to check.
  auto uploadID = [&] {
    auto started = s.call("POST", base, "", {{"Content-Type", "video/mp4"}});
    EXPECT_EQ(started.status, 200) << started.body;
    const auto a = started.body.find("<UploadId>"), b = started.body.find("</UploadId>");
    EXPECT_NE(a, std::string::npos) << started.body;
    return a == std::string::npos ? std::string() : started.body.substr(a + 10, b - a - 10);
  };
  const std::string id = uploadID();
  ASSERT_FALSE(id.empty());
  // 5 MiB is the smallest size S3 allows for a part that is not the last. The last one may be
  // shorter, here seven bytes.
  const std::string first(5 * 1024 * 1024, 'a'), last = "the end";
  std::vector<std::string> etags;
  for (const auto& [n, part] : {std::pair{1, first}, std::pair{2, last}}) {
    auto sent = s.call("PUT", base + "?uploadId=" + id + "&partNumber=" + std::to_string(n), part,
                       {{"Content-Type", ""}});
    ASSERT_EQ(sent.status, 200) << sent.body;
    // Parts are sent in number order, so etags[0] belongs to part 1 and etags[1] to part 2.
    etags.push_back(sent.headers["etag"]);
  }
  // Just the first ETag is a parameter, so the same builder gives the wrong list for the refusal
  // and the right one for the completion.
  auto partsJSON = [&](const std::string& firstETag) {
    return json::serialize(json::object{
        {"parts", json::array{json::object{{"part_number", 1}, {"etag", firstETag}},
                              json::object{{"part_number", 2}, {"etag", etags[1]}}}}});
  };
  // The words are searched for inside the whole body because the refusals come in two forms: JSON
  // messages from the route's own checks and the S3 error XML for a part that does not match.
  struct Refused {
    std::string body;
    int status;
    std::string words;
  };
  for (const auto& c : std::vector<Refused>{
           {"{}", 400, "parts must be a non-empty array"},
           {R"({"parts":[{"part_number":0,"etag":"x"}]})", 400, "each part needs a part_number (1 to 10000) and an etag"},
           {R"({"parts":[{"part_number":1}]})", 400, "each part needs a part_number (1 to 10000) and an etag"},
           {partsJSON("\"0123\""), 400, "<Code>InvalidPart</Code>"},
       }) {
    auto r = s.call("POST", base + "?uploadId=" + id, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_NE(r.body.find(c.words), std::string::npos) << c.body << " " << r.body;
  }
  // Uses the same upload id as the refused attempts, so those must have left the upload and its
  // parts intact.
  auto done = s.call("POST", base + "?uploadId=" + id, partsJSON(etags[0]));
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_NE(done.body.find("<CompleteMultipartUploadResult"), std::string::npos) << done.body;
  // The content type was given just when the upload was started. It must survive until completion,
  // since the part requests and the part list do not repeat it.
  auto got = s.call("GET", "/api/v1/buckets/videos/content/trip/clip.mp4");
  EXPECT_EQ(got.body, first + last);
  EXPECT_EQ(got.headers["content-type"], "video/mp4");

  // An abort ends the upload: its parts are refused afterwards.
  const std::string gone = uploadID();
  EXPECT_EQ(s.call("DELETE", base + "?uploadId=" + gone).status, 204);
  auto late = s.call("PUT", base + "?uploadId=" + gone + "&partNumber=1", "x", {{"Content-Type", ""}});
  EXPECT_EQ(late.status, 404) << late.body;
  // A PUT on the bare upload path has no upload to belong to and is refused for its missing query
  // parameters.
  EXPECT_EQ(s.call("PUT", base, "x", {{"Content-Type", ""}}).error(), "uploadId and partNumber are required");
  // Another site's page cannot start one.
  EXPECT_EQ(s.call("POST", base, "", {{"Origin", "http://evil.example"}}).status, 403);
  EXPECT_EQ(s.call("POST", "/api/v1/buckets/nope/uploads/x").status, 404);
}

TEST(UIObjects, AttachmentNamesAreQuotedSafely) {
  using kivo::mgmt::attachmentDisposition;
  EXPECT_EQ(attachmentDisposition("a/b/c.jpg"), "attachment; filename=\"c.jpg\"; filename*=UTF-8''c.jpg");
  // The quote, the carriage return and the line feed each become "_" in the plain name, and %22,
  // %0D and %0A in the encoded one. Left raw, the quote would end the file name early and the line
  // break would end the header.
  EXPECT_EQ(attachmentDisposition("x\"y\r\n.txt"),
            "attachment; filename=\"x_y__.txt\"; filename*=UTF-8''x%22y%0D%0A.txt");
  // The replacement works on bytes: four Cyrillic letters of two UTF-8 bytes each give eight
  // underscores. The encoded form keeps the real name.
  EXPECT_EQ(attachmentDisposition("фото.jpg"),
            "attachment; filename=\"________.jpg\"; filename*=UTF-8''%D1%84%D0%BE%D1%82%D0%BE.jpg");
  // A key that ends in a slash has an empty last part, so a fixed name takes its place.
  EXPECT_EQ(attachmentDisposition("dir/"), "attachment; filename=\"download\"; filename*=UTF-8''download");
}
