/*
 * Keeps routes as split segments and scans them in registration order, so the first match for a
 * method wins. A request's path is split the same way, tested without side effects, and matched
 * again to fill the parameters once a route is chosen. Nothing locks the route list, so
 * registration must not overlap with routing.
 */
#include "common/http_router.h"

#include <set>

namespace common::http {

namespace bhttp = boost::beast::http;

namespace {

// The segments of a path, as views into it.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> segs;
  size_t start = 1;
  if (path.empty() || path[0] != '/') start = 0;
  // The <= keeps a trailing empty segment: "/a/" gives "a" and "", unlike "/a", and "/" gives one
  // empty segment.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    segs.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return segs;
}

}  // namespace

void Router::Handle(const std::string& pattern, Handler handler) {
  auto sp = pattern.find(' ');
  Route r;
  r.method = pattern.substr(0, sp);
  for (std::string_view seg : splitPath(std::string_view(pattern).substr(sp + 1))) r.segments.emplace_back(seg);
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
}

bool Router::match(const Route& r, const std::vector<std::string_view>& segs,
                   std::map<std::string, std::string>* params) {
  if (r.segments.size() != segs.size()) return false;
  for (size_t i = 0; i < segs.size(); ++i) {
    const auto& p = r.segments[i];
    // A parameter spans a whole segment; "{}" is too short and matches literally.
    if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
      // "/items/" therefore does not match "/items/{id}".
      if (segs[i].empty()) return false;
      if (params) (*params)[p.substr(1, p.size() - 2)] = std::string(segs[i]);
    } else if (p != segs[i]) {
      return false;
    }
  }
  return true;
}

void Router::operator()(Exchange& ex) const {
  const auto segs = splitPath(ex.path);
  const std::string_view method = ex.req.method_string();
  auto firstFor = [&](std::string_view m) -> const Route* {
    for (const auto& r : routes_) {
      if (r.method == m && match(r, segs, nullptr)) return &r;
    }
    return nullptr;
  };
  const Route* found = firstFor(method);
  // A matching HEAD route wins even when registered after the GET one.
  if (!found && method == "HEAD") found = firstFor("GET");
  if (found) {
    match(*found, segs, &ex.params);
    found->handler(ex);
    return;
  }
  // The set removes duplicates and sorts: GET and POST routes yield "GET, HEAD, POST".
  std::set<std::string> allowed;
  for (const auto& r : routes_) {
    if (!match(r, segs, nullptr)) continue;
    allowed.insert(r.method);
    if (r.method == "GET") allowed.insert("HEAD");
  }
  if (allowed.empty()) {
    WriteText(ex.res, 404, "404 page not found\n");
    return;
  }
  std::string allow;
  for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  ex.res.set(bhttp::field::allow, allow);
  WriteText(ex.res, 405, "Method Not Allowed\n");
}

}  // namespace common::http
