// Serves the customer web UI (devcloud/ui) as static files: index.html at
// "/" and at "/otat" (the sign-in link's path), the folder's other files by
// name with the content types browsers insist on for ES modules, and a
// generated config.json that tells the page where the user API is. Every
// reply carries the page's security headers (a Content-Security-Policy that
// lets it reach only the user API and the boxes, no framing, no sniffing).
#pragma once

#include <string>

#include "common/http_server.h"

namespace devcloud::site {

class Site {
 public:
  // dir: the UI folder; userAPI: the user API's base URL as the browser
  // reaches it; boxes: the origins through which it reaches boxes (CSP
  // source expressions, space-separated).
  Site(std::string dir, std::string userAPI, std::string boxes = "");

  void Register(common::http::Router& router) const;

  // The content type served for a file name; empty for types not served.
  static std::string ContentType(const std::string& name);

 private:
  void serveFile(common::http::Exchange& ex, const std::string& name) const;
  void secure(common::http::Exchange& ex) const;

  std::string dir_;
  std::string config_;
  std::string policy_;
};

}  // namespace devcloud::site
