// The http module: blocking HTTP and HTTPS requests under a context, with the response
// taken whole (get, post, request) or handed line by line to a callback (stream).
// Every status code is a result; errors are transport, protocol, limit and context
// failures. The exchange itself is http_client's; this file turns values into a request
// and the response into a Response, and the context into when to give up: its deadline
// bounds the whole exchange, and its end (a deadline or Ctrl-C) stops an exchange under
// way at once.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "stdlib/ctx.h"
#include "stdlib/http_client.h"
#include "stdlib/table.h"

namespace kelda::stdlib {
namespace {

constexpr std::string_view kModule = "http";
constexpr int64_t kWholeMs = 30000;    // get, post, request without a deadline
constexpr int64_t kStreamMs = 300000;  // stream without a deadline

// When an exchange under `c` must give up. The context lives as long as the call's
// arguments, which outlast the exchange.
HttpLimits limits_for(const CtxInner& c, int64_t default_ms, size_t body_limit) {
  HttpLimits l;
  l.body_limit = body_limit;
  std::optional<int64_t> left = ctx_remaining(c);
  l.timeout_ms = left ? (*left + 999999) / 1000000 : default_ms;
  // curl's clock may run out a moment before the context's: the same deadline.
  if (left) l.timed_out = ctx_end_text(CtxEnd::DeadlineExceeded);
  l.cancelled = [&c]() -> std::optional<std::string> {
    CtxEnd end = ctx_end(c);
    if (end == CtxEnd::Live) return std::nullopt;
    return std::string(ctx_end_text(end));
  };
  l.wake_fd = ctx_wake_fd(c);
  return l;
}

Value headers_map(const HttpResponse& r) {
  OrderedMap m;
  // A repeated name keeps its first place and takes the last value.
  for (const auto& [name, value] : r.headers) {
    m.set(*MapKey::from_value(Value::str(name)), Value::str(value));
  }
  return Value::map(std::move(m));
}

std::optional<Value> response(Interp& in, long status, std::string_view body, Value headers) {
  static const Symbol kResponse("Response");
  Value fields[] = {Value::integer(status), Value::str(body), std::move(headers)};
  return in.make_struct(kResponse, fields);
}

Ev result(Interp& in, std::optional<Value> resp, Value err) {
  if (!resp) return in.fault("internal: the Response struct is not registered");
  return Ev::val(Value::tuple({std::move(*resp), std::move(err)}));
}

Ev failed(Interp& in, std::string msg) {
  return result(in, response(in, 0, "", Value::map(OrderedMap())), error_value(std::move(msg)));
}

// One whole exchange; `op` names it in messages.
Ev exchange(Interp& in, std::string_view op, const CtxInner& c, const HttpRequest& req) {
  auto fail = [&](std::string_view cause) {
    return failed(in, fmt::format("http.{} {}: {}", op, req.url, cause));
  };
  if (CtxEnd end = ctx_end(c); end != CtxEnd::Live) return fail(ctx_end_text(end));
  HttpResponse r;
  if (auto f = http_exchange(req, limits_for(c, kWholeMs, kBodyLimit), r)) return fail(f->cause);
  return result(in, response(in, r.status, r.body, headers_map(r)), Value::none());
}

bool is_str(const Value& v) {
  return v.is(ValueKind::Str);
}

Ev get(Interp& in, Symbol m, std::span<Value> a) {
  const CtxInner* c = a.size() == 2 ? as_ctx(a[0]) : nullptr;
  if (c == nullptr || !is_str(a[1])) return bad_arguments(in, kModule, m);
  HttpRequest req;
  req.url = a[1].str_view();
  return exchange(in, "get", *c, req);
}

Ev post(Interp& in, Symbol m, std::span<Value> a) {
  const CtxInner* c = a.size() == 3 ? as_ctx(a[0]) : nullptr;
  if (c == nullptr || !is_str(a[1]) || !is_str(a[2])) return bad_arguments(in, kModule, m);
  HttpRequest req{"POST", std::string(a[1].str_view()), std::string(a[2].str_view()), true, {}};
  return exchange(in, "post", *c, req);
}

const Value* struct_field(const Value& s, std::string_view name) {
  return s.struct_obj().find(Symbol(name));
}

Ev request(Interp& in, Symbol m, std::span<Value> a) {
  const CtxInner* c = a.size() == 2 ? as_ctx(a[0]) : nullptr;
  if (c == nullptr || !a[1].is(ValueKind::Struct) ||
      a[1].struct_obj().def->name.view() != "Request") {
    return bad_arguments(in, kModule, m);
  }
  const Value* method = struct_field(a[1], "method");
  const Value* url = struct_field(a[1], "url");
  const Value* body = struct_field(a[1], "body");
  const Value* headers = struct_field(a[1], "headers");
  if (method == nullptr || url == nullptr || body == nullptr || !is_str(*method) || !is_str(*url) ||
      !is_str(*body)) {
    return bad_arguments(in, kModule, m);
  }
  HttpRequest req{std::string(method->str_view()),
                  std::string(url->str_view()),
                  std::string(body->str_view()),
                  false,
                  {}};
  req.send_body = !(req.method == "GET" && req.body.empty());
  if (headers != nullptr && headers->is(ValueKind::Map)) {
    headers->map_table().each([&](const MapKey& k, const Value& v) {
      if (is_str(k.to_value()) && is_str(v)) {
        req.headers.emplace_back(k.to_value().str_view(), v.str_view());
      }
    });
  }
  return exchange(in, "request", *c, req);
}

Ev stream(Interp& in, Symbol, std::span<Value> a) {
  const CtxInner* c = a.size() == 4 ? as_ctx(a[0]) : nullptr;
  if (c == nullptr || !is_str(a[1]) || !is_str(a[2]) || !a[3].is(ValueKind::Func)) {
    return in.fault("http.stream: bad arguments");
  }
  std::string url(a[1].str_view());
  auto fail = [&](std::string_view cause) {
    return failed(in, fmt::format("http.stream {}: {}", url, cause));
  };
  if (CtxEnd end = ctx_end(*c); end != CtxEnd::Live) return fail(ctx_end_text(end));
  HttpRequest req{"POST", url, std::string(a[2].str_view()), true, {}};
  const Value& callback = a[3];
  std::string body;
  bool faulted = false;
  auto on_line = [&](std::string_view line) {
    Value arg = Value::str(line);
    Ev r = in.call_value(callback, std::span<Value>(&arg, 1));
    if (r.k == Ev::K::Fault) {
      faulted = true;
      return false;
    }
    body.append(line);
    body += '\n';
    return true;
  };
  HttpResponse r;
  if (auto f = http_exchange(req, limits_for(*c, kStreamMs, 0), r, on_line)) {
    if (faulted) return Ev::fault();  // the callback's fault ends the whole call
    return fail(f->cause);
  }
  return result(in, response(in, r.status, body, headers_map(r)), Value::none());
}

}  // namespace

ModuleTable http_table() {
  Type s = ty_str(), ctx = named("Ctx"), resp = named("Response"), eo = err_opt();
  auto str = [] { return type_name("str"); };
  auto headers = [&] { return map_of(str(), str()); };
  return {
      kModule,
      {
          func("get", {ctx, s}, {resp, eo}, get),
          func("post", {ctx, s, s}, {resp, eo}, post),
          func("request", {ctx, named("Request")}, {resp, eo}, request),
          func("stream", {ctx, s, s, ty_fn({s}, {})}, {resp, eo}, stream),
      },
      {
          {Symbol("Request"),
           {field("method", str()), field("url", str()), field("body", str()),
            field("headers", headers())}},
          {Symbol("Response"),
           {field("status", type_name("int")), field("body", str()), field("headers", headers())}},
      },
      {},
  };
}

}  // namespace kelda::stdlib
