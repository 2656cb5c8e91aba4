/*
 * Forwards socket calls from the public handle to a shared core, which pending handlers can keep
 * alive after the handle is gone. Events return through a channel that the core feeds and that
 * knows the handle only weakly.
 */
#include "platform/net/impl/AsioGCDAsyncSocket.h"

#include <cstdio>

GCDAsyncSocketRef AsioGCDAsyncSocket::make(std::weak_ptr<GCDAsyncSocketDelegate> delegate,
                                           dispatch_queue_t delegateQueue) {
  auto channel = SocketEventChannel::make(std::move(delegate), std::move(delegateQueue));
  std::shared_ptr<AsioGCDAsyncSocket> socket(new AsioGCDAsyncSocket(std::make_shared<AsioSocketCore>(channel)));
  // Bound before the caller can connect: an event that finds no handle here is discarded.
  channel->bind(socket);
  return socket;
}

AsioGCDAsyncSocket::AsioGCDAsyncSocket(std::shared_ptr<AsioSocketCore> core) : core_(std::move(core)) {}

// Unlike disconnect(), this discards undelivered events, and the final disconnected event, if
// still owed, reaches the delegate with a null socket.
AsioGCDAsyncSocket::~AsioGCDAsyncSocket() { core_->drop(); }

bool AsioGCDAsyncSocket::connectToHost(const std::string& host, std::uint16_t port, NSError* errPtr) {
  // -1 fails the core's timeout >= 0 test, so no timer is armed.
  return core_->connect(host, port, -1, errPtr);
}

bool AsioGCDAsyncSocket::connectToHost(const std::string& host, std::uint16_t port, double timeout, NSError* errPtr) {
  return core_->connect(host, port, timeout, errPtr);
}

void AsioGCDAsyncSocket::writeData(NSDataRef data, double /*timeout: never set by the system*/, long tag) {
  core_->write(std::move(data), tag);
}

void AsioGCDAsyncSocket::readDataToLength(std::size_t length, double /*timeout: never set by the system*/, long tag) {
  core_->read(length, tag);
}

void AsioGCDAsyncSocket::readDataToLength(std::size_t length, double /*timeout: never set by the system*/,
                                          std::shared_ptr<NSData> buffer, long tag) {
  core_->read(length, tag, std::move(buffer));
}

void AsioGCDAsyncSocket::disconnect() { core_->disconnect(); }

bool AsioGCDAsyncSocket::isConnected() const { return core_->isConnected(); }

std::string AsioGCDAsyncSocket::description() const {
  char text[48];
  std::snprintf(text, sizeof text, "<GCDAsyncSocket: %p>", static_cast<const void*>(this));
  return text;
}
