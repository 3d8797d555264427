/*
 * Defines each shared error value once for the whole program; the header's extern declarations
 * give these const objects external linkage, which const objects at namespace scope would
 * otherwise lack.
 */
#include "stowd/app/internal/errs/errs.h"

namespace stowd::errs {

const common::Error ErrBadRequest = common::Error::New("bad request");
const common::Error ErrUnauthorized = common::Error::New("unauthorized");
const common::Error ErrForbidden = common::Error::New("forbidden");
const common::Error ErrNotFound = common::Error::New("not found");
const common::Error ErrConflict = common::Error::New("conflict");
const common::Error ErrEntityTooLarge = common::Error::New("entity too large");
const common::Error ErrInternal = common::Error::New("internal");

}  // namespace stowd::errs
