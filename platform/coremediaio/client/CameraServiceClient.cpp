/*
 * Talks to a camera service over a Unix packet socket: requests go out one at a time, and the
 * socket is read only while a call waits for something. receiveOne is the single reader. It sorts
 * each packet into the pending reply, the queue of samples or the list of told surfaces, so
 * pictures that arrive while a request waits are kept for nextSample. Errors that leave the
 * exchange in doubt close the connection, while timeouts and refusals generally leave it open.
 * Pixel buffers handed out share ownership of their mapping and of the release channel, so they
 * can outlive the client.
 */
#include "platform/coremediaio/client/CameraServiceClient.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/coremediaio/CameraServiceConversions.h"
#include "platform/coremediaio/wire/CameraServicePath.h"
#include "platform/coremediaio/wire/PacketSocket.h"
#include "platform/corevideo/CVPixelBufferSurface.h"
#include "platform/mach/mach_time.h"

namespace proto = cmio::protocol;

namespace {

// Returns false so that a caller can report and fail in one statement. A null `error` means the
// caller does not want the reason.
bool setError(NSError* error, const char* domain, long code, std::string text) {
  if (error) *error = NSError{domain, code, std::move(text)};
  return false;
}

// Milliseconds left until `deadline` for poll, at least 0, rounded up: a
// remainder below a millisecond would otherwise poll without waiting, again
// and again, until the deadline.
int pollTimeout(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  // The cap keeps a distant deadline within poll's int. Callers loop and ask again, so 150 seconds
  // are waited as 60, 60 and 30.
  return left.count() > 60000 ? 60000 : static_cast<int>(left.count());
}

CMIOExtensionStreamDirection fromWire(proto::Direction d) {
  return d == proto::Direction::sink ? CMIOExtensionStreamDirection::sink : CMIOExtensionStreamDirection::source;
}

CMIOExtensionStreamClockType fromWire(proto::ClockType c) {
  switch (c) {
    case proto::ClockType::hostTime:
      return CMIOExtensionStreamClockType::hostTime;
    case proto::ClockType::linkedCoreAudioDeviceUID:
      return CMIOExtensionStreamClockType::linkedCoreAudioDeviceUID;
    case proto::ClockType::custom:
      return CMIOExtensionStreamClockType::custom;
  }
  // Reached only by a value outside the named ones, which is treated as a custom clock.
  return CMIOExtensionStreamClockType::custom;
}

// The ok and error fields every reply has.
template <class Reply>
bool succeeded(const Reply& reply, NSError* error) {
  // A refusal is an ordinary answer: it fills in the error with the service's own text but does
  // not close the connection.
  if (reply.ok) return true;
  return setError(error, CameraServiceErrorDomain, CameraServiceErrorRefused, reply.error);
}

}  // namespace

std::unique_ptr<CameraServiceClient> CameraServiceClient::connect(std::string_view bundleIdentifier, NSError* error) {
  std::string path;
  std::string why;
  if (!cmio::cameraServiceSocketPath(bundleIdentifier, &path, &why)) {
    setError(error, CameraServiceErrorDomain, CameraServiceErrorNoService, why);
    return nullptr;
  }
  // The service checks its folder when it makes the socket; a socket in a
  // folder another user could have made or could enter may be theirs. A
  // socket the caller names itself (connectToSocket) is the caller's choice.
  if (!cmio::checkRuntimeDirectory(cmio::runtimeDirectoryPath(), &why)) {
    setError(error, CameraServiceErrorDomain, CameraServiceErrorNoService, "no camera service at " + path + ": " + why);
    return nullptr;
  }
  return connectToSocket(path, error);
}

std::unique_ptr<CameraServiceClient> CameraServiceClient::connectToSocket(const std::string& path, NSError* error) {
  auto noService = [&](const std::string& reason) {
    setError(error, CameraServiceErrorDomain, CameraServiceErrorNoService,
             "no camera service at " + path + ": " + reason);
    return nullptr;
  };
  sockaddr_un address{};
  // The size must be strictly smaller, because the terminating null is copied as well: with the
  // 108 bytes Linux gives sun_path, the longest path is 107 characters.
  if (path.size() >= sizeof address.sun_path) return noService("the path is too long for a Unix socket");
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // A SOCK_SEQPACKET socket keeps message boundaries, so one receive yields one whole message and
  // no length prefix or reassembly is needed.
  cmio::UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!socket) return noService(std::strerror(errno));
  // A blocking connect to a local socket returns at once.
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return noService(std::strerror(errno));
  }
  std::unique_ptr<CameraServiceClient> client(new CameraServiceClient(path, std::move(socket)));
  // When the greeting fails, the client is destroyed on return, and whatever is still open is
  // closed with it. A caller therefore never gets a client that has not been accepted.
  if (!client->hello(error)) return nullptr;
  return client;
}

