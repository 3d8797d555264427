// "GET /auth/challenge", "POST /auth/challenge" and
// "GET /auth/password/required" over the vault.
#pragma once

#include <memory>

#include "common/http_server.h"
#include "stowd/app/internal/vault/vault.h"

namespace stowd::web {

void initPasswordAuthHandler(common::http::Router& router, std::shared_ptr<vault::Service> service);

}  // namespace stowd::web
