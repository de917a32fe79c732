// One HTTP/1.1 exchange over libcurl, for the http module: request checks, the client
// settings (user agent, redirects, the head and body limits, proxies from the
// environment, TLS verified against the system's root certificates or the bundle
// SSL_CERT_FILE names), the response head as the module shows it, and a body taken
// whole or line by line. Knows nothing of interpreter values: the caller says when to
// give up (a deadline, a descriptor that becomes readable, a check it polls) and what
// to do with each line.
//
// Each exchange makes its own curl handles, so nothing is shared between calls and
// calls on several threads do not interfere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelda::stdlib {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::string body;
  bool send_body = false;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order to send
};

inline constexpr size_t kHeadLimit = 65536;
inline constexpr size_t kBodyLimit = 10485760;
inline constexpr int kMaxRedirects = 10;

struct HttpLimits {
  int64_t timeout_ms = 30000;                     // the whole exchange
  std::string timed_out = "operation timed out";  // the cause when that time runs out
  size_t body_limit = kBodyLimit;                 // 0: none
  // Polled at least every 100 ms and whenever `wake_fd` becomes readable: the reason to
  // stop (the exchange then fails with it), or nothing to go on.
  std::function<std::optional<std::string>()> cancelled;
  int wake_fd = -1;
};

struct HttpResponse {
  long status = 0;
  // The final response's header fields: names in lower case, values with bytes outside
  // printable ASCII (tab aside) turned into "", in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // without `on_line`: the whole body, valid UTF-8
};

// Why an exchange failed (the cause part of the module's message), or how a line
// handler stopped it.
struct HttpFailure {
  std::string cause;
  bool handler_stopped = false;  // the line handler returned false; `cause` is empty
};

// Checks the request as the client would build it: the method a token, the url an
// absolute http or https URL, header names tokens and values free of control
// characters other than tab. The first problem's text, or nothing.
std::optional<std::string> check_request(const HttpRequest& req);

// Runs one exchange. With `on_line`, the body goes to it line by line (a line ends at a
// line feed; the line feed and a carriage return before it are removed; a last line
// without a line feed is given too) and `body` stays empty; returning false stops the
// exchange. Lines that are not UTF-8 fail it.
std::optional<HttpFailure> http_exchange(
    const HttpRequest& req, const HttpLimits& limits, HttpResponse& resp,
    const std::function<bool(std::string_view line)>& on_line = nullptr);

}  // namespace kelda::stdlib