// The release channel is built from socket_, not from the moved-from parameter, so socket_ has to
// be declared before releases_ in the class: members are initialised in declaration order.
CameraServiceClient::CameraServiceClient(std::string path, cmio::UniqueFd socket)
    : path_(std::move(path)),
      socket_(std::move(socket)),
      releases_(std::make_shared<cmio::SampleReleaseChannel>(socket_.get())) {}

// The channel holds the bare descriptor number and is shared with pictures still in use, so it is
// invalidated before the socket closes; otherwise a late release could go to an unrelated file
// that got the same number. Samples already queued are left alone and can still be taken with
// nextSample.
void CameraServiceClient::closeSocket() {
  releases_->invalidate();
  socket_.reset();
  kept_.clear();
}

CameraServiceClient::~CameraServiceClient() { close(); }

// Does nothing on a second call, since closeSocket empties socket_. The farewell is tried once and
// its result ignored: a service that is gone or busy must not hold up closing.
void CameraServiceClient::close() {
  if (!socket_) return;
  const auto bye = proto::encode(proto::Bye{});
  int ignored = 0;
  cmio::sendPacket(socket_.get(), *bye, -1, &ignored);
  closeSocket();
}

// `closeConnection` is true where the two sides may no longer agree on what comes next. After
// that, request and receiveOne report a closed connection instead of touching the socket.
bool CameraServiceClient::fail(NSError* error, long code, std::string text, bool closeConnection) {
  if (closeConnection) closeSocket();
  return setError(error, CameraServiceErrorDomain, code, std::move(text));
}

bool CameraServiceClient::hello(NSError* error) {
  proto::Hello hello;
  hello.pid = static_cast<std::int32_t>(::getpid());
  hello.clientName = program_invocation_short_name;
  const auto reply = request(hello, error);
  if (!reply) return false;
  // std::get cannot throw here or in the other calls: request() has already checked that the reply
  // is of the kind that belongs to the request.
  const auto& answer = std::get<proto::HelloReply>(*reply);
  // Stored before the answer is judged, so the process is known even when it refuses the client.
  servicePid_ = answer.servicePid;
  if (!succeeded(answer, error)) {
    closeSocket();
    return false;
  }
  // Each surface once, kept here: no descriptor to receive and close per sample.
  return sendMessage(proto::KeepSurfaces{}, Clock::now() + replyTimeout_, error);
}

// Sends first and polls only when the socket is full, so the usual case costs one system call.
// Success means only that the packet was handed over, not that the service acted on it. A timeout
// leaves the connection open because the packet was not sent at all.
bool CameraServiceClient::sendMessage(const proto::Message& message, Clock::time_point deadline, NSError* error) {
  const auto bytes = proto::encode(message);
  if (!bytes) return fail(error, CameraServiceErrorProtocol, "the request exceeds the message size limit", false);
  for (;;) {
    int err = 0;
    switch (cmio::sendPacket(socket_.get(), *bytes, -1, &err)) {
      case cmio::PacketStatus::done:
        return true;
      case cmio::PacketStatus::closed:
        return fail(error, CameraServiceErrorClosed, "the camera service closed the connection", true);
      case cmio::PacketStatus::failed:
        return fail(error, CameraServiceErrorClosed, std::string("sending failed: ") + std::strerror(err), true);
      case cmio::PacketStatus::wouldBlock:
        break;
    }
    pollfd p{socket_.get(), POLLOUT, 0};
    const int ready = ::poll(&p, 1, pollTimeout(deadline));
    // An interrupted poll, or one that ended at the one-minute cap, goes round again and retries
    // the send.
    if (ready == 0 && Clock::now() >= deadline) {
      return fail(error, CameraServiceErrorTimedOut, "the camera service does not take requests", false);
    }
  }
}

