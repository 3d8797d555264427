// "GET /auth/challenge", "POST /auth/challenge" and
// "GET /auth/password/required" over the vault.
#pragma once

#include "common/http_server.h"
#include "stowd/app/internal/vault/vault.h"

namespace stowd::web {

// The vault must outlive the router.
void initPasswordAuthHandler(common::http::Router& router, vault::Service& service);

}  // namespace stowd::web
