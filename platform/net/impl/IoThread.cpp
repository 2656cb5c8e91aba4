#include "platform/net/impl/IoThread.h"

#include <sys/prctl.h>

#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace net {
namespace {

struct Runner {
  asio::io_context context{1};  // one thread runs it
  asio::executor_work_guard<asio::io_context::executor_type> keepRunning{context.get_executor()};
  std::thread thread;

  Runner() {
    // Handlers compare and print error codes. Their categories are statics
    // destroyed at exit; made before the exit hook is registered, they are
    // destroyed only after it has stopped the thread, so no handler still
    // running at exit meets a destroyed category.
    static_cast<void>(asio::error::get_misc_category());
    static_cast<void>(asio::error::get_netdb_category());
    static_cast<void>(asio::error::get_addrinfo_category());
    static_cast<void>(asio::system_category());
    static_cast<void>(std::generic_category());
    thread = std::thread([this] {
      prctl(PR_SET_NAME, "velmo-net-io", 0, 0, 0);
      context.run();
    });
    std::atexit([] { stopAtExit(); });
  }

  static void stopAtExit();
};

Runner* runner() {
  static Runner* instance = new Runner();  // never destroyed: see the header
  return instance;
}

void Runner::stopAtExit() {
  Runner* self = runner();
  self->context.stop();
  // A handler that ends the process runs on the thread itself.
  if (std::this_thread::get_id() == self->thread.get_id()) {
    self->thread.detach();
  } else {
    self->thread.join();
  }
}

}  // namespace

asio::io_context& IoThread::context() { return runner()->context; }

}  // namespace net