// Sends one request and waits for its answer, both within one deadline. A request that times out
// is not withdrawn: if request 5 times out and its reply arrives while request 6 waits, the ids
// differ and the connection is closed as a protocol error.
std::optional<proto::Message> CameraServiceClient::request(proto::Message message, NSError* error) {
  if (!socket_) {
    fail(error, CameraServiceErrorClosed, "not connected to a camera service", false);
    return std::nullopt;
  }
  const std::uint32_t id = ++nextRequestID_;
  // Callers leave the id as 0 and it is filled in here. Message types without the field compile to
  // nothing in this visit.
  std::visit(
      [&](auto& m) {
        if constexpr (requires { m.requestID; }) m.requestID = id;
      },
      message);
  const auto deadline = Clock::now() + replyTimeout_;
  // The service hears of released pictures before the request, as if they had gone at once.
  releases_->beforeRequest();
  if (!sendMessage(message, deadline, error)) return std::nullopt;
  reply_.reset();
  // One packet is not always the reply: samples and told surfaces that come first are stored by
  // receiveOne, and the wait goes on with the same deadline.
  while (!reply_) {
    if (!receiveOne(deadline, error)) return std::nullopt;
  }
  // Each request has exactly one kind of reply, with its id.
  static constexpr auto expected = [](proto::MessageType t) {
    switch (t) {
      case proto::MessageType::hello:
        return proto::MessageType::helloReply;
      case proto::MessageType::listDevices:
        return proto::MessageType::deviceList;
      case proto::MessageType::listStreams:
        return proto::MessageType::streamList;
      case proto::MessageType::listAvailableProperties:
        return proto::MessageType::availableProperties;
      case proto::MessageType::getProperties:
        return proto::MessageType::properties;
      default:
        return proto::MessageType::result;
    }
  };
  std::uint32_t replyID = 0;
  std::visit(
      [&](const auto& m) {
        if constexpr (requires { m.requestID; }) replyID = m.requestID;
      },
      *reply_);
  if (proto::typeOf(*reply_) != expected(proto::typeOf(message)) || replyID != id) {
    fail(error, CameraServiceErrorProtocol,
         std::string("the camera service answered a ") + proto::typeName(proto::typeOf(message)) + " request with a " +
             proto::typeName(proto::typeOf(*reply_)) + " message",
         true);
    return std::nullopt;
  }
  auto answer = std::move(reply_);
  // Moving from an optional leaves it engaged, so it must be reset. Otherwise the next reply would
  // be rejected as a second answer.
  reply_.reset();
  return answer;
}

cmio::PacketStatus CameraServiceClient::receiveInto(std::size_t* size, bool* truncated, int* error, bool wait) {
  // Allocated at the first receive, without zeroing, and reused for every packet. Its contents
  // last only until the next receive, so a message has to be decoded before then.
  if (!receiveBuffer_) receiveBuffer_.reset(new std::uint8_t[proto::kMaxMessageSize]);
  cmio::PacketFacts facts;
  const auto status = cmio::receivePacketInto(socket_.get(), {receiveBuffer_.get(), proto::kMaxMessageSize},
                                              &receivedFds_, &facts, error, wait);
  *size = facts.size;
  *truncated = facts.truncated;
  return status;
}

