// The router: a handler chosen by the request's method and path.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_exchange.h"

namespace common::http {

// Routes "METHOD /path/{name}" patterns. A GET route also serves HEAD unless
// a HEAD route for the same pattern exists. No match: 404; a path known only
// under other methods: 405 with Allow.
class Router {
 public:
  void Handle(const std::string& pattern, Handler handler);
  void operator()(Exchange& ex) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
  };
  static bool match(const Route& r, const std::vector<std::string_view>& segs,
                    std::map<std::string, std::string>* params);
  std::vector<Route> routes_;
};

}  // namespace common::http
