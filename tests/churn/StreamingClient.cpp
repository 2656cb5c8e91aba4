/*
 * Connects to a camera service, starts the first stream of the first device and counts its samples
 * on a background thread. start() creates the object only once the stream runs, so a failed step
 * leaves no thread behind. From then on run() alone uses the connection, until stop() raises a
 * flag, joins the thread and uses the connection itself to end the stream.
 */
#include "tests/churn/StreamingClient.h"

namespace velmo::churn {

std::unique_ptr<StreamingClient> StreamingClient::start(const std::string& socketPath, std::string* error) {
  NSError nsError;
  auto client = CameraServiceClient::connectToSocket(socketPath, &nsError);
  if (!client) {
    *error = nsError.localizedDescription;
    return nullptr;
  }
  auto devices = client->devices({}, &nsError);
  if (!devices || devices->empty()) {
    *error = "no device: " + nsError.localizedDescription;
    return nullptr;
  }
  auto streams = client->streams(devices->at(0).deviceID, &nsError);
  if (!streams || streams->empty()) {
    *error = "no stream: " + nsError.localizedDescription;
    return nullptr;
  }
  const auto streamID = streams->at(0).streamID;
  if (!client->startStream(streamID, &nsError)) {
    *error = "the stream did not start: " + nsError.localizedDescription;
    return nullptr;
  }
  std::unique_ptr<StreamingClient> streaming(new StreamingClient(std::move(client), streamID));
  streaming->thread_ = std::thread([raw = streaming.get()] { raw->run(); });
  return streaming;
}

StreamingClient::StreamingClient(std::unique_ptr<CameraServiceClient> client, CameraServiceClient::Uuid streamID)
    : client_(std::move(client)), streamID_(streamID) {}

StreamingClient::~StreamingClient() { stop(); }

void StreamingClient::run() {
  std::optional<std::uint64_t> last;
  while (!stopping_.load()) {
    NSError error;
    // The 50 ms limit brings the loop back to check stopping_ even when no samples come; a timeout
    // is therefore not a failure.
    auto sample = client_->nextSample(std::chrono::milliseconds(50), &error);
    if (!sample) {
      if (error.code == CameraServiceErrorTimedOut) continue;
      failure_ = error.localizedDescription;
      return;
    }
    // Going from number 7 to 10 adds 10 - 7 - 1 = 2. The first sample has nothing to compare with,
    // and a repeated or lower number adds nothing, so the unsigned subtraction can't wrap.
    if (last && sample->sequenceNumber > *last + 1) missed_ += sample->sequenceNumber - *last - 1;
    last = sample->sequenceNumber;
    dropped_ = sample->droppedByService;
    ++samples_;
    if (sample->mediaSubtype == kCVPixelFormatType_32BGRA) {
      ++cards_;
    } else {
      ++live_;
    }
  }
}

void StreamingClient::stop() {
  // The destructor calls this again after an explicit stop(), when client_ is already null.
  if (stopped_) return;
  stopped_ = true;
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  NSError ignored;
  client_->stopStream(streamID_, &ignored);
  client_.reset();
}

}  // namespace velmo::churn