// Takes in exactly one packet and returns true once it has been dealt with, even if a sample was
// skipped. Callers loop until what they want has turned up. False means a timeout, with the
// connection intact, or an error that closed it.
bool CameraServiceClient::receiveOne(Clock::time_point deadline, NSError* error) {
  if (!socket_) return fail(error, CameraServiceErrorClosed, "not connected to a camera service", false);
  std::size_t size = 0;
  bool truncated = false;
  releases_->beforeWait();
  for (;;) {
    // The receive itself waits, bounded by the socket's timeout: one system
    // call per packet.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // Checked before reading, so a timeout of 0 reads nothing from the socket: nextSample then
    // returns only a sample that is already queued.
    if (left.count() <= 0) {
      return fail(error, CameraServiceErrorTimedOut, "the camera service did not answer in time", false);
    }
    const bool timed = setReceiveTimeout(std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(60000)));
    if (!timed) {
      // Without a timeout on the socket, a poll bounds the wait.
      pollfd p{socket_.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, pollTimeout(deadline));
      if (ready < 0 && errno != EINTR) {
        return fail(error, CameraServiceErrorClosed, std::string("waiting failed: ") + std::strerror(errno), true);
      }
      if (ready <= 0) continue;
    }
    int err = 0;
    const auto status = receiveInto(&size, &truncated, &err, timed);
    if (status == cmio::PacketStatus::done) break;
    if (status == cmio::PacketStatus::closed) {
      return fail(error, CameraServiceErrorClosed, "the camera service closed the connection", true);
    }
    if (status == cmio::PacketStatus::failed) {
      return fail(error, CameraServiceErrorClosed, std::string("receiving failed: ") + std::strerror(err), true);
    }
    // wouldBlock: the timeout passed or a signal came; the deadline decides.
  }
  // Taken before decoding and mapping, so that the received time of a sample does not include this
  // client's own work on it.
  const std::uint64_t receivedAt = mach_absolute_time();
  if (truncated) {
    return fail(error, CameraServiceErrorProtocol,
                "the camera service sent a message of " + std::to_string(size) + " bytes", true);
  }
  auto decoded = proto::decode({receiveBuffer_.get(), size});
  if (!decoded.message) {
    return fail(error, CameraServiceErrorProtocol, "the camera service sent a bad message: " + decoded.error, true);
  }
  if (auto* sample = std::get_if<proto::SlotSample>(&*decoded.message)) {
    releases_->sampleRead();
    return takeSlotSample(std::move(*sample), receivedFds_, receivedAt, error);
  }
  if (auto* sample = std::get_if<proto::Sample>(&*decoded.message)) {
    releases_->sampleRead();
    takeSample(std::move(*sample), receivedFds_, receivedAt);
    return true;
  }
  if (auto* told = std::get_if<proto::StreamSurfaces>(&*decoded.message)) {
    // Each surface told must come with its descriptor. A mismatch would pair the wrong memory with
    // the stream, so nothing is stored.
    if (receivedFds_.size() != told->surfaceCount) {
      return fail(error, CameraServiceErrorProtocol,
                  "the camera service told " + std::to_string(told->surfaceCount) + " surfaces with " +
                      std::to_string(receivedFds_.size()) + " descriptors",
                  true);
    }
    if (!keepSurfaces_) {
      return fail(error, CameraServiceErrorProtocol, "the camera service told surfaces nobody asked for", true);
    }
    // A newer telling replaces the older one for the same stream. If the list is still full, the
    // oldest entry goes and its descriptors are closed, which bounds how many stay open when
    // nobody collects them.
    std::erase_if(toldSurfaces_, [&](const auto& entry) { return entry.first == told->streamID; });
    if (toldSurfaces_.size() >= kMaxToldStreams) toldSurfaces_.pop_front();
    StreamSurfaces surfaces;
    surfaces.surfaceSize = static_cast<std::size_t>(told->surfaceSize);
    surfaces.surfaces = std::move(receivedFds_);
    receivedFds_.clear();
    toldSurfaces_.emplace_back(told->streamID, std::move(surfaces));
    return true;
  }
  // Samples and told surfaces have returned by now, and no other message may carry descriptors.
  if (!receivedFds_.empty()) {
    return fail(error, CameraServiceErrorProtocol, "the camera service sent descriptors with a reply", true);
  }
  switch (proto::typeOf(*decoded.message)) {
    case proto::MessageType::helloReply:
    case proto::MessageType::deviceList:
    case proto::MessageType::streamList:
    case proto::MessageType::availableProperties:
    case proto::MessageType::properties:
    case proto::MessageType::result:
      if (reply_) return fail(error, CameraServiceErrorProtocol, "the camera service answered twice", true);
      reply_ = std::move(*decoded.message);
      return true;
    default:
      return fail(error, CameraServiceErrorProtocol,
                  std::string("the camera service sent a ") + proto::typeName(proto::typeOf(*decoded.message)) +
                      " message",
                  true);
  }
}

