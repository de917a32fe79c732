/*
 * Runs one HTTP/1.1 exchange through libcurl and reports either a filled HttpResponse or an
 * HttpFailure. check_request vetoes a bad method, URL or header before curl is touched.
 * http_exchange then configures an easy handle and drives it through a multi handle in a polling
 * loop, so the caller's `cancelled` check runs at least every kPollMs. Transfer is the state
 * shared by on_header and on_body. on_body either keeps the whole body or cuts it into lines for
 * `on_line`, carrying a partial line in `pending` until a later chunk or the end of the transfer
 * completes it.
 */
#include "stdlib/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "support/env.h"
#include "support/text.h"

namespace kelda::stdlib {
namespace {

// Receive buffer size, set only when streaming, so the write callback gets smaller chunks and
// lines reach the handler sooner.
constexpr long kStreamBuffer = 8192;
constexpr int kPollMs = 100;  // the longest the exchange goes without asking `cancelled`

// curl_global_init must run once before any handle is made; call_once guarantees that even when
// exchanges start on several threads.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // OR-ing 0x20 folds an upper-case letter onto its lower-case one: 'G' (0x47) becomes 'g' (0x67).
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(c); });
}

bool is_control(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The scheme of an absolute URL, or the reason it is not one.
std::optional<std::string> url_problem(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    // Text like "example.com/x" fails on the scheme; it gets a plainer message than curl's own.
    if (rc == CURLUE_BAD_SCHEME && url.find("://") == std::string::npos) {
      return "invalid url: not an absolute url";
    }
    std::string why = curl_url_strerror(rc);
    std::transform(why.begin(), why.end(), why.begin(), lower);
    return fmt::format("invalid url: {}", why);
  }
  char* scheme = nullptr;
  // The scheme is curl-allocated, so it is copied and then released with curl_free.
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return "invalid url";
  std::string s = scheme;
  curl_free(scheme);
  if (s != "http" && s != "https") return fmt::format("unsupported url scheme {}", s);
  return std::nullopt;
}

// What one exchange keeps while curl runs it; curl's callbacks get a pointer to it.
struct Transfer {
  // References into http_exchange's frame, which outlives the transfer because the handle is
  // removed before that function returns.
  const HttpLimits& limits;
  HttpResponse& resp;
  const std::function<bool(std::string_view)>& on_line;
  // Counts only the current response's head, so a redirect's or 1xx's head does not count against
  // the next.
  size_t head_bytes = 0;
  size_t body_bytes = 0;
  std::string pending;                 // a line not yet ended (streaming)
  std::optional<HttpFailure> failure;  // set by a callback that stops the transfer
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {  // a new response (after a redirect or an interim 1xx)
    t.head_bytes = 0;
    t.resp.headers.clear();
  }
  t.head_bytes += line.size();
  // Returning a count other than the line's size makes curl abort; `failure` then carries the real
  // reason instead of curl's write error.
  if (t.head_bytes > kHeadLimit) {
    t.failure = HttpFailure{fmt::format("response head is larger than {} bytes", kHeadLimit)};
    return 0;
  }
  size_t colon = line.find(':');
  // Status lines, the blank line ending the head, and lines with no name are counted but not
  // stored.
  if (line.starts_with("HTTP/") || colon == std::string_view::npos || colon == 0)
    return line.size();
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(), lower);
  std::string_view value = line.substr(colon + 1);
  auto ows = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && ows(value.front())) value.remove_prefix(1);
  while (!value.empty() && ows(value.back())) value.remove_suffix(1);
  bool printable = std::all_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7f);
  });
  // A value with bytes outside printable ASCII is kept as empty, so the name still appears;
  // repeated names stay separate entries in arrival order.
  t.resp.headers.emplace_back(std::move(name), printable ? std::string(value) : std::string());
  return line.size();
}

