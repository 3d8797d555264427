// "DELETE /file" and "PATCH /file": file removal and moves by client path.
#pragma once

#include <memory>

#include "common/http_server.h"
#include "stowd/app/internal/file/file_service.h"

namespace stowd::web {

struct fileHandler {
  std::shared_ptr<const file::Service> service;

  // x-file-path -> 201 with X-Task-ID; the file goes in the background.
  void deleteFile(common::http::Exchange& ex) const;
  // x-file-path, x-new-file-path -> 204.
  void moveFile(common::http::Exchange& ex) const;
};

void initFileHandler(common::http::Router& router, std::shared_ptr<const file::Service> service);

}  // namespace stowd::web
