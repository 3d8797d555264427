#include "devcloud/site/site.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace devcloud::site {

using common::http::Exchange;

Site::Site(std::string dir, std::string userAPI)
    : dir_(std::move(dir)), config_(nlohmann::json{{"user_api", std::move(userAPI)}}.dump() + "\n") {}

std::string Site::ContentType(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  std::string ext = name.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript";
  if (ext == ".json") return "application/json";
  if (ext == ".css") return "text/css";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  return "";
}

void Site::Register(common::http::Router& router) const {
  router.Handle("GET /", [this](Exchange& ex) { serveFile(ex, "index.html"); });
  router.Handle("GET /otat", [this](Exchange& ex) { serveFile(ex, "index.html"); });
  router.Handle("GET /config.json", [this](Exchange& ex) {
    ex.res.set(boost::beast::http::field::content_type, "application/json");
    ex.res.set(boost::beast::http::field::cache_control, "no-store");
    ex.res.body() = config_;
  });
  router.Handle("GET /{file}", [this](Exchange& ex) { serveFile(ex, ex.Param("file")); });
}

void Site::serveFile(Exchange& ex, const std::string& name) const {
  // One path segment naming a file of the folder itself: no dot files, so
  // neither ".." nor hidden files leave it.
  std::string type = ContentType(name);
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
  ex.res.set(boost::beast::http::field::cache_control, "no-cache");
  ex.res.body() = body.str();
}

}  // namespace devcloud::site