namespace {

// Copies the description only. The surface, its identity and the pixel buffer are filled in by the
// callers, which get the memory in different ways.
CameraServiceSample describe(const proto::Sample& s, std::uint64_t receivedAt) {
  CameraServiceSample sample;
  sample.streamID = s.streamID;
  sample.sequenceNumber = s.sequenceNumber;
  sample.mediaSubtype = s.mediaSubtype;
  sample.width = s.width;
  sample.height = s.height;
  sample.bytesPerRow = static_cast<std::size_t>(s.bytesPerRow);
  sample.dataSize = static_cast<std::size_t>(s.dataSize);
  sample.presentationTimeStamp = cmio::fromWire(s.presentationTimeStamp);
  sample.duration = cmio::fromWire(s.duration);
  sample.hostTimeInNanoseconds = s.hostTimeInNanoseconds;
  sample.discontinuityFlags = s.discontinuityFlags;
  sample.droppedByService = s.droppedSamples;
  sample.receivedHostTime = receivedAt;
  return sample;
}

// The bytes the picture described spans, or 0 for a geometry no picture has.
std::size_t pictureBytes(const proto::Sample& s) {
  if (s.width <= 0 || s.height <= 0) return 0;
  const auto rows = static_cast<std::size_t>(s.height);
  // Dividing first avoids a product that wraps round to a small number and would let too short a
  // mapping pass. For 1080 rows of 7680 bytes the result is 8294400.
  if (s.bytesPerRow == 0 || s.bytesPerRow > SIZE_MAX / rows) return 0;
  return static_cast<std::size_t>(s.bytesPerRow) * rows;
}

}  // namespace

void CameraServiceClient::takeSample(proto::Sample s, std::vector<cmio::UniqueFd>& fds, std::uint64_t receivedAt) {
  // Exactly one descriptor, mapping to exactly the picture described; a
  // sample without usable shared memory is skipped.
  const std::size_t bytes = pictureBytes(s);
  // Unlike a bad slot sample, an unusable one here is dropped without an error, because no later
  // message depends on it.
  if (fds.size() != 1 || bytes == 0) return;
  CameraServiceSample sample = describe(s, receivedAt);
  sample.surface = std::move(fds.front());
  // Pictures lie in the service's surfaces, mapped once each and kept.
  auto mapping = mappings_.map(sample.surface.get(), bytes);
  if (!mapping) return;
  sample.surfaceIdentity = cmio::SurfaceIdentity{mapping->device, mapping->inode};
  queueSample(std::move(sample), std::move(mapping));
}

// A slot sample names a surface by number. Its descriptor comes along when the slot is to be
// filled, and later samples in that slot carry none and use the one kept.
bool CameraServiceClient::takeSlotSample(proto::SlotSample s, std::vector<cmio::UniqueFd>& fds,
                                         std::uint64_t receivedAt, NSError* error) {
  if (fds.size() > 1) {
    return fail(error, CameraServiceErrorProtocol,
                "the camera service sent a sample with " + std::to_string(fds.size()) + " descriptors", true);
  }
  std::string why;
  if (fds.size() == 1) {
    // Done before the geometry is looked at: later samples may name this slot without a
    // descriptor, even if this picture is skipped.
    if (!kept_.keep(s.slot, std::move(fds.front()), &why)) {
      return fail(error, CameraServiceErrorProtocol, "the camera service sent " + why, true);
    }
  }
  // A picture of no geometry carries nothing to show: skipped, as ever.
  const std::size_t bytes = pictureBytes(s.sample);
  if (bytes == 0) return true;
  const cmio::KeptSurfaces::Kept* kept = kept_.mapped(s.slot, bytes, &why);
  if (!kept) return fail(error, CameraServiceErrorProtocol, "the camera service sent " + why, true);
  CameraServiceSample sample = describe(s.sample, receivedAt);
  sample.surfaceIdentity = kept->identity;
  // The kept descriptor stays with its slot, so a caller who wants one per sample gets a duplicate
  // to own and close.
  if (descriptorsPerSample_) sample.surface = cmio::UniqueFd::duplicate(kept->fd.get());
  queueSample(std::move(sample), kept->mapping);
  return true;
}

