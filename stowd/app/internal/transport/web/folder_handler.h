// "GET/POST/DELETE /folder" and "POST /folder/download": listing, creation,
// removal and archiving of folders by client path.
#pragma once

#include <memory>

#include "common/http_server.h"
#include "stowd/app/internal/folder/folder.h"

namespace stowd::web {

struct folderHandler {
  std::shared_ptr<const folder::Service> service;

  // x-folder-path (white space around it ignored) -> 200 with
  // {"items":[{"name":..,"kind":..,"size":..}]}; size -1 for non-files.
  void content(common::http::Exchange& ex) const;
  // x-folder-path -> 201.
  void create(common::http::Exchange& ex) const;
  // x-folder-path -> 201 with X-Task-ID; the folder goes in the background.
  void deleteFolder(common::http::Exchange& ex) const;
  // x-folder-path -> 201 with X-Task-ID and x-archive-path (plain text).
  void downloadFolder(common::http::Exchange& ex) const;
};

void initFolderHandler(common::http::Router& router, std::shared_ptr<const folder::Service> service);

}  // namespace stowd::web
