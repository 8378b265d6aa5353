// The static file service over real sockets: byte ranges, conditional requests, HEAD, directory
// listings and the redirects of directories and index pages.

#include <gmock/gmock.h>

#include "web_test_client.hpp"

namespace hv::test {
namespace {

using ::testing::HasSubstr;

// Each entry is a path, its contents and whether it is a directory; the two directory entries
// carry no contents. The names under novnc/names mix a dot file, an uppercase name, a space, a
// colon, HTML and URL special characters and a name of two non-ASCII bytes, which lets the listing
// test check both order and escaping.
const novnc::Entry fileTree[] = {
    {"novnc", {}, true},
    {"novnc/digits.txt", "0123456789", false},
    {"novnc/empty.txt", "", false},
    {"novnc/site/index.html", "<p>index</p>", false},
    {"novnc/names/.hidden", "h", false},
    {"novnc/names/<x>&'\".txt", "m", false},
    {"novnc/names/Zed", "z", false},
    {"novnc/names/a b.txt", "s", false},
    {"novnc/names/a-b", "d", false},
    {"novnc/names/a:b", "c", false},
    {"novnc/names/b.txt", "b", false},
    {"novnc/names/sub/inner.txt", "i", false},
    {"novnc/names/\xC3\xA9.txt", "e", false},
    {"novnc/names/empty-dir", {}, true},
};

// Each test gets its own server over fileTree and one raw connection to it. The server is declared
// first so that it is built, and its port known, before the client is constructed from that port.
class FileServing : public ::testing::Test {
 protected:
  ServerThread server{pageRoutes(fileTree)};
  RawClient client{server.port};
};

// One Range header value for digits.txt, with the status, Content-Range and body expected for it.
struct RangeCase {
  std::string range;
  int status;
  std::string contentRange;  // empty: none expected
  std::string body;
};

class Ranges : public FileServing, public ::testing::WithParamInterface<RangeCase> {};

// Content-Length is checked against the expected body in every case, the 416 message included, but
// the text type only where file bytes come back.
TEST_P(Ranges, SelectBytesOrFallBackToTheWholeFile) {
  const auto& c = GetParam();
  auto response = client.get("/novnc/digits.txt", "Range: " + c.range + "\r\n");
  EXPECT_EQ(response.result_int(), c.status);
  EXPECT_EQ(text(response[http::field::content_range]), c.contentRange);
  EXPECT_EQ(response.body(), c.body);
  EXPECT_EQ(text(response[http::field::content_length]), std::to_string(c.body.size()));
  if (c.status != 416) EXPECT_EQ(text(response[http::field::content_type]), "text/plain; charset=utf-8");
}

// digits.txt holds ten bytes, so the suffix -3 takes bytes 7-9, 5-100 is cut to end at 9, and -20
// still answers 206 with all ten. In 0-1, 10-12 the second range starts at the file's length and
// is dropped, leaving one range and no multipart body. The last case asks for 6 and 7 bytes, 13 in
// all, more than the file holds.
INSTANTIATE_TEST_SUITE_P(
    Table, Ranges,
    ::testing::Values(
        RangeCase{"bytes=0-4", 206, "bytes 0-4/10", "01234"}, RangeCase{"bytes=-3", 206, "bytes 7-9/10", "789"},
        RangeCase{"bytes=7-", 206, "bytes 7-9/10", "789"}, RangeCase{"bytes=5-100", 206, "bytes 5-9/10", "56789"},
        RangeCase{"bytes=-20", 206, "bytes 0-9/10", "0123456789"}, RangeCase{"BYTES=0-0", 206, "bytes 0-0/10", "0"},
        RangeCase{"bytes=0-1, 10-12", 206, "bytes 0-1/10", "01"},
        RangeCase{"bytes= 3-3 ,", 206, "bytes 3-3/10", "3"},
        // Nothing can be satisfied.
        RangeCase{"bytes=10-", 416, "bytes */10", "416 Range Not Satisfiable\n"},
        RangeCase{"bytes=10-20, 30-", 416, "bytes */10", "416 Range Not Satisfiable\n"},
        RangeCase{"bytes=-0", 416, "bytes */10", "416 Range Not Satisfiable\n"},
        // What cannot be read is ignored.
        RangeCase{"bytes=abc", 200, "", "0123456789"}, RangeCase{"bytes=5-1", 200, "", "0123456789"},
        RangeCase{"bytes=0-1,x", 200, "", "0123456789"}, RangeCase{"bytes=", 200, "", "0123456789"},
        RangeCase{"items=0-1", 200, "", "0123456789"}, RangeCase{"bytes=+1-2", 200, "", "0123456789"},
        RangeCase{"bytes=99999999999999999999-", 200, "", "0123456789"},
        // Overlaps that ask for more than the file holds get it once.
        RangeCase{"bytes=0-5,3-9", 200, "", "0123456789"}));

// The suffix -1 names the last byte, 9-9. Each part repeats the file's type under its own
// Content-Range, parts are joined by CRLF, the closing boundary ends with two dashes, and
// Content-Length counts the whole multipart body.
TEST_F(FileServing, ManyRangesComeAsMultipartParts) {
  auto response = client.get("/novnc/digits.txt", "Range: bytes=0-1, 5-6, -1\r\n");
  EXPECT_EQ(response.result_int(), 206);
  std::string type = text(response[http::field::content_type]);
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary="));
  // Everything after the first equals sign, which in this type belongs to the boundary parameter.
  std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_FALSE(boundary.empty());
  auto part = [&](std::string_view range, std::string_view bytes) {
    return "--" + boundary + "\r\nContent-Range: " + std::string(range) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + std::string(bytes);
  };
  EXPECT_EQ(response.body(), part("bytes 0-1/10", "01") + "\r\n" + part("bytes 5-6/10", "56") + "\r\n" +
                                 part("bytes 9-9/10", "9") + "\r\n--" + boundary + "--\r\n");
  EXPECT_EQ(text(response[http::field::content_length]), std::to_string(response.body().size()));
}

// No range can select bytes of a zero-length file, yet the answer is a plain 200 with an empty
// body rather than 416.
TEST_F(FileServing, EmptyFileIgnoresRanges) {
  auto response = client.get("/novnc/empty.txt", "Range: bytes=0-\r\n");
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(response.body(), "");
}

// name becomes the test's name through the lambda at the instantiation; headers are raw lines,
// each ending in CRLF.
struct ConditionalCase {
  std::string name;
  std::string method;
  std::string headers;
  int status;
};

class Conditionals : public FileServing, public ::testing::WithParamInterface<ConditionalCase> {};

// digits.txt is served without Last-Modified or ETag, so no tag or date can match it: If-Match
// passes only with *, If-None-Match fails only with *, and the date headers change nothing.
TEST_P(Conditionals, FollowAFileWithoutDateOrEntityTag) {
  const auto& c = GetParam();
  auto response = client.get("/novnc/digits.txt", c.headers, c.method);
  EXPECT_EQ(response.result_int(), c.status);
  // A 304 carries neither a body nor the file's content type.
  if (c.status == 304) {
    EXPECT_EQ(response.find(http::field::content_type), response.end());
    EXPECT_EQ(response.body(), "");
  }
  // Only a GET 200 has the file in its body; a HEAD answer has none.
  if (c.status == 200 && c.method == "GET") EXPECT_EQ(response.body(), "0123456789");
  // The connection goes on: whatever the answer, its length was right.
  EXPECT_EQ(client.get("/novnc/digits.txt").body(), "0123456789");
}

// A failed If-Match decides the answer, 412, ahead of If-None-Match; a HEAD with a Range header
// gets the whole-file 200 rather than 206.
INSTANTIATE_TEST_SUITE_P(
    Table, Conditionals,
    ::testing::Values(
        ConditionalCase{"IfMatchAny", "GET", "If-Match: *\r\n", 200},
        ConditionalCase{"IfMatchTag", "GET", "If-Match: \"abc\"\r\n", 412},
        ConditionalCase{"IfMatchTags", "GET", "If-Match: \"a\"\r\nIf-Match: W/\"b\"\r\n", 412},
        ConditionalCase{"IfNoneMatchAny", "GET", "If-None-Match: *\r\n", 304},
        ConditionalCase{"IfNoneMatchAnyHead", "HEAD", "If-None-Match: *\r\n", 304},
        ConditionalCase{"IfNoneMatchTag", "GET", "If-None-Match: \"abc\", W/\"d\"\r\n", 200},
        ConditionalCase{"IfModifiedSincePast", "GET", "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n", 200},
        ConditionalCase{"IfModifiedSinceFuture", "GET", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n", 200},
        ConditionalCase{"IfUnmodifiedSincePast", "GET", "If-Unmodified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n", 200},
        ConditionalCase{"IfMatchBeforeIfNoneMatch", "GET", "If-Match: \"x\"\r\nIf-None-Match: *\r\n", 412},
        // If-Range can name no validator of this file, so the range gives way to the whole file.
        ConditionalCase{"IfRangeTag", "GET", "Range: bytes=0-1\r\nIf-Range: \"abc\"\r\n", 200},
        ConditionalCase{"IfRangeDate", "GET", "Range: bytes=0-1\r\nIf-Range: Sat, 01 Jan 2000 00:00:00 GMT\r\n", 200},
        ConditionalCase{"HeadIgnoresRange", "HEAD", "Range: bytes=0-1\r\n", 200}),
    [](const auto& info) { return info.param.name; });

// The missing Last-Modified and ETag are why every tag in the Conditionals table fails to match.
// The HEAD answer must describe the same ten bytes with the same type as the GET.
TEST_F(FileServing, FileAnswerCarriesLengthRangesAndNoValidators) {
  auto get = client.get("/novnc/digits.txt");
  EXPECT_EQ(get.result_int(), 200);
  EXPECT_EQ(text(get[http::field::accept_ranges]), "bytes");
  EXPECT_EQ(text(get[http::field::content_length]), "10");
  EXPECT_EQ(get.find(http::field::last_modified), get.end());
  EXPECT_EQ(get.find(http::field::etag), get.end());

  auto head = client.get("/novnc/digits.txt", {}, "HEAD");
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(text(head[http::field::content_length]), "10");
  EXPECT_EQ(text(head[http::field::content_type]), text(get[http::field::content_type]));
  // No body followed the HEAD answer, or this would not parse.
  EXPECT_EQ(client.get("/novnc/digits.txt").body(), "0123456789");
}

// Entries sort by the raw bytes of their names: the dot before <, uppercase Z before lowercase a,
// and among a b.txt, a-b and a:b the space, dash and colon decide in that order; the two non-ASCII
// bytes sort last. Directories end in a slash. Each href is percent-encoded except &, which is
// then HTML-escaped, while the shown text is only HTML-escaped.
TEST_F(FileServing, ListingShowsEntriesInByteOrderEscaped) {
  auto response = client.get("/novnc/names/");
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(text(response[http::field::content_type]), "text/html; charset=utf-8");
  EXPECT_EQ(response.body(),
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\".hidden\">.hidden</a>\n"
            "<a href=\"%3Cx%3E&amp;%27%22.txt\">&lt;x&gt;&amp;&#39;&#34;.txt</a>\n"
            "<a href=\"Zed\">Zed</a>\n"
            "<a href=\"a%20b.txt\">a b.txt</a>\n"
            "<a href=\"a-b\">a-b</a>\n"
            "<a href=\"a%3Ab\">a:b</a>\n"
            "<a href=\"b.txt\">b.txt</a>\n"
            "<a href=\"empty-dir/\">empty-dir/</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "<a href=\"%C3%A9.txt\">\xC3\xA9.txt</a>\n"
            "</pre>\n");
  // The parent lists names/ with its slash, and a directory with no entries still gives an empty
  // pre block.
  EXPECT_THAT(client.get("/novnc/").body(), HasSubstr("<a href=\"names/\">names/</a>\n"));
  EXPECT_THAT(client.get("/novnc/names/empty-dir/").body(), HasSubstr("<pre>\n</pre>\n"));
}

// The percent-encoded forms the listing uses, with & sent literally, decode back to the files they
// name.
TEST_F(FileServing, ListedNamesLeadToTheirFiles) {
  EXPECT_EQ(client.get("/novnc/names/%3Cx%3E&%27%22.txt").body(), "m");
  EXPECT_EQ(client.get("/novnc/names/a%3Ab").body(), "c");
  EXPECT_EQ(client.get("/novnc/names/%C3%A9.txt").body(), "e");
}

// location is empty where no Location header is expected, which goes with a 200.
struct RedirectCase {
  std::string target;
  int status;
  std::string location;
};

class Redirects : public FileServing, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(Redirects, PointDirectoriesAndIndexPagesAtTheirOwnName) {
  const auto& c = GetParam();
  auto response = client.get(c.target);
  EXPECT_EQ(response.result_int(), c.status);
  EXPECT_EQ(text(response[http::field::location]), c.location);
}

// A directory named without a slash redirects to its last segment plus a slash, and a file named
// with one redirects to ../ and its name; both keep the query and the name's percent-encoding. A
// path ending in index.html redirects to ./ even for novnc/index.html, which the tree does not
// hold.
INSTANTIATE_TEST_SUITE_P(
    Table, Redirects,
    ::testing::Values(RedirectCase{"/novnc/names", 301, "names/"},
                      RedirectCase{"/novnc/names?x=1", 301, "names/?x=1"},
                      RedirectCase{"/novnc/names/sub", 301, "sub/"},
                      RedirectCase{"/novnc/digits.txt/", 301, "../digits.txt"},
                      RedirectCase{"/novnc/names/a%20b.txt/?q", 301, "../a%20b.txt?q"},
                      RedirectCase{"/novnc/site/index.html", 301, "./"},
                      RedirectCase{"/novnc/index.html", 301, "./"},
                      RedirectCase{"/novnc/site/", 200, ""}, RedirectCase{"/novnc/names/", 200, ""}));

// The directory's index.html is served in place of a listing, with the HTML type.
TEST_F(FileServing, DirectoryWithIndexServesIt) {
  auto response = client.get("/novnc/site/");
  EXPECT_EQ(response.body(), "<p>index</p>");
  EXPECT_EQ(text(response[http::field::content_type]), "text/html; charset=utf-8");
}

// A decoded NUL byte and an encoded slash inside a segment both end in the same plain-text 404 as
// names that are simply absent.
TEST_F(FileServing, MissingEntriesAre404InPlainText) {
  for (std::string target : {"/novnc/missing", "/novnc/names/sub/missing.txt", "/novnc/%00", "/novnc/names%2Fmissing"}) {
    auto response = client.get(target);
    EXPECT_EQ(response.result_int(), 404) << target;
    EXPECT_EQ(text(response[http::field::content_type]), "text/plain; charset=utf-8");
    EXPECT_EQ(response.body(), "404 page not found\n");
  }
}

// Each request sends Content-Length: 0 so its end is defined; every other method gets 405 with
// Allow naming GET and HEAD.
TEST_F(FileServing, OtherMethodsAreNotAllowed) {
  for (std::string method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    auto response = client.get("/novnc/digits.txt", "Content-Length: 0\r\n", method);
    EXPECT_EQ(response.result_int(), 405) << method;
    EXPECT_EQ(text(response[http::field::allow]), "GET, HEAD");
  }
}

}  // namespace
}  // namespace hv::test
