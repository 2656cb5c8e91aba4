#include "platform/net/IoThread.h"

#include <sys/prctl.h>

#include <asio/executor_work_guard.hpp>
#include <thread>

namespace net {
namespace {

struct Runner {
  asio::io_context context{1};  // one thread runs it
  asio::executor_work_guard<asio::io_context::executor_type> keepRunning{context.get_executor()};
  Runner() {
    std::thread([this] {
      prctl(PR_SET_NAME, "velmo-net-io", 0, 0, 0);
      context.run();
    }).detach();
  }
};

}  // namespace

asio::io_context& IoThread::context() {
  static Runner* runner = new Runner();  // never destroyed: see the header
  return runner->context;
}

}  // namespace net
