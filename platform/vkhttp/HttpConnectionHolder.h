#pragma once

#include <memory>

#include "vkhttp/HttpConnection.h"

namespace vk {
namespace http {

// The HTTP connection of an object that either borrows its caller's connection or
// makes one of its own at first use. A borrowed connection stays the caller's: it
// is never deleted here, and the caller keeps it alive (and other threads off it)
// for as long as the holder exists. An own connection is deleted with the holder.
// Not copyable; one thread at a time, like the connection itself.
class HttpConnectionHolder {
 public:
  // `borrowed` may be null: the holder then makes its own connection when first asked.
  explicit HttpConnectionHolder(HttpConnection* borrowed = nullptr);
  ~HttpConnectionHolder();
  HttpConnectionHolder(const HttpConnectionHolder&) = delete;
  HttpConnectionHolder& operator=(const HttpConnectionHolder&) = delete;

  // The borrowed connection, or the own one (made now if there is none yet); the
  // same connection on every call.
  HttpConnection& get();

 private:
  HttpConnection* mInUse;
  std::unique_ptr<HttpConnection> mOwned;
};

}  // namespace http
}  // namespace vk
