/*
 * Checks that an id has the form of a UUID before it asks the task service, so a malformed id is
 * refused without a lookup and only a well-formed one can turn out to be unknown.
 */
#include "stowd/app/internal/transport/web/task_handler.h"

#include "common/uuid.h"
#include "stowd/app/internal/errs/errs.h"
#include "stowd/app/internal/transport/web/reply.h"

namespace stowd::web {

void taskHandler::taskStatus(common::http::Exchange& ex) const {
  std::string id = ex.Param("id");
  if (!common::IsUUID(id)) {
    writeError(ex.res, errs::ErrBadRequest);
    return;
  }
  auto status = service->TaskStatus(id);
  if (!status) {
    writeError(ex.res, errs::ErrNotFound);
    return;
  }
  writeJSON(ex.res, 200, {{"status", *status}});
}

void initTaskHandler(common::http::Router& router, std::shared_ptr<tasks::Service> service) {
  auto h = std::make_shared<taskHandler>(taskHandler{std::move(service)});
  // The route's closure shares ownership of the handler, which therefore lives as long as the
  // route does.
  router.Handle("GET /task/{id}", [h](common::http::Exchange& ex) { h->taskStatus(ex); });
}

}  // namespace stowd::web
