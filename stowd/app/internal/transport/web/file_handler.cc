/*
 * Removes and moves files for HTTP clients. Each route decodes its base64 path headers, answers
 * 400 before touching the service if one is absent or malformed, and then maps the service's
 * outcome to a status without a body.
 */
#include "stowd/app/internal/transport/web/file_handler.h"

#include "stowd/app/internal/errs/errs.h"
#include "stowd/app/internal/transport/web/reply.h"

namespace stowd::web {

void initFileHandler(common::http::Router& router, std::shared_ptr<const file::Service> service) {
  auto h = std::make_shared<fileHandler>(fileHandler{std::move(service)});
  router.Handle("DELETE /file", [h](common::http::Exchange& ex) { h->deleteFile(ex); });
  router.Handle("PATCH /file", [h](common::http::Exchange& ex) { h->moveFile(ex); });
}

void fileHandler::deleteFile(common::http::Exchange& ex) const {
  auto path = decodeBase64Header(ex, "x-file-path");
  if (!path) return writeError(ex.res, errs::ErrBadRequest);
  auto id = service->Delete(*path);
  if (!id) return writeError(ex.res, id.error());
  ex.res.set("X-Task-ID", *id);
  ex.res.result(201);
}

void fileHandler::moveFile(common::http::Exchange& ex) const {
  auto path = decodeBase64Header(ex, "x-file-path");
  if (!path) return writeError(ex.res, errs::ErrBadRequest);
  auto newPath = decodeBase64Header(ex, "x-new-file-path");
  if (!newPath) return writeError(ex.res, errs::ErrBadRequest);
  // Move returns an error that tests true on failure, while Delete's result above tests false on
  // failure, so the two checks read opposite ways.
  if (auto err = service->Move(*path, *newPath)) return writeError(ex.res, err);
  ex.res.result(204);
}

}  // namespace stowd::web
