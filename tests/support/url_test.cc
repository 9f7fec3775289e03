#include "support/url.h"

#include <gtest/gtest.h>

namespace support {
namespace {

Url mustParse(std::string_view text) {
  auto url = ParseUrl(text);
  EXPECT_TRUE(url.has_value()) << text << ": " << url.error().Message();
  return url.value_or(Url{});
}

// The fields that are set, in declaration order: "scheme=http host=h path=/".
std::string describe(const Url& url) {
  std::string out;
  auto add = [&out](const char* name, const std::string& value) {
    if (value.empty()) return;
    if (!out.empty()) out += ' ';
    out += name;
    out += '=';
    out += value;
  };
  auto flag = [&out](const char* name, bool set) {
    if (!set) return;
    if (!out.empty()) out += ' ';
    out += name;
  };
  add("scheme", url.scheme);
  add("opaque", url.opaque);
  flag("hasUser", url.hasUser);
  add("username", url.username);
  flag("hasPassword", url.hasPassword);
  add("password", url.password);
  add("host", url.host);
  add("path", url.path);
  add("rawPath", url.rawPath);
  flag("forceQuery", url.forceQuery);
  add("rawQuery", url.rawQuery);
  add("fragment", url.fragment);
  return out;
}

TEST(UrlTest, ParseFields) {
  struct Case {
    const char* description;
    const char* in;
    const char* want;
  } cases[] = {
      {"host and path", "http://grafana:3000/api/search",
       "scheme=http host=grafana:3000 path=/api/search"},
      {"scheme lower-cased, host kept", "HTTP://Grafana/",
       "scheme=http host=Grafana path=/"},
      {"base with trailing slash", "http://h/", "scheme=http host=h path=/"},
      {"doubled slash kept", "http://h//api/search",
       "scheme=http host=h path=//api/search"},
      {"path prefix", "https://h/grafana/api/search",
       "scheme=https host=h path=/grafana/api/search"},
      {"user and password decoded", "http://ad%40min:p%3Ass@h/",
       "scheme=http hasUser username=ad@min hasPassword password=p:ss host=h path=/"},
      {"user without password", "http://admin@h",
       "scheme=http hasUser username=admin host=h"},
      {"empty user and password", "http://:@h",
       "scheme=http hasUser hasPassword host=h"},
      {"last @ ends the user information", "http://a@b@h/",
       "scheme=http hasUser username=a@b host=h path=/"},
      {"query as written, fragment decoded", "http://h/p?a=%zz&b#f%20g",
       "scheme=http host=h path=/p rawQuery=a=%zz&b fragment=f g"},
      {"empty query kept", "http://h/p?", "scheme=http host=h path=/p forceQuery"},
      {"escape kept in rawPath", "http://h/a%2Fb",
       "scheme=http host=h path=/a/b rawPath=/a%2Fb"},
      {"escape matching the default needs no rawPath", "http://h/a%20b",
       "scheme=http host=h path=/a b"},
      {"IPv6 with port", "http://[::1]:8080/", "scheme=http host=[::1]:8080 path=/"},
      {"IPv6 zone", "http://[fe80::1%25eth0]/",
       "scheme=http host=[fe80::1%25eth0] path=/"},
      {"empty port", "http://h:/", "scheme=http host=h: path=/"},
      {"no scheme: host name read as scheme", "grafana:3000/x",
       "scheme=grafana opaque=3000/x"},
      {"no scheme, no port", "grafana", "path=grafana"},
      {"empty text", "", ""},
      {"scheme-relative", "//h/x", "host=h path=/x"},
      {"three slashes without scheme are a path", "///x", "path=///x"},
      {"empty authority", "http:///x", "scheme=http path=/x"},
      {"colon after first segment", "a/b:c", "path=a/b:c"},
  };
  for (const auto& c : cases) {
    auto got = ParseUrl(c.in);
    ASSERT_TRUE(got.has_value()) << c.description << ": " << got.error().Message();
    EXPECT_EQ(describe(*got), c.want) << c.description;
  }
}

TEST(UrlTest, ParseErrors) {
  struct Case {
    const char* description;
    const char* in;
    const char* want;
  } cases[] = {
      {"bad escape in path", "http://h/%zz", "parse http://h/%zz: invalid URL escape \"%zz\""},
      {"truncated escape", "http://h/a%z", "parse http://h/a%z: invalid URL escape \"%z\""},
      {"lone percent", "http://h/%", "parse http://h/%: invalid URL escape \"%\""},
      {"bad escape in fragment", "http://h/#%g1", "parse http://h/#%g1: invalid URL escape \"%g1\""},
      {"bad escape in user", "http://a%g@h/", "parse http://a%g@h/: invalid URL escape \"%g\""},
      {"bad escape in host", "http://h%zz/", "parse http://h%zz/: invalid URL escape \"%zz\""},
      {"blank in host", "http://gra fana/", "parse http://gra fana/: invalid character \" \" in "
                                            "host name"},
      {"angle bracket in host", "http://h<x/", "parse http://h<x/: invalid character \"<\" in "
                                               "host name"},
      {"quote in host", "http://h\"/", "parse http://h\"/: invalid character \"\\\"\" in host name"},
      {"port not digits", "http://h:x/", "parse http://h:x/: invalid port \":x\" after host"},
      {"two ports", "http://h:1:2/", "parse http://h:1:2/: invalid port \":1:2\" after host"},
      {"text after IPv6", "http://[::1]x/", "parse http://[::1]x/: invalid port \"x\" after host"},
      {"unclosed IPv6", "http://[::1/", "parse http://[::1/: missing ']' in host"},
      {"zone without escaped percent", "http://[fe80::1%eth0]/",
       "parse http://[fe80::1%eth0]/: invalid URL escape \"%et\""},
      {"no scheme before colon", ":foo", "parse :foo: missing protocol scheme"},
      {"colon in first segment", "1a:b", "parse 1a:b: first path segment in URL cannot contain "
                                         "colon"},
      {"control byte (the logger escapes it)", "http://h/\n",
       "parse http://h/\n: invalid control character in URL"},
      {"bad user information", "http://a b@h/", "parse http://a b@h/: invalid userinfo"},
      {"password masked", "http://admin:secret@h/%zz",
       "parse http://admin:xxxxx@h/%zz: invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    auto got = ParseUrl(c.in);
    ASSERT_FALSE(got.has_value()) << c.description;
    EXPECT_EQ(got.error().Message(), c.want) << c.description;
  }
  EXPECT_EQ(ParseUrlReasonOnly("http://h/%zz").error().Message(), "invalid URL escape \"%zz\"");
}

TEST(UrlTest, HostnamePortAndHostHeader) {
  struct Case {
    const char* in;
    const char* hostname;
    const char* port;
    const char* header;
  } cases[] = {
      {"http://h/", "h", "", "h"},
      {"http://h:3000/", "h", "3000", "h:3000"},
      {"http://h:/", "h", "", "h"},
      {"http://[::1]:80/", "::1", "80", "[::1]:80"},
      {"http://[::1]:/", "::1", "", "[::1]"},
      {"http://[fe80::1%25eth0]/", "fe80::1%eth0", "", "[fe80::1%25eth0]"},
      {"http://u:p@h:1/", "h", "1", "h:1"},
  };
  for (const auto& c : cases) {
    Url url = mustParse(c.in);
    EXPECT_EQ(url.Hostname(), c.hostname) << c.in;
    EXPECT_EQ(url.Port(), c.port) << c.in;
    EXPECT_EQ(url.HostForHeader(), c.header) << c.in;
  }
}

TEST(UrlTest, WireForms) {
  struct Case {
    const char* in;
    const char* requestUri;
    const char* string;
  } cases[] = {
      {"http://h", "/", "http://h"},
      {"http://h/", "/", "http://h/"},
      {"http://h//api/search", "//api/search", "http://h//api/search"},
      {"http://h/a/../b/./c", "/a/../b/./c", "http://h/a/../b/./c"},
      {"http://h/a b", "/a%20b", "http://h/a%20b"},
      {"http://h/a%2Fb%2fc", "/a%2Fb%2fc", "http://h/a%2Fb%2fc"},
      {"http://h/a%41", "/a%41", "http://h/a%41"},
      {"http://h/\xc3\xa9", "/%C3%A9", "http://h/%C3%A9"},
      {"http://h/a;b=c:d@e$f", "/a;b=c:d@e$f", "http://h/a;b=c:d@e$f"},
      {"http://h/a[b]", "/a[b]", "http://h/a[b]"},
      {"http://h/p?q=1 2&r", "/p?q=1 2&r", "http://h/p?q=1 2&r"},
      {"http://h/p?", "/p?", "http://h/p?"},
      {"http://h/p#frag ment", "/p", "http://h/p#frag%20ment"},
      {"http://u%40x:p%2F@h/", "/", "http://u%40x:p%2F@h/"},
      {"http://u@h/", "/", "http://u@h/"},
      {"grafana:3000/x?y", "3000/x?y", "grafana:3000/x?y"},
      {"./a:b", "./a:b", "./a:b"},
  };
  for (const auto& c : cases) {
    Url url = mustParse(c.in);
    EXPECT_EQ(url.RequestUri(), c.requestUri) << c.in;
    EXPECT_EQ(url.String(), c.string) << c.in;
  }
}

TEST(UrlTest, RedactedNeverShowsPassword) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://admin:secret@h/api", "http://admin:xxxxx@h/api"},
      {"http://admin:@h/", "http://admin:xxxxx@h/"},
      {"http://admin@h/", "http://admin@h/"},
      {"http://h/p?secret", "http://h/p?secret"},
  };
  for (const auto& c : cases) EXPECT_EQ(mustParse(c.in).Redacted(), c.want) << c.in;
}

TEST(UrlTest, RedactUrlText) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://u:p@h/", "http://u:xxxxx@h/"},
      {"//u:p@h/", "//u:xxxxx@h/"},
      {"http://u:p#w@h/", "http://u:xxxxx@h/"},
      {"http://u@h/", "http://u@h/"},
      {"http://h/x:y", "http://h/x:y"},
      {"mailto:a:b@c", "mailto:a:b@c"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactUrlText(c.in), c.want) << c.in;
}

