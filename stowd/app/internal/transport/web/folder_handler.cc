/*
 * Lists, creates, deletes and archives folders over HTTP. Each route decodes x-folder-path,
 * answers 400 when that fails, calls the folder service and turns its result into a reply. Listing
 * is the one route with a JSON body; deletion and archiving report their results in headers.
 */
#include "stowd/app/internal/transport/web/folder_handler.h"

#include "stowd/app/internal/errs/errs.h"
#include "stowd/app/internal/transport/web/reply.h"

namespace stowd::web {

void initFolderHandler(common::http::Router& router, std::shared_ptr<const folder::Service> service) {
  auto h = std::make_shared<folderHandler>(folderHandler{std::move(service)});
  router.Handle("GET /folder", [h](common::http::Exchange& ex) { h->content(ex); });
  router.Handle("POST /folder", [h](common::http::Exchange& ex) { h->create(ex); });
  router.Handle("DELETE /folder", [h](common::http::Exchange& ex) { h->deleteFolder(ex); });
  router.Handle("POST /folder/download", [h](common::http::Exchange& ex) { h->downloadFolder(ex); });
}

void folderHandler::content(common::http::Exchange& ex) const {
  auto path = decodeBase64Header(ex, "x-folder-path");
  if (!path) return writeError(ex.res, errs::ErrBadRequest);
  // Trimming happens here only; the other routes pass the decoded path on unchanged.
  auto items = service->Content(std::string(trimSpace(*path)));
  if (!items) return writeError(ex.res, items.error());
  // Created as an array up front, so an empty folder is sent as {"items":[]} and not as null.
  auto list = nlohmann::ordered_json::array();
  for (auto& item : *items) {
    // The size has to be worked out before the next statement moves Kind away. A file of 12 bytes
    // gives 12, any other kind gives -1.
    const int64_t size = item.Kind == folder::models::kKindFile ? item.Size : -1;
    list.push_back({{"name", std::move(item.Name)}, {"kind", std::move(item.Kind)}, {"size", size}});
  }
  // Ordered JSON keeps name, kind and size in that sequence; plain nlohmann::json would sort the
  // keys.
  writeOrderedJSON(ex.res, 200, {{"items", std::move(list)}});
}

void folderHandler::create(common::http::Exchange& ex) const {
  auto path = decodeBase64Header(ex, "x-folder-path");
  if (!path) return writeError(ex.res, errs::ErrBadRequest);
  if (auto err = service->Create(*path)) return writeError(ex.res, err);
  ex.res.result(201);
}

void folderHandler::deleteFolder(common::http::Exchange& ex) const {
  auto path = decodeBase64Header(ex, "x-folder-path");
  if (!path) return writeError(ex.res, errs::ErrBadRequest);
  auto id = service->Delete(*path);
  if (!id) return writeError(ex.res, id.error());
  ex.res.set("X-Task-ID", *id);
  ex.res.result(201);
}

void folderHandler::downloadFolder(common::http::Exchange& ex) const {
  auto path = decodeBase64Header(ex, "x-folder-path");
  if (!path) return writeError(ex.res, errs::ErrBadRequest);
  auto archive = service->Download(*path);
  if (!archive) return writeError(ex.res, archive.error());
  ex.res.set("X-Task-ID", archive->TaskID);
  // Sent as it is, whereas the request's path arrives in base64.
  ex.res.set("x-archive-path", archive->ArchivePath);
  ex.res.result(201);
}

}  // namespace stowd::web