void CameraServiceClient::queueSample(CameraServiceSample sample,
                                      std::shared_ptr<const cmio::SurfaceMappingCache::Mapping> mapping) {
  // When the picture goes the service hears of it and may reuse its memory.
  struct Release {
    std::shared_ptr<cmio::SampleReleaseChannel> channel;
    proto::Uuid streamID;
    std::uint64_t sequenceNumber;
    std::shared_ptr<const cmio::SurfaceMappingCache::Mapping> mapping;
  };
  // The record shares ownership of the mapping, so the pixels stay readable for as long as the
  // buffer lives, even after the slot is refilled or the client is gone.
  auto release = std::make_unique<Release>(Release{releases_, sample.streamID, sample.sequenceNumber, mapping});
  auto gone = [](void* refCon, const void*) {
    std::unique_ptr<Release> r(static_cast<Release*>(refCon));
    r->channel->release(r->streamID, r->sequenceNumber);
  };
  CVPixelBufferRef mapped = nullptr;
  // Until this succeeds the unique_ptr still owns the record, so a failed creation frees it on
  // return and the sample is not queued.
  if (CVPixelBufferCreateWithReadOnlyBytes(static_cast<std::size_t>(sample.width),
                                           static_cast<std::size_t>(sample.height), sample.mediaSubtype, mapping->data,
                                           sample.bytesPerRow, gone, release.get(), &mapped) != kCVReturnSuccess ||
      mapped == nullptr) {
    return;
  }
  release.release();  // the buffer's now: its callback frees it
  sample.pixelBuffer = cf::adopt(mapped);
  // A reader that falls behind loses the oldest picture, not the newest. Dropping the queue's last
  // reference to it runs the release callback, so the service can have that memory back.
  if (samples_.size() >= kMaxQueuedSamples) {
    samples_.pop_front();
    ++droppedHere_;
  }
  samples_.push_back(std::move(sample));
}

bool CameraServiceClient::setReceiveTimeout(std::chrono::milliseconds timeout) {
  if (timeout.count() < 1) timeout = std::chrono::milliseconds(1);  // 0 would wait for ever
  // The value set last is remembered, which saves a system call when the wait is unchanged.
  if (timeout == receiveTimeout_) return true;
  timeval tv{};
  // The timeout is split into seconds and microseconds: 1500 ms becomes 1 and 500000.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    // Requested timeouts are at least 1 ms, so 0 matches none of them and the next call tries the
    // option again.
    receiveTimeout_ = std::chrono::milliseconds(0);
    return false;
  }
  receiveTimeout_ = timeout;
  return true;
}

bool CameraServiceClient::wantStreamSurfaces(NSError* error, std::uint32_t surfaceCount) {
  // Refused before anything is sent, so the connection stays as it was.
  if (surfaceCount > proto::kMaxStreamSurfaces) {
    return setError(error, CameraServiceErrorDomain, CameraServiceErrorInvalidArgument,
                    std::to_string(surfaceCount) + " stream surfaces asked for, at most " +
                        std::to_string(proto::kMaxStreamSurfaces) + " can be told");
  }
  if (!sendMessage(proto::WantStreamSurfaces{surfaceCount}, Clock::now() + replyTimeout_, error)) return false;
  // Set only once the request has gone out. From then on receiveOne accepts told surfaces, which
  // it otherwise treats as a protocol error. No reply is awaited.
  keepSurfaces_ = true;
  return true;
}

std::optional<CameraServiceClient::StreamSurfaces> CameraServiceClient::streamSurfaces(
    const Uuid& streamID, std::chrono::milliseconds timeout, NSError* error) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto told = std::find_if(toldSurfaces_.begin(), toldSurfaces_.end(),
                                   [&](const auto& entry) { return entry.first == streamID; });
    if (told != toldSurfaces_.end()) {
      // The descriptors pass to the caller and the entry is removed, so a second call for the same
      // stream waits for a new telling. Samples that arrive during the wait are queued for
      // nextSample.
      StreamSurfaces surfaces = std::move(told->second);
      toldSurfaces_.erase(told);
      return surfaces;
    }
    if (!receiveOne(deadline, error)) return std::nullopt;
    if (reply_) {
      fail(error, CameraServiceErrorProtocol, "the camera service sent a reply nobody asked for", true);
      return std::nullopt;
    }
  }
}

std::optional<CameraServiceSample> CameraServiceClient::nextSample(std::chrono::milliseconds timeout, NSError* error) {
  const auto deadline = Clock::now() + timeout;
  // Queued samples are handed out first, oldest first, without touching the socket, so they can be
  // had even after the connection has closed.
  while (samples_.empty()) {
    if (!receiveOne(deadline, error)) return std::nullopt;
    if (reply_) {
      // Replies come only to requests, and request() reads them itself.
      fail(error, CameraServiceErrorProtocol, "the camera service sent a reply nobody asked for", true);
      return std::nullopt;
    }
  }
  CameraServiceSample sample = std::move(samples_.front());
  samples_.pop_front();
  return sample;
}

