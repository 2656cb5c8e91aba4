#pragma once
// The asynchronous TCP client socket, with the home platform's calls. Every
// event of a socket is handed to its delegate on the socket's delegate queue
// with dispatch_async, one at a time and in the order the socket produced
// them, also when that queue is a concurrent one.
//
// Lifetime: the socket lives while someone holds a GCDAsyncSocketRef. When
// the last one is released, an open or pending connection is closed, events
// not yet handed over are discarded (also one already on its way, whose
// hand-over was left holding the last reference), and the delegate later gets
// one socketDidDisconnect with an empty socket reference and no error. An
// event whose handler had begun before the release still runs: a delegate
// compares the event's socket with the one it holds.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/NSData.h"
#include "platform/foundation/NSError.h"

class GCDAsyncSocket;
using GCDAsyncSocketRef = std::shared_ptr<GCDAsyncSocket>;

class GCDAsyncSocketDelegate {
 public:
  virtual ~GCDAsyncSocketDelegate() = default;
  virtual void socketDidConnectToHost(const GCDAsyncSocketRef& /*sock*/, const std::string& /*host*/,
                                      std::uint16_t /*port*/) {}
  virtual void socketDidReadData(const GCDAsyncSocketRef& /*sock*/, const NSDataRef& /*data*/, long /*tag*/) {}
  virtual void socketDidWriteDataWithTag(const GCDAsyncSocketRef& /*sock*/, long /*tag*/) {}
  // `sock` is empty when the socket was dropped; `error` is nullptr when the
  // connection ended by this side's disconnect() or drop.
  virtual void socketDidDisconnect(const GCDAsyncSocketRef& /*sock*/, const NSError* /*error*/) {}
};

// Codes of GCDAsyncSocketErrorDomain.
enum GCDAsyncSocketError : long {
  GCDAsyncSocketNoError = 0,
  GCDAsyncSocketBadConfigError = 1,
  GCDAsyncSocketBadParamError = 2,
  GCDAsyncSocketConnectTimeoutError = 3,
  GCDAsyncSocketReadTimeoutError = 4,
  GCDAsyncSocketWriteTimeoutError = 5,
  GCDAsyncSocketReadMaxedOutError = 6,
  GCDAsyncSocketClosedError = 7,
  GCDAsyncSocketOtherError = 8,
};

class GCDAsyncSocket {
 public:
  // The delegate is held weakly: events for a delegate that is gone are
  // dropped. Returns what the testing factory makes, if one is set.
  static GCDAsyncSocketRef create(std::weak_ptr<GCDAsyncSocketDelegate> delegate, dispatch_queue_t delegateQueue);

  GCDAsyncSocket() = default;
  GCDAsyncSocket(const GCDAsyncSocket&) = delete;
  GCDAsyncSocket& operator=(const GCDAsyncSocket&) = delete;
  virtual ~GCDAsyncSocket() = default;

  // Return at once. true: the attempt is under way and ends in a connected or
  // a disconnected event. false: it could not start (already connecting or
  // connected, host not a numeric address or "localhost"); `errPtr`, when not
  // null, says why, and no event follows.
  virtual bool connectToHost(const std::string& host, std::uint16_t port, NSError* errPtr) = 0;
  // `timeout` in seconds on the dispatch clock; negative means none.
  virtual bool connectToHost(const std::string& host, std::uint16_t port, double timeout, NSError* errPtr) = 0;

  // Queued until connected; written whole, in the order issued. Empty data
  // writes nothing and no event follows.
  virtual void writeData(NSDataRef data, double timeout, long tag) = 0;
  // Exactly `length` bytes in one read-completed event. Reads are served one
  // at a time in the order issued. A length of 0 does nothing and no event
  // follows, as on the platform. Read and write time-outs are not supported:
  // every value means none (the system never sets one).
  virtual void readDataToLength(std::size_t length, double timeout, long tag) = 0;
  // The same, with the bytes landing in `buffer`, which the read-completed
  // event then hands over (the platform's read with a buffer): a reader
  // receives straight into memory of its own choosing. A null buffer, or one
  // whose length is not `length`, reads into a fresh buffer as above.
  virtual void readDataToLength(std::size_t length, double timeout, std::shared_ptr<NSData> buffer, long tag) = 0;

  // Closes an open or pending connection; the delegate then gets one
  // socketDidDisconnect with this socket and no error. Nothing when idle.
  virtual void disconnect() = 0;
  virtual bool isConnected() const = 0;
  // What "%@" prints, e.g. "<GCDAsyncSocket: 0x5581d2c0>".
  virtual std::string description() const = 0;

  // Test seam: replaces what create() makes (nullptr restores the real one).
  using Factory = std::function<GCDAsyncSocketRef(std::weak_ptr<GCDAsyncSocketDelegate>, dispatch_queue_t)>;
  static void setFactoryForTesting(Factory factory);
};
