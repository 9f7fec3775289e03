#include "support/proxy_environment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <thread>
#include <vector>

namespace support {
namespace {

using Environment = std::map<std::string, std::string>;

ProxyEnvironment::Lookup lookupIn(const Environment& env) {
  return [&env](const std::string& name) -> std::optional<std::string> {
    auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
}

// "direct", the proxy URL as text, or "error: " and the message.
std::string choose(const Environment& env, const char* requestUrl) {
  ProxyEnvironment proxies(lookupIn(env));
  auto url = ParseUrl(requestUrl);
  if (!url) return "bad request URL: " + url.error().Message();
  auto proxy = proxies.ProxyFor(*url);
  if (!proxy) return "error: " + proxy.error().Message();
  if (!proxy->has_value()) return "direct";
  return (*proxy)->String();
}

TEST(ProxyEnvironmentTest, ChoosesByScheme) {
  struct Case {
    const char* description;
    Environment env;
    const char* url;
    const char* want;
  } cases[] = {
      {"nothing set", {}, "http://h/", "direct"},
      {"upper case first", {{"HTTP_PROXY", "http://a:1"}, {"http_proxy", "http://b:1"}},
       "http://h/", "http://a:1"},
      {"empty upper case skipped", {{"HTTP_PROXY", ""}, {"http_proxy", "http://b:1"}},
       "http://h/", "http://b:1"},
      {"https pair for https", {{"HTTPS_PROXY", "http://s:1"}, {"HTTP_PROXY", "http://a:1"}},
       "https://h/", "http://s:1"},
      {"lower-case https", {{"https_proxy", "http://s:1"}}, "https://h/", "http://s:1"},
      {"https falls back to the http pair", {{"HTTPS_PROXY", ""}, {"http_proxy", "http://a:1"}},
       "https://h/", "http://a:1"},
      {"http never uses the https pair", {{"HTTPS_PROXY", "http://s:1"}}, "http://h/",
       "direct"},
      {"other schemes go direct", {{"HTTP_PROXY", "http://a:1"}}, "ftp://h/", "direct"},
      {"CGI refuses the http pair",
       {{"REQUEST_METHOD", "GET"}, {"http_proxy", "http://a:1"}}, "http://h/",
       "error: refusing to use HTTP_PROXY while REQUEST_METHOD is set (CGI environment)"},
      {"CGI refuses the http pair for https too",
       {{"REQUEST_METHOD", ""}, {"HTTP_PROXY", "http://a:1"}}, "https://h/",
       "error: refusing to use HTTP_PROXY while REQUEST_METHOD is set (CGI environment)"},
      {"CGI keeps the https pair", {{"REQUEST_METHOD", "GET"}, {"HTTPS_PROXY", "http://s:1"}},
       "https://h/", "http://s:1"},
      {"CGI with no proxy at all", {{"REQUEST_METHOD", "GET"}}, "http://h/", "direct"},
  };
  for (const auto& c : cases) EXPECT_EQ(choose(c.env, c.url), c.want) << c.description;
}

TEST(ProxyEnvironmentTest, ProxyValueForms) {
  struct Case {
    const char* description;
    const char* value;
    const char* want;
  } cases[] = {
      {"host and port alone", "proxy:3128", "http://proxy:3128"},
      {"plain host", "proxy", "http://proxy"},
      {"https proxy kept", "https://proxy:443", "https://proxy:443"},
      {"user information kept", "http://u:p@proxy:3128", "http://u:p@proxy:3128"},
      {"user information without scheme", "u:p@proxy:3128", "http://u:p@proxy:3128"},
      {"port alone", ":3128", "http://:3128"},
      {"other scheme kept", "socks5://proxy:1080", "socks5://proxy:1080"},
      {"unparsable", "http://pro xy:1", "error: invalid proxy address \"http://pro xy:1\": "
                                        "invalid character \" \" in host name"},
      {"unparsable, password masked", "http://u:secret@proxy:x",
       "error: invalid proxy address \"http://u:xxxxx@proxy:x\": invalid port \":x\" after host"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose({{"HTTP_PROXY", c.value}}, "http://h/"), c.want) << c.description;
  }
}

TEST(ProxyEnvironmentTest, MessagesNeverShowAPassword) {
  const char* const passwords[] = {"PQ#RS", "PQ?RS", "PQ/RS", "PQ@RS", "PQ:RS", "PQ%RS", "PQ%4",
                                   "P#Q?R/S%T", "#PQRS", "?PQRS", "/PQRS"};
  const char* const forms[] = {"http://user:PASSWORD@proxy.test:3128", "http://user:PASSWORD@proxy.test:x",
                               "user:PASSWORD@proxy.test:3128", "1user:PASSWORD@proxy.test:%zz",
                               "socks5://user:PASSWORD@proxy.test"};
  int failures = 0;
  for (const char* password : passwords) {
    for (std::string value : forms) {
      value.replace(value.find("PASSWORD"), 8, password);
      for (const char* name : {"HTTP_PROXY", "https_proxy"}) {
        std::string got = choose({{name, value}}, "https://h/");
        if (!got.starts_with("error: ")) continue;
        ++failures;
        for (size_t from = 0; from + 2 <= std::strlen(password); ++from) {
          for (size_t n = 2; from + n <= std::strlen(password); ++n) {
            std::string part(password + from, n);
            EXPECT_EQ(got.find(part), std::string::npos) << value << " gave " << got;
          }
        }
      }
    }
  }
  EXPECT_GT(failures, 20);
}

TEST(ProxyEnvironmentTest, NoProxy) {
  struct Case {
    const char* description;
    Environment env;
    const char* url;
    bool direct;
  } cases[] = {
      {"localhost", {}, "http://localhost:3000/", true},
      {"localhost in capitals", {}, "http://LocalHost/", true},
      {"IPv4 loopback range", {}, "http://127.1.2.3/", true},
      {"IPv6 loopback", {}, "http://[::1]:80/", true},
      {"mapped IPv4 loopback", {}, "http://[::ffff:127.0.0.1]/", true},
      {"other address", {}, "http://10.0.0.1/", false},
      {"name that starts with localhost", {}, "http://localhost.example/", false},
      {"star", {{"NO_PROXY", "*"}}, "http://h/", true},
      {"star with blanks", {{"NO_PROXY", " * "}}, "http://h/", true},
      {"exact name", {{"NO_PROXY", "grafana"}}, "http://grafana:3000/", true},
      {"name below", {{"NO_PROXY", "example.com"}}, "http://a.b.example.com/", true},
      {"leading dot", {{"NO_PROXY", ".example.com"}}, "http://example.com/", true},
      {"leading dot, name below", {{"NO_PROXY", ".example.com"}}, "http://a.example.com/",
       true},
      {"suffix that is not a label", {{"NO_PROXY", "example.com"}}, "http://badexample.com/",
       false},
      {"list with blanks and case", {{"NO_PROXY", "a.org , Grafana.Local\t,b"}},
       "http://GRAFANA.local/", true},
      {"ports ignored in entries", {{"NO_PROXY", "grafana:9999"}}, "http://grafana:3000/",
       true},
      {"empty entries skipped", {{"NO_PROXY", ",,"}}, "http://h/", false},
      {"lower case used when upper is empty", {{"NO_PROXY", ""}, {"no_proxy", "h"}},
       "http://h/", true},
      {"upper case wins", {{"NO_PROXY", "x"}, {"no_proxy", "h"}}, "http://h/", false},
      {"address", {{"NO_PROXY", "10.0.0.1"}}, "http://10.0.0.1:80/", true},
      {"IPv6 address with port", {{"NO_PROXY", "[fd00::1]:80"}}, "http://[fd00::1]/", true},
      {"IPv4 range", {{"NO_PROXY", "10.0.0.0/8"}}, "http://10.20.30.40/", true},
      {"outside IPv4 range", {{"NO_PROXY", "10.0.0.0/8"}}, "http://11.0.0.1/", false},
      {"IPv6 range", {{"NO_PROXY", "fd00::/8"}}, "http://[fd12::1]/", true},
      {"range never names a host name", {{"NO_PROXY", "10.0.0.0/8"}}, "http://ten/", false},
  };
  for (const auto& c : cases) {
    Environment env = c.env;
    env["HTTP_PROXY"] = "http://proxy:3128";
    EXPECT_EQ(choose(env, c.url), c.direct ? "direct" : "http://proxy:3128") << c.description;
  }
}

TEST(ProxyEnvironmentTest, ReadsTheEnvironmentOnceAtFirstUse) {
  Environment env;
  int lookups = 0;
  ProxyEnvironment proxies([&](const std::string& name) -> std::optional<std::string> {
    ++lookups;
    auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  });
  EXPECT_EQ(lookups, 0);
  env["HTTP_PROXY"] = "http://first:1";
  Url url = *ParseUrl("http://h/");
  auto first = proxies.ProxyFor(url);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->host, "first:1");
  int afterFirst = lookups;

  env["HTTP_PROXY"] = "http://second:1";
  env["NO_PROXY"] = "*";
  auto second = proxies.ProxyFor(url);
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ((*second)->host, "first:1");
  EXPECT_EQ(lookups, afterFirst);
}

TEST(ProxyEnvironmentTest, ConcurrentFirstUse) {
  Environment env{{"HTTPS_PROXY", "http://s:1"}, {"NO_PROXY", "internal"}};
  ProxyEnvironment proxies(lookupIn(env));
  Url outside = *ParseUrl("https://h/");
  Url inside = *ParseUrl("https://internal/");
  std::vector<std::string> seen(8);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] {
        auto proxy = proxies.ProxyFor(i % 2 == 0 ? outside : inside);
        seen[i] = !proxy ? "error" : proxy->has_value() ? (*proxy)->host : "direct";
      });
    }
  }
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i % 2 == 0 ? "s:1" : "direct") << i;
}

}  // namespace
}  // namespace support