std::optional<std::vector<CameraServiceClient::Device>> CameraServiceClient::devices(
    const CMIOExtensionPropertySet& properties, NSError* error) {
  const auto reply = request(proto::ListDevices{0, cmio::toWire(properties)}, error);
  if (!reply) return std::nullopt;
  const auto& list = std::get<proto::DeviceList>(*reply);
  if (!succeeded(list, error)) return std::nullopt;
  std::vector<Device> devices;
  for (const auto& d : list.devices) {
    std::optional<std::string> legacy;
    // The wire has no separate mark for a missing legacy id: an empty string stands for none.
    if (!d.legacyDeviceID.empty()) legacy.emplace(d.legacyDeviceID);
    devices.push_back(Device{d.deviceID, d.name, std::move(legacy), cmio::statesFromWire(d.properties)});
  }
  return devices;
}

std::optional<std::vector<CameraServiceClient::Stream>> CameraServiceClient::streams(const Uuid& deviceID,
                                                                                     NSError* error) {
  const auto reply = request(proto::ListStreams{0, deviceID}, error);
  if (!reply) return std::nullopt;
  const auto& list = std::get<proto::StreamList>(*reply);
  if (!succeeded(list, error)) return std::nullopt;
  std::vector<Stream> streams;
  for (const auto& s : list.streams) {
    Stream stream;
    stream.streamID = s.streamID;
    stream.name = s.name;
    stream.direction = fromWire(s.direction);
    stream.clockType = fromWire(s.clockType);
    for (const auto& f : s.formats) {
      Format format;
      format.mediaSubtype = f.mediaSubtype;
      format.width = f.width;
      format.height = f.height;
      format.minFrameDuration = cmio::fromWire(f.minFrameDuration);
      format.maxFrameDuration = cmio::fromWire(f.maxFrameDuration);
      for (const auto& t : f.validFrameDurations) format.validFrameDurations.push_back(cmio::fromWire(t));
      stream.formats.push_back(std::move(format));
    }
    streams.push_back(std::move(stream));
  }
  return streams;
}

std::optional<CMIOExtensionPropertySet> CameraServiceClient::availableProperties(Target target, const Uuid& objectID,
                                                                                 NSError* error) {
  const auto reply = request(proto::ListAvailableProperties{0, target, objectID}, error);
  if (!reply) return std::nullopt;
  const auto& answer = std::get<proto::AvailableProperties>(*reply);
  if (!succeeded(answer, error)) return std::nullopt;
  return cmio::propertySetFromWire(answer.keys);
}

std::optional<CMIOExtensionPropertyStateDictionary> CameraServiceClient::properties(
    Target target, const Uuid& objectID, const CMIOExtensionPropertySet& properties, NSError* error) {
  const auto reply = request(proto::GetProperties{0, target, objectID, cmio::toWire(properties)}, error);
  if (!reply) return std::nullopt;
  const auto& answer = std::get<proto::Properties>(*reply);
  if (!succeeded(answer, error)) return std::nullopt;
  return cmio::statesFromWire(answer.properties);
}

bool CameraServiceClient::setProperties(Target target, const Uuid& objectID,
                                        const CMIOExtensionPropertyStateDictionary& properties, NSError* error) {
  const auto reply = request(proto::SetProperties{0, target, objectID, cmio::toWire(properties)}, error);
  // When there is no reply, request() has already filled in the error, and the short circuit keeps
  // it.
  return reply && succeeded(std::get<proto::Result>(*reply), error);
}

bool CameraServiceClient::startStream(const Uuid& streamID, NSError* error) {
  // What was told of an earlier start is stale; this start's may come with the reply.
  std::erase_if(toldSurfaces_, [&](const auto& entry) { return entry.first == streamID; });
  // Samples may arrive before the reply does. They are queued, so none of them is lost between
  // this call and the first nextSample, within the queue's limit.
  const auto reply = request(proto::StartStream{0, streamID}, error);
  return reply && succeeded(std::get<proto::Result>(*reply), error);
}

bool CameraServiceClient::stopStream(const Uuid& streamID, NSError* error) {
  // Samples of the stream that are already queued stay there, so nextSample can still return them
  // after a successful stop.
  const auto reply = request(proto::StopStream{0, streamID}, error);
  return reply && succeeded(std::get<proto::Result>(*reply), error);
}
