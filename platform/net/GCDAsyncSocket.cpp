/*
 * Chooses what create() returns: the product of a testing factory if one is set, otherwise the
 * Asio socket.
 */
#include "platform/net/GCDAsyncSocket.h"

#include "common/Mutex.h"
#include "platform/net/impl/AsioGCDAsyncSocket.h"

namespace {

velmo::Mutex factoryLock;
GCDAsyncSocket::Factory testingFactory GUARDED_BY(factoryLock);

}  // namespace

GCDAsyncSocketRef GCDAsyncSocket::create(std::weak_ptr<GCDAsyncSocketDelegate> delegate,
                                         dispatch_queue_t delegateQueue) {
  Factory factory;
  {
    velmo::MutexLock guard(factoryLock);
    // Copied so that the factory runs after the lock is released; it may then call
    // setFactoryForTesting() or create() without deadlock.
    factory = testingFactory;
  }
  if (factory) return factory(std::move(delegate), std::move(delegateQueue));
  return AsioGCDAsyncSocket::make(std::move(delegate), std::move(delegateQueue));
}

void GCDAsyncSocket::setFactoryForTesting(Factory factory) {
  velmo::MutexLock guard(factoryLock);
  testingFactory = std::move(factory);
}
