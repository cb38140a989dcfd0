#pragma once

#include <curl/curl.h>

#include <string>

#include "vkhttp/HttpConnection.h"

namespace vk {
namespace http {

// The state of one connection, shared by the connection and the transfer that
// runs on it. The transfer lives in a file of its own: a deliverable that uses
// only the transfer then takes none of the connection's exported members along.
struct HttpConnection::Impl {
  CURL* handle = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  std::string lastError;
};

}  // namespace http
}  // namespace vk
