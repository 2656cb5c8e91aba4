/*
 * Turns decoded camera requests into calls on the provider, device and stream sources and builds
 * the matching reply message. The handle method picks the worker by the request's type,
 * identifiers from the wire are looked up with findDevice and findStream, and failures travel back
 * as replies with a text. Two records have to stay in step: the started list in the caller's
 * ClientState and the count per stream in streamingClients_, which startStream raises and
 * leaveStream lowers. A hello has to come first, since it makes the client object that startStream
 * and clientGone use.
 */
#include "platform/coremediaio/service/CameraServiceRequestHandler.h"

#include <unistd.h>

#include <algorithm>

#include "platform/coremedia/CMFormatDescription.h"
#include "platform/coremediaio/CameraServiceConversions.h"

namespace cmio {
namespace {

using protocol::Message;

// A source may fail without describing why; the fallback keeps the client's reply from carrying a
// blank reason.
std::string errorText(const NSError& error, const char* fallback) {
  return error.localizedDescription.empty() ? std::string(fallback) : error.localizedDescription;
}

// A direction other than sink goes out as source.
protocol::Direction toWire(CMIOExtensionStreamDirection d) {
  return d == CMIOExtensionStreamDirection::sink ? protocol::Direction::sink : protocol::Direction::source;
}

// Having no default case lets the compiler warn when an enumerator is added. A value that matches
// no case leaves the switch and is sent as custom.
protocol::ClockType toWire(CMIOExtensionStreamClockType c) {
  switch (c) {
    case CMIOExtensionStreamClockType::hostTime:
      return protocol::ClockType::hostTime;
    case CMIOExtensionStreamClockType::linkedCoreAudioDeviceUID:
      return protocol::ClockType::linkedCoreAudioDeviceUID;
    case CMIOExtensionStreamClockType::custom:
      return protocol::ClockType::custom;
  }
  return protocol::ClockType::custom;
}

protocol::Result result(std::uint32_t id, bool ok, std::string error = {}) { return {id, ok, std::move(error)}; }

}  // namespace

// Tries the request types in turn and runs the first that fits. The close flag is cleared before
// the dispatch and handed on to hello alone, so no other request can end the connection this way.
// A stop needs the subscriber just to identify whom to remove, hence the bare pointer; a start
// passes the shared pointer on to the stream.
Message CameraServiceRequestHandler::handle(ClientState& state, pid_t peerPid,
                                            const std::shared_ptr<SampleSubscriber>& subscriber, const Message& request,
                                            bool* closeAfterReply) {
  *closeAfterReply = false;
  if (const auto* m = std::get_if<protocol::Hello>(&request)) return hello(state, peerPid, *m, closeAfterReply);
  if (const auto* m = std::get_if<protocol::ListDevices>(&request)) return listDevices(*m);
  if (const auto* m = std::get_if<protocol::ListStreams>(&request)) return listStreams(*m);
  if (const auto* m = std::get_if<protocol::ListAvailableProperties>(&request)) return availableProperties(*m);
  if (const auto* m = std::get_if<protocol::GetProperties>(&request)) return getProperties(*m);
  if (const auto* m = std::get_if<protocol::SetProperties>(&request)) return setProperties(*m);
  if (const auto* m = std::get_if<protocol::StartStream>(&request)) return startStream(state, subscriber, *m);
  if (const auto* m = std::get_if<protocol::StopStream>(&request)) return stopStream(state, subscriber.get(), *m);
  // The session passes requests only.
  return result(0, false, std::string("not a request: ") + protocol::typeName(protocol::typeOf(request)));
}

// The client object is stored before the source is asked, but connected turns true only after the
// source accepts. That flag decides whether clientGone calls disconnect, so a refused client gets
// no disconnect call.
Message CameraServiceRequestHandler::hello(ClientState& state, pid_t peerPid, const protocol::Hello& request,
                                           bool* closeAfterReply) {
  state.client = std::make_shared<CMIOExtensionClient>(peerPid);
  NSError error;
  if (!provider_.source()->connect(state.client, &error)) {
    *closeAfterReply = true;
    return protocol::HelloReply{request.requestID, false, errorText(error, "The provider refused the connection"),
                                static_cast<std::int32_t>(::getpid())};
  }
  state.connected = true;
  return protocol::HelloReply{request.requestID, true, {}, static_cast<std::int32_t>(::getpid())};
}

// Properties are fetched only when the request names keys. One device that cannot give them fails
// the whole request: with three devices and an error at the second, the client gets a failure with
// an empty list, not the first device alone.
Message CameraServiceRequestHandler::listDevices(const protocol::ListDevices& request) {
  protocol::DeviceList reply{request.requestID, true, {}, {}};
  const auto keys = propertySetFromWire(request.keys);
  for (const auto& device : provider_.devices()) {
    protocol::DeviceInfo info;
    info.deviceID = toWire(device->deviceID());
    info.name = device->localizedName();
    // The wire field is a plain string, so a device without a legacy identifier is sent with an
    // empty one.
    info.legacyDeviceID = device->legacyDeviceID().value_or(std::string());
    if (!keys.empty()) {
      NSError error;
      const auto properties = device->source()->deviceProperties(keys, &error);
      if (!properties) {
        return protocol::DeviceList{request.requestID,
                                    false,
                                    "Device \"" + device->localizedName() +
                                        "\": " + errorText(error, "no device properties"),
                                    {}};
      }
      info.properties = toWire(properties->propertiesDictionary());
    }
    reply.devices.push_back(std::move(info));
  }
  return reply;
}

// Walks one device's streams and their formats. An unknown device is a failure, while a known
// device without streams is a success with an empty list.
Message CameraServiceRequestHandler::listStreams(const protocol::ListStreams& request) {
  const auto device = findDevice(request.deviceID);
  if (!device) return protocol::StreamList{request.requestID, false, "No device " + uuidText(request.deviceID), {}};
  protocol::StreamList reply{request.requestID, true, {}, {}};
  for (const auto& stream : device->streams()) {
    protocol::StreamInfo info;
    info.streamID = toWire(stream->streamID());
    info.name = stream->localizedName();
    info.direction = toWire(stream->direction());
    info.clockType = toWire(stream->clockType());
    for (const auto& format : stream->source()->formats()) {
      // A null entry is left out, so the reply can hold fewer formats than the source listed.
      if (!format) continue;
      protocol::FormatInfo f;
      const CMVideoDimensions dimensions = CMVideoFormatDescriptionGetDimensions(format->formatDescription());
      f.mediaSubtype = CMFormatDescriptionGetMediaSubType(format->formatDescription());
      f.width = dimensions.width;
      f.height = dimensions.height;
      f.minFrameDuration = cmio::toWire(format->minFrameDuration());
      f.maxFrameDuration = cmio::toWire(format->maxFrameDuration());
      // The list of exact durations is optional; without it the client has just the minimum and
      // maximum to go by.
      if (const auto& valid = format->validFrameDurations()) {
        for (const CMTime& t : *valid) f.validFrameDurations.push_back(cmio::toWire(t));
      }
      info.formats.push_back(std::move(f));
    }
    reply.streams.push_back(std::move(info));
  }
  return reply;
}

// The object identifier matters for devices and streams and is ignored for the provider. The reply
// after the switch answers a target value outside the three cases.
Message CameraServiceRequestHandler::availableProperties(const protocol::ListAvailableProperties& request) {
  switch (request.target) {
    case protocol::Target::provider:
      return protocol::AvailableProperties{request.requestID,
                                           true,
                                           {},
                                           toWire(provider_.source()->availableProperties())};
    case protocol::Target::device:
      if (const auto device = findDevice(request.objectID)) {
        return protocol::AvailableProperties{request.requestID,
                                             true,
                                             {},
                                             toWire(device->source()->availableProperties())};
      }
      return protocol::AvailableProperties{request.requestID, false, "No device " + uuidText(request.objectID), {}};
    case protocol::Target::stream:
      if (const auto stream = findStream(request.objectID)) {
        return protocol::AvailableProperties{request.requestID,
                                             true,
                                             {},
                                             toWire(stream->source()->availableProperties())};
      }
      return protocol::AvailableProperties{request.requestID, false, "No stream " + uuidText(request.objectID), {}};
  }
  return protocol::AvailableProperties{request.requestID, false, "Unknown target", {}};
}

Message CameraServiceRequestHandler::getProperties(const protocol::GetProperties& request) {
  const auto keys = propertySetFromWire(request.keys);
  NSError error;
  // Reads error by reference. The source call is an argument of answer, so it has finished and
  // filled error before this body builds the failure text. The parameter is generic so that one
  // lambda serves the results of all three calls below.
  auto answer = [&](const auto& properties, const char* fallback) -> Message {
    if (!properties) return protocol::Properties{request.requestID, false, errorText(error, fallback), {}};
    return protocol::Properties{request.requestID, true, {}, toWire(properties->propertiesDictionary())};
  };
  switch (request.target) {
    case protocol::Target::provider:
      return answer(provider_.source()->providerProperties(keys, &error), "No provider properties");
    case protocol::Target::device:
      if (const auto device = findDevice(request.objectID)) {
        return answer(device->source()->deviceProperties(keys, &error), "No device properties");
      }
      return protocol::Properties{request.requestID, false, "No device " + uuidText(request.objectID), {}};
    case protocol::Target::stream:
      if (const auto stream = findStream(request.objectID)) {
        return answer(stream->source()->streamProperties(keys, &error), "No stream properties");
      }
      return protocol::Properties{request.requestID, false, "No stream " + uuidText(request.objectID), {}};
  }
  return protocol::Properties{request.requestID, false, "Unknown target", {}};
}

// The states are converted once, before the target is looked at, and moved into the one property
// object that the chosen branch builds. If the device or stream is not found they are discarded
// and no source is called.
Message CameraServiceRequestHandler::setProperties(const protocol::SetProperties& request) {
  auto states = statesFromWire(request.properties);
  NSError error;
  auto answer = [&](bool ok, const char* fallback) -> Message {
    return ok ? result(request.requestID, true) : result(request.requestID, false, errorText(error, fallback));
  };
  switch (request.target) {
    case protocol::Target::provider:
      return answer(provider_.source()->setProviderProperties(CMIOExtensionProviderProperties(std::move(states)),
                                                              &error),
                    "The provider refused the properties");
    case protocol::Target::device:
      if (const auto device = findDevice(request.objectID)) {
        return answer(device->source()->setDeviceProperties(CMIOExtensionDeviceProperties(std::move(states)), &error),
                      "The device refused the properties");
      }
      return result(request.requestID, false, "No device " + uuidText(request.objectID));
    case protocol::Target::stream:
      if (const auto stream = findStream(request.objectID)) {
        return answer(stream->source()->setStreamProperties(CMIOExtensionStreamProperties(std::move(states)), &error),
                      "The stream refused the properties");
      }
      return result(request.requestID, false, "No stream " + uuidText(request.objectID));
  }
  return result(request.requestID, false, "Unknown target");
}

// Nothing is recorded until the stream is found, the client is authorized and the source runs. If
// clients A and B start the same stream, A finds the count at 0, starts the source and leaves 1; B
// finds 1, skips the source start and leaves 2. Authorization is asked before the count is read,
// so B needs it too even though the stream already runs.
Message CameraServiceRequestHandler::startStream(ClientState& state,
                                                 const std::shared_ptr<SampleSubscriber>& subscriber,
                                                 const protocol::StartStream& request) {
  const auto stream = findStream(request.streamID);
  if (!stream) return result(request.requestID, false, "No stream " + uuidText(request.streamID));
  // One start per client: a repeated start changes nothing.
  if (std::find(state.started.begin(), state.started.end(), stream) != state.started.end()) {
    return result(request.requestID, true);
  }
  if (!stream->source()->authorizedToStartStream(state.client)) {
    return result(request.requestID, false, "The client is not authorized to start the stream");
  }
  // Only the first client starts the source; later ones join its stream.
  std::size_t& clients = streamingClients_[stream.get()];
  if (clients == 0) {
    NSError error;
    if (!stream->source()->startStream(&error)) {
      // The lookup above inserted a count of zero. It has to go again on failure, or the map would
      // list a stream that is not running.
      streamingClients_.erase(stream.get());
      return result(request.requestID, false, errorText(error, "The stream did not start"));
    }
  }
  // Here clients refers to the entry inside the map, so this raises the stored count. It has to
  // change together with the started list: clientGone lowers the count once per list entry, and a
  // mismatch would stop the source too early or leave it running.
  ++clients;
  state.started.push_back(stream);
  // Subscribing comes after the source has accepted the start, so a failed start leaves no
  // subscriber behind.
  stream->addSubscriber(subscriber);
  return result(request.requestID, true);
}

// An unknown identifier and a stream that this client did not start get the same reply. The check
// protects the shared count: a second stop from one client would otherwise take away another
// client's share.
Message CameraServiceRequestHandler::stopStream(ClientState& state, const SampleSubscriber* subscriber,
                                                const protocol::StopStream& request) {
  const auto stream = findStream(request.streamID);
  const auto at = std::find(state.started.begin(), state.started.end(), stream);
  if (!stream || at == state.started.end()) {
    return result(request.requestID, false, "The client has not started stream " + uuidText(request.streamID));
  }
  // The entry goes before the source is asked. If the source then refuses to stop, the client
  // still counts as having left, and repeating the stop gets the failure above.
  state.started.erase(at);
  NSError error;
  if (!leaveStream(stream, subscriber, &error)) {
    return result(request.requestID, false, errorText(error, "The stream did not stop"));
  }
  return result(request.requestID, true);
}

// Errors from the sources are dropped because no client is left to receive them, and one stream's
// failure does not keep the next from being left. The streams are left before disconnect, so the
// source gets its stop calls while the client still counts as connected. Clearing the list and the
// flag makes a second call do nothing.
void CameraServiceRequestHandler::clientGone(ClientState& state, const SampleSubscriber* subscriber) {
  for (const auto& stream : state.started) {
    NSError error;
    leaveStream(stream, subscriber, &error);
  }
  state.started.clear();
  if (state.connected) provider_.source()->disconnect(state.client);
  state.connected = false;
}

// Undoes one startStream. With two clients, the first to leave takes the count from 2 to 1 and
// returns true without a call to the source; the second takes it from 1 to 0, removes the entry
// and returns the source's own answer. So error can be filled only on that last path.
bool CameraServiceRequestHandler::leaveStream(const std::shared_ptr<CMIOExtensionStream>& stream,
                                              const SampleSubscriber* subscriber, NSError* error) {
  // No more samples for this client once it leaves.
  stream->removeSubscriber(subscriber);
  const auto counted = streamingClients_.find(stream.get());
  // The decrement happens inside the test. A stream without an entry skips both lines and goes on
  // to the source's stop call.
  if (counted != streamingClients_.end() && --counted->second > 0) return true;
  if (counted != streamingClients_.end()) streamingClients_.erase(counted);
  // The last client: the stream counts as stopped even when the source
  // refuses, so that the next client's start reaches it again.
  return stream->source()->stopStream(error);
}

// Visits the reply to learn its type and copies the request identifier, so that the client can
// match the failure to what it asked. Lists and properties are left empty.
Message CameraServiceRequestHandler::failureLike(const Message& reply, std::string error) {
  return std::visit(
      [&](const auto& m) -> Message {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, protocol::HelloReply>) {
          // The process id is kept, as it holds whether or not the hello succeeded.
          return protocol::HelloReply{m.requestID, false, std::move(error), m.servicePid};
        } else if constexpr (std::is_same_v<T, protocol::DeviceList>) {
          return protocol::DeviceList{m.requestID, false, std::move(error), {}};
        } else if constexpr (std::is_same_v<T, protocol::StreamList>) {
          return protocol::StreamList{m.requestID, false, std::move(error), {}};
        } else if constexpr (std::is_same_v<T, protocol::AvailableProperties>) {
          return protocol::AvailableProperties{m.requestID, false, std::move(error), {}};
        } else if constexpr (std::is_same_v<T, protocol::Properties>) {
          return protocol::Properties{m.requestID, false, std::move(error), {}};
        } else if constexpr (std::is_same_v<T, protocol::Result>) {
          return protocol::Result{m.requestID, false, std::move(error)};
        } else {
          // A message that is none of the reply types gives no identifier to copy, so the failure
          // goes out with 0.
          return protocol::Result{0, false, std::move(error)};
        }
      },
      reply);
}

// Converts each device's identifier to wire form and returns the first match. The search walks the
// list that devices() gives at that moment, so an identifier from an earlier listing may yield
// null; callers have to check.
std::shared_ptr<CMIOExtensionDevice> CameraServiceRequestHandler::findDevice(const protocol::Uuid& id) const {
  for (const auto& device : provider_.devices()) {
    if (toWire(device->deviceID()) == id) return device;
  }
  return nullptr;
}

// Stream requests carry no device identifier, so the streams of all devices are searched and the
// first match wins.
std::shared_ptr<CMIOExtensionStream> CameraServiceRequestHandler::findStream(const protocol::Uuid& id) const {
  for (const auto& device : provider_.devices()) {
    for (const auto& stream : device->streams()) {
      if (toWire(stream->streamID()) == id) return stream;
    }
  }
  return nullptr;
}

}  // namespace cmio