// Gives one complete line to the handler; false when the transfer must stop.
bool deliver(Transfer& t, std::string_view line) {
  // The line is whole even when it spanned chunks, since `pending` joins them, so a multi-byte
  // character split by a chunk boundary still validates.
  if (!utf8_valid(line)) {
    t.failure = HttpFailure{"response body is not valid UTF-8"};
    return false;
  }
  if (!t.on_line(line)) {
    // No cause but the flag set: the handler itself asked to stop.
    t.failure = HttpFailure{"", true};
    return false;
  }
  return true;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view chunk(data, size * n);
  // Counts the bytes curl hands over, which are decoded ones. With a limit of 1000, chunks of 600
  // and 500 fail on the second.
  t.body_bytes += chunk.size();
  if (t.limits.body_limit != 0 && t.body_bytes > t.limits.body_limit) {
    t.failure =
        HttpFailure{fmt::format("response body is larger than {} bytes", t.limits.body_limit)};
    return CURL_WRITEFUNC_ERROR;
  }
  // Without a handler the whole body is kept; its UTF-8 check waits until the transfer ends.
  if (!t.on_line) {
    t.resp.body.append(chunk);
    return chunk.size();
  }
  // With pending "x" and chunk "ab\ncd", the line "xab" is delivered and "cd" becomes pending.
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      t.pending.append(chunk);
      break;
    }
    std::string_view line = chunk.substr(0, nl);
    if (!t.pending.empty()) {
      t.pending.append(line);
      line = t.pending;
    }
    // CRLF ends a line just as LF does; a lone CR elsewhere stays in the text.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!deliver(t, line)) return CURL_WRITEFUNC_ERROR;
    t.pending.clear();
    chunk.remove_prefix(nl + 1);
  }
  return size * n;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string env_text(std::string_view name) {
  return env_get(name).value_or("");
}

// The cause of a failed transfer as curl reports it, in its own words except where its
// text would carry figures that vary from run to run.
std::string curl_cause(CURLcode rc, const char* errbuf, const HttpLimits& limits) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return limits.timed_out;
    case CURLE_FILESIZE_EXCEEDED:
      // Set only when the response announced a size larger than the limit.
      return fmt::format("response body is larger than {} bytes", kBodyLimit);
    default: break;
  }
  // The error buffer holds curl's more specific message when it wrote one; it is zeroed
  // beforehand, so an empty buffer means it did not.
  std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // "... after 12 ms: ..." says how long a connection took to fail, not why.
  if (size_t at = text.find(" after "); at != std::string::npos) {
    size_t end = text.find(" ms", at);
    // Removed only when digits alone stand between " after " and " ms": "port 80 after 12 ms:
    // refused" becomes "port 80: refused".
    if (end != std::string::npos && text.find_first_not_of("0123456789", at + 7) == end) {
      text.erase(at, end + 3 - at);
    }
  }
  return text;
}

}  // namespace

std::optional<std::string> check_request(const HttpRequest& req) {
  if (!is_token(req.method)) return fmt::format("invalid method {}", quote_str(req.method));
  if (auto why = url_problem(req.url)) return why;
  for (const auto& [name, value] : req.headers) {
    if (!is_token(name)) return fmt::format("invalid header name {}", quote_str(name));
    // Tab is allowed; CR, LF and other control bytes could split the header line and are rejected.
    if (std::any_of(value.begin(), value.end(), [](char c) {
          return c != '\t' && is_control(static_cast<unsigned char>(c));
        })) {
      return fmt::format("invalid value of header {}", name);
    }
  }
  return std::nullopt;
}