// RFC 3986, section 5.4: the normal and abnormal examples.
TEST(UrlTest, ResolveReferenceExamples) {
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  Url base = mustParse("http://a/b/c/d;p?q");
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveReference(base, mustParse(c.ref)).String(), c.want) << c.ref;
  }
}

TEST(UrlTest, ResolveKeepsOrReplacesUserInformation) {
  struct Case {
    const char* description;
    const char* ref;
    const char* want;
  } cases[] = {
      {"path only keeps host and user", "/login", "http://u:p@h:1/login"},
      {"new host without user drops it", "http://other/x", "http://other/x"},
      {"new host brings its own user", "//v:q@other/x", "http://v:q@other/x"},
      {"escapes survive resolution", "a%2Fb", "http://u:p@h:1/base/a%2Fb"},
      {"query only keeps the path", "?x", "http://u:p@h:1/base/?x"},
  };
  Url base = mustParse("http://u:p@h:1/base/");
  for (const auto& c : cases) {
    Url got = ResolveReference(base, mustParse(c.ref));
    EXPECT_EQ(got.String(), c.want) << c.description;
  }
  EXPECT_EQ(ResolveReference(mustParse("http://h"), mustParse("g")).String(), "http://h/g");
}

TEST(UrlTest, ResolveLocation) {
  Url request = mustParse("https://u:p@h/api/search");
  auto moved = ResolveLocation(request, "/login?next=%2F");
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->String(), "https://u:p@h/login?next=%2F");

  auto bad = ResolveLocation(request, "http://x:secret@h/%zz");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "failed to parse Location header \"http://x:xxxxx@h/%zz\": invalid URL escape \"%zz\"");
}

