#pragma once
// The socket that GCDAsyncSocket::create() makes: the handle the system holds.
// Its destruction is the drop; the connection itself lives in AsioSocketCore.

#include <memory>
#include <optional>

#include "platform/net/GCDAsyncSocket.h"
#include "platform/net/impl/AsioSocketCore.h"

class AsioGCDAsyncSocket final : public GCDAsyncSocket {
 public:
  static GCDAsyncSocketRef make(std::weak_ptr<GCDAsyncSocketDelegate> delegate, dispatch_queue_t delegateQueue);
  ~AsioGCDAsyncSocket() override;

  bool connectToHost(const std::string& host, std::uint16_t port, NSError* errPtr) override;
  bool connectToHost(const std::string& host, std::uint16_t port, double timeout, NSError* errPtr) override;
  void writeData(NSDataRef data, double timeout, long tag) override;
  void readDataToLength(std::size_t length, double timeout, long tag) override;
  void readDataToLength(std::size_t length, double timeout, std::shared_ptr<NSData> buffer, long tag) override;
  void disconnect() override;
  bool isConnected() const override;
  std::string description() const override;

  // Not a platform call: what the loopback peer look-up asks (LoopbackPeer.h).
  std::optional<AsioSocketCore::Ends> connectionEnds() const { return core_->connectionEnds(); }

 private:
  explicit AsioGCDAsyncSocket(std::shared_ptr<AsioSocketCore> core);

  const std::shared_ptr<AsioSocketCore> core_;
};
