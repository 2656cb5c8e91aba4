#pragma once
// Answers camera clients' requests by calling the provider's, devices' and
// streams' sources. Runs only on the provider's client queue; the service
// hands it one request of a client at a time.

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

#include "platform/coremediaio/CMIOExtensionClient.h"
#include "platform/coremediaio/CMIOExtensionProvider.h"
#include "platform/coremediaio/CMIOExtensionStream.h"
#include "platform/coremediaio/SampleSubscriber.h"
#include "platform/coremediaio/wire/CameraServiceProtocol.h"

namespace cmio {

class CameraServiceRequestHandler {
 public:
  // What the framework knows of one connected client; touched only on the
  // client queue.
  struct ClientState {
    std::shared_ptr<CMIOExtensionClient> client;                // made at hello
    bool connected = false;                                     // connect(to:) accepted it
    std::vector<std::shared_ptr<CMIOExtensionStream>> started;  // streams this client started, once each
  };

  // The provider outlives its service, and so this handler.
  explicit CameraServiceRequestHandler(CMIOExtensionProvider& provider) : provider_(provider) {}

  // The reply to one request. `closeAfterReply` is set when the provider
  // refused the client.
  protocol::Message handle(ClientState& state, pid_t peerPid, const std::shared_ptr<SampleSubscriber>& subscriber,
                           const protocol::Message& request, bool* closeAfterReply);
  // The client has gone: it leaves each stream it started, as a stop would,
  // then the provider source is told.
  void clientGone(ClientState& state, const SampleSubscriber* subscriber);

  // A failure reply of the same kind as `reply`, for one that cannot be sent.
  static protocol::Message failureLike(const protocol::Message& reply, std::string error);

 private:
  protocol::Message hello(ClientState& state, pid_t peerPid, const protocol::Hello& request, bool* closeAfterReply);
  protocol::Message listDevices(const protocol::ListDevices& request);
  protocol::Message listStreams(const protocol::ListStreams& request);
  protocol::Message availableProperties(const protocol::ListAvailableProperties& request);
  protocol::Message getProperties(const protocol::GetProperties& request);
  protocol::Message setProperties(const protocol::SetProperties& request);
  protocol::Message startStream(ClientState& state, const std::shared_ptr<SampleSubscriber>& subscriber,
                                const protocol::StartStream& request);
  protocol::Message stopStream(ClientState& state, const SampleSubscriber* subscriber,
                               const protocol::StopStream& request);

  // One client less streams `stream`; the last one's leaving stops the
  // source. False, with `error`, when the source refuses that stop.
  bool leaveStream(const std::shared_ptr<CMIOExtensionStream>& stream, const SampleSubscriber* subscriber,
                   NSError* error);

  std::shared_ptr<CMIOExtensionDevice> findDevice(const protocol::Uuid& id) const;
  std::shared_ptr<CMIOExtensionStream> findStream(const protocol::Uuid& id) const;

  CMIOExtensionProvider& provider_;
  // Client queue. How many clients stream each running stream, as their
  // started lists count them: the source is started for the first and
  // stopped after the last, so that one client's stop never ends another's
  // pictures. A stream is here only while it runs (and so while some
  // client's started list holds it).
  std::map<const CMIOExtensionStream*, std::size_t> streamingClients_;
};

}  // namespace cmio