// Passwords that a URL should have escaped; each char splits the URL where the parser looks.
const char* const kAwkwardPasswords[] = {"PQ#RS", "PQ?RS", "PQ/RS", "PQ@RS", "PQ:RS", "PQ%RS",
                                         "PQ%4", "P#Q?R/S%T", "PQ#RS:9", "#PQRS",
                                         "?PQRS", "/PQRS"};

// Every substring of two or more bytes of `password` that `text` holds.
std::vector<std::string> Leaks(const std::string& text, std::string_view password) {
  std::vector<std::string> found;
  for (size_t from = 0; from + 2 <= password.size(); ++from) {
    for (size_t n = 2; from + n <= password.size(); ++n) {
      std::string part(password.substr(from, n));
      if (text.find(part) != std::string::npos) found.push_back(part);
    }
  }
  return found;
}

TEST(UrlTest, MessagesNeverShowAPassword) {
  const char* const forms[] = {"http://admin:PASSWORD@grafana.test/api/search",
                               "http://admin:PASSWORD@grafana.test:3000",
                               "https://admin:PASSWORD@grafana.test:x/",
                               "//admin:PASSWORD@grafana.test/%zz"};
  Url request = mustParse("http://grafana.test/api/search");
  for (const char* password : kAwkwardPasswords) {
    for (std::string text : forms) {
      text.replace(text.find("PASSWORD"), 8, password);
      std::vector<std::string> messages;
      if (auto url = ParseUrl(text); !url) {
        messages.push_back(url.error().Message());
      } else {
        messages.push_back(url->Redacted());
      }
      if (auto url = ParseUrlReasonOnly(text); !url) messages.push_back(url.error().Message());
      if (auto url = ResolveLocation(request, text); !url) {
        messages.push_back(url.error().Message());
      } else {
        messages.push_back(url->Redacted());
      }
      messages.push_back(RedactUrlText(text));
      for (const std::string& message : messages) {
        EXPECT_EQ(Leaks(message, password), std::vector<std::string>{}) << text << " gave " << message;
      }
    }
  }
  // What no password touches stays as it is.
  EXPECT_EQ(ParseUrl("http://admin:PQ#RS@grafana.test/").error().Message(),
            "parse http://admin:xxxxx@grafana.test/: invalid port \"xxxxx\" after host");
  EXPECT_EQ(ParseUrl("http://admin:PQRS@grafana.test:x/").error().Message(),
            "parse http://admin:xxxxx@grafana.test:x/: invalid port \":x\" after host");
}

TEST(UrlTest, BasicCredentials) {
  struct Case {
    const char* user;
    const char* password;
    const char* want;
  } cases[] = {
      {"admin", "admin", "YWRtaW46YWRtaW4="},
      {"", "", "Og=="},
      {"a", "", "YTo="},
      {"ab", "c", "YWI6Yw=="},
      {"Aladdin", "open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {"\xff", "\xfe", "/zr+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BasicCredentials(c.user, c.password), c.want) << c.user << ":" << c.password;
  }
}

}  // namespace
}  // namespace support

namespace support {
namespace {

// A path must never print as an authority: the printed text reads back as the same URL.
TEST(UrlTest, PathNeverPrintsAsAHost) {
  auto url = ParseUrl("/%2Fevil.example/p ");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->String(), "/.//evil.example/p%20");
  auto again = ParseUrl(url->String());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->host, "");

  auto base = ParseUrl("s:");
  auto ref = ParseUrl("h");
  ASSERT_TRUE(base && ref);
  Url resolved = ResolveReference(*base, *ref);
  EXPECT_EQ(resolved.String(), "s:///h");
}

}  // namespace
}  // namespace support
