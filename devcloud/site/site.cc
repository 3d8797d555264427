/*
 * Answers the web UI's requests from one flat folder and from a config text built at construction.
 * Register ties the paths to serveFile, which sets the security headers, turns down names it does
 * not serve and reads the file afresh on each request. The config and policy strings are made once
 * and not changed later, so the handlers share them without a lock.
 */
#include "devcloud/site/site.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace devcloud::site {

using common::http::Exchange;

namespace {

// What the page may load and reach: its own scripts, styles and workers,
// the user API and the boxes (through the tunnel's public address), and
// nothing else; no page may frame it.
std::string policy(const std::string& userAPI, const std::string& boxes) {
  std::string connect = "'self' " + userAPI;
  if (!boxes.empty()) connect += " " + boxes;
  return "default-src 'none'; script-src 'self'; worker-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
         "media-src 'self' blob:; connect-src " +
         connect +
         "; frame-src 'self' blob:; manifest-src 'self'; "
         "form-action 'self'; base-uri 'none'; frame-ancestors 'none'";
}

}  // namespace

Site::Site(std::string dir, std::string userAPI, std::string boxes)
    : dir_(std::move(dir)),
      config_(nlohmann::json{{"user_api", userAPI}}.dump() + "\n"),
      policy_(policy(userAPI, boxes)) {}

void Site::secure(Exchange& ex) const {
  ex.res.set("Content-Security-Policy", policy_);
  ex.res.set(boost::beast::http::field::x_frame_options, "DENY");
  ex.res.set("X-Content-Type-Options", "nosniff");
  ex.res.set("Referrer-Policy", "no-referrer");
}

std::string Site::ContentType(const std::string& name) {
  // The last dot decides, so "app.min.js" is a script. The match is case-sensitive: "logo.PNG" has
  // no type and is not served.
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  std::string ext = name.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript";
  if (ext == ".json") return "application/json";
  if (ext == ".webmanifest") return "application/manifest+json";
  if (ext == ".css") return "text/css";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  return "";
}

// The handlers keep this pointer, so the Site must outlive the router.
void Site::Register(common::http::Router& router) const {
  router.Handle("GET /", [this](Exchange& ex) { serveFile(ex, "index.html"); });
  router.Handle("GET /otat", [this](Exchange& ex) { serveFile(ex, "index.html"); });
  router.Handle("GET /config.json", [this](Exchange& ex) {
    secure(ex);
    ex.res.set(boost::beast::http::field::content_type, "application/json");
    // The user API's port can differ in the next run, so a browser must not reuse a stored copy.
    ex.res.set(boost::beast::http::field::cache_control, "no-store");
    ex.res.body() = config_;
  });
  router.Handle("GET /{file}", [this](Exchange& ex) { serveFile(ex, ex.Param("file")); });
}

void Site::serveFile(Exchange& ex, const std::string& name) const {
  // Set before the checks so that the 404 answers carry the headers too.
  secure(ex);
  // One path segment naming a file of the folder itself: no dot files, so
  // neither ".." nor hidden files leave it.
  std::string type = ContentType(name);
  // The type doubles as a list of what may be served: "notes.txt" gets 404 even when the folder
  // has it.
  if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos || type.empty()) {
    common::http::WriteText(ex.res, 404, "not found\n");
    return;
  }
  std::ifstream in(dir_ + "/" + name, std::ios::binary);
  if (!in) {
    common::http::WriteText(ex.res, 404, "not found\n");
    return;
  }
  std::ostringstream body;
  body << in.rdbuf();
  ex.res.set(boost::beast::http::field::content_type, type);
  // The browser may keep a copy but must ask before using it, so an edited file shows on the next
  // load.
  ex.res.set(boost::beast::http::field::cache_control, "no-cache");
  ex.res.body() = body.str();
}

}  // namespace devcloud::site
