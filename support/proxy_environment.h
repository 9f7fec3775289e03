#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "support/error.h"
#include "support/url.h"

namespace support {

// The proxy choice made from HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy, NO_PROXY,
// no_proxy and REQUEST_METHOD. The variables are read once, at the first ProxyFor, and the
// values then hold for the life of the object. Safe for concurrent use.
class ProxyEnvironment {
 public:
  // Gives a variable's value, or nullopt when it is not set.
  using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

  explicit ProxyEnvironment(Lookup lookup);
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

  // The proxy for a request to `requestUrl`, or nullopt to connect directly. Fails when the
  // proxy would come from HTTP_PROXY or http_proxy while REQUEST_METHOD is set, or when the
  // chosen value cannot be parsed (`invalid proxy address "VALUE": reason`).
  Expected<std::optional<Url>> ProxyFor(const Url& requestUrl) const;

  // The process's instance, over the process environment.
  static const ProxyEnvironment& Process();

 private:
  struct Values {
    std::string httpsProxy;  // first non-empty of HTTPS_PROXY, https_proxy
    std::string httpProxy;   // first non-empty of HTTP_PROXY, http_proxy
    std::string noProxy;     // NO_PROXY, else no_proxy
    bool cgi = false;        // REQUEST_METHOD is set
  };

  const Values& values() const;
  bool bypass(const Url& requestUrl) const;

  Lookup lookup_;
  mutable std::once_flag readOnce_;
  mutable Values values_;
};

}  // namespace support
