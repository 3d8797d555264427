// The storage server's seven error kinds. Services and handlers return these
// (possibly wrapped); the HTTP reply rule maps them to statuses.
#pragma once

#include "common/error.h"

namespace stowd::errs {

extern const common::Error ErrBadRequest;      // "bad request" -> 400
extern const common::Error ErrUnauthorized;    // "unauthorized" -> 401
extern const common::Error ErrForbidden;       // "forbidden" -> 403
extern const common::Error ErrNotFound;        // "not found" -> 404
extern const common::Error ErrConflict;        // "conflict" -> 409
extern const common::Error ErrEntityTooLarge;  // "entity too large" -> 413
extern const common::Error ErrInternal;        // "internal" -> 500

}  // namespace stowd::errs