std::optional<HttpFailure> http_exchange(const HttpRequest& req, const HttpLimits& limits,
                                         HttpResponse& resp,
                                         const std::function<bool(std::string_view)>& on_line) {
  // An invalid request fails before any handle is made or any connection opened.
  if (auto why = check_request(req)) return HttpFailure{std::move(*why)};
  global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return HttpFailure{"cannot make an http client"};
  CURL* e = easy.get();
  Transfer t{limits, resp, on_line, 0, 0, {}, std::nullopt};
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // Stops curl from using signals, which matters when exchanges run on several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // The redirect list matches, so following a Location never leaves HTTP or HTTPS.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_USERAGENT, "kelda/0.1");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");  // every coding curl can decode
  // At least 1 ms, because 0 means no timeout to curl; a deadline already reached would otherwise
  // give an unbounded transfer.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<int64_t>(limits.timeout_ms, 1)));
  if (limits.body_limit != 0) {
    // Lets curl refuse a body whose announced size is too large; on_body still enforces the limit
    // on bodies of unknown size.
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.body_limit));
  }
  if (on_line) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kStreamBuffer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

  // Proxies and certificate authorities come from the environment as read here, so
  // curl itself reads none of it.
  bool https = req.url.starts_with("https:");
  std::string proxy = env_text(https ? "https_proxy" : "http_proxy");
  // The first non-empty value wins: for an https URL, https_proxy, then HTTPS_PROXY, all_proxy and
  // ALL_PROXY.
  for (const char* name : {https ? "HTTPS_PROXY" : "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (proxy.empty()) proxy = env_text(name);
  }
  std::string no_proxy = env_text("no_proxy");
  if (no_proxy.empty()) no_proxy = env_text("NO_PROXY");
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());  // "": no proxy
  curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
  std::string ca_file = env_text("SSL_CERT_FILE"), ca_dir = env_text("SSL_CERT_DIR");
  // Unset variables leave curl's own certificate defaults in place.
  if (!ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
  if (!ca_dir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, ca_dir.c_str());

  // The method: GET and POST as curl makes them, so that a redirect that turns a POST
  // into a GET does so; HEAD without waiting for a body; anything else by name. A body
  // is set after the method, since setting one makes curl's method POST.
  bool body = req.send_body || req.method == "POST";
  bool head = req.method == "HEAD";
  if (head) curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  // PUT, or GET with a body, is named explicitly, so the body set below does not turn it into
  // POST; a plain POST is left to curl.
  if ((req.method != "GET" && req.method != "POST" && !head) || (body && req.method != "POST")) {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  // A HEAD with an empty body sets no body, so it stays a plain HEAD.
  if (body && !(head && req.body.empty())) {
    // The size is given explicitly, so a body containing NUL bytes is sent whole instead of being
    // cut at the first NUL.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.c_str());
  }
  // The program's headers, and nothing of curl's own choosing beside a body: no form
  // content type, and no wait for a 100 Continue.
  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add = [&](const std::string& line) {
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  bool has_type = false;
  for (const auto& [name, value] : req.headers) {
    std::string lname = name;
    std::transform(lname.begin(), lname.end(), lname.begin(), lower);
    has_type = has_type || lname == "content-type";
    // In curl, "Name;" sends the header with an empty value, whereas "Name:" would delete it.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  // An empty "Content-Type:" removes the form type curl adds to a POST body; "Expect:" removes the
  // 100-continue wait.
  if (!has_type) add("Content-Type:");
  add("Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  // The multi interface lets the loop check cancellation between steps, which a single blocking
  // perform could not.
  curl_multi_add_handle(multi.get(), e);
  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
      curl_multi_remove_handle(multi.get(), e);
      return HttpFailure{curl_multi_strerror(mc)};
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    if (limits.cancelled) {
      // Checked before every wait, so an ended context is noticed within kPollMs, or at once when
      // wake_fd becomes readable.
      if (auto why = limits.cancelled()) {
        curl_multi_remove_handle(multi.get(), e);
        return HttpFailure{std::move(*why)};
      }
    }
    // A negative wake_fd means there is none, and the poll waits on curl's own sockets only.
    curl_waitfd wake{limits.wake_fd, CURL_WAIT_POLLIN, 0};
    curl_multi_poll(multi.get(), limits.wake_fd >= 0 ? &wake : nullptr, limits.wake_fd >= 0 ? 1 : 0,
                    kPollMs, nullptr);
  }
  curl_multi_remove_handle(multi.get(), e);

  // A callback's failure comes first, since curl's own result for it is only a generic write
  // error.
  if (t.failure) return std::move(t.failure);
  if (result != CURLE_OK) {
    // A transfer that ran into the caller's deadline fails with the caller's reason.
    if (limits.cancelled) {
      if (auto why = limits.cancelled()) return HttpFailure{std::move(*why)};
    }
    return HttpFailure{curl_cause(result, errbuf, limits)};
  }
  // The status of the last response, after any redirects.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &resp.status);
  if (on_line) {
    // A body not ending in a newline leaves its last line pending; it is delivered here, after the
    // transfer.
    if (!t.pending.empty()) {
      std::string last = std::move(t.pending);
      if (!deliver(t, last)) return std::move(t.failure);
    }
  } else if (!utf8_valid(resp.body)) {
    return HttpFailure{"response body is not valid UTF-8"};
  }
  return std::nullopt;
}

}  // namespace kelda::stdlib
