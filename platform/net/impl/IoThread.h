#pragma once
// The one I/O thread that runs every socket's Asio work. It lives for the
// whole process, like the dispatch worker pool: handlers of a dropped socket
// may still be pending at exit, and must never meet a destroyed context. At
// exit the thread is stopped before the statics its handlers use go away;
// pending handlers are then abandoned, never run.

#include <asio/io_context.hpp>

namespace net {

class IoThread {
 public:
  // Started on first use.
  static asio::io_context& context();
};

}  // namespace net
