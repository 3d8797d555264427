// "GET /task/{id}": the status of a background task.
#pragma once

#include <memory>

#include "common/http_server.h"
#include "stowd/app/internal/tasks/task.h"

namespace stowd::web {

struct taskHandler {
  std::shared_ptr<tasks::Service> service;

  // 200 {"status":...} for a known id, 400 when the id is no UUID, 404 otherwise.
  void taskStatus(common::http::Exchange& ex) const;
};

void initTaskHandler(common::http::Router& router, std::shared_ptr<tasks::Service> service);

}  // namespace stowd::web
