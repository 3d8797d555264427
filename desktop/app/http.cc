/*
 * Only keeps what the client's requests share: address, logger and time limit per request.
 */
#include "desktop/app/http.h"

namespace desktop::app {

Client::Client(std::string baseAddr, common::Logger logger, common::Duration timeout)
    : baseAddr_(std::move(baseAddr)), http_(timeout), logger_(std::move(logger)) {}

}  // namespace desktop::app
