// The 30 Hz frame pump: each tick makes one sample buffer, from a received
// payload (oldest first, as FrameSelection picks them) or a status card, stamps it at timescale 3000, posts a
// clock event, queues it for the client and calls the client's callback
// (registered as in flight before the tick lets go of tickLock_, so that a
// stop waits for it). While payloads arrive at a steady rate, TickPhase moves
// the timer's grid so that ticks land just after them, and puts off a tick
// whose frame is late, so that each frame of a 30 fps sender is shown when it
// comes and a faster sender's newest frame is shown fresh. A 60 fps sender
// leaves two payloads for each tick; a tick that finds one has only the frame
// before its own, 16 ms older, and is put off too (PayloadsPerTick).

#include "framelink/FramePicture.h"
#include "platform/coremediaio/CMIOHardwareStream.h"
#include "platform/coremediaio/CMIOSampleBuffer.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/NSLog.h"
#include "platform/mach/mach_time.h"
#include "plugin/Stream/Stream.h"

namespace {

constexpr std::size_t kWidth = 1280;
constexpr std::size_t kHeight = 720;

void releasePayload(void* refCon, const void*) { delete static_cast<NSDataRef*>(refCon); }

// A live frame's picture. A whole frame's payload is the picture: the buffer
// lies over the payload's bytes and keeps the payload until it goes, so the
// frame is not copied again on its way to the client (the socket's read into
// the payload is its one copy here). The tick's payload is nobody else's once
// taken from the queue, so a client that locks the picture for writing
// writes only its own. Any other length is copied onto a picture of its own,
// cut or padded.
CVReturn pictureOfPayload(NSDataRef payload, CVPixelBufferRef* picture) {
  if (payload->length() == framelink::kFrameBytes) {
    auto* kept = new NSDataRef(std::move(payload));
    const CVReturn status =
        CVPixelBufferCreateWithBytes(kCFAllocatorDefault, kWidth, kHeight, kCVPixelFormatType_422YpCbCr8,
                                     const_cast<std::uint8_t*>((*kept)->bytes()), framelink::kFrameBytesPerRow,
                                     releasePayload, kept, nullptr, picture);
    if (status != kCVReturnSuccess) delete kept;  // a failed creation never calls back
    return status;
  }
  const CVReturn status =
      CVPixelBufferCreate(kCFAllocatorDefault, kWidth, kHeight, kCVPixelFormatType_422YpCbCr8, nullptr, picture);
  if (status != kCVReturnSuccess) return status;
  CVPixelBufferLockBaseAddress(*picture, 0);
  auto* base = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(*picture, 0));
  if (base) {
    framelink::copyPayloadToPicture(framelink::ByteView(payload->bytes(), payload->length()), base,
                                    CVPixelBufferGetBytesPerRowOfPlane(*picture, 0),
                                    CVPixelBufferGetHeightOfPlane(*picture, 0));
  }
  CVPixelBufferUnlockBaseAddress(*picture, 0);
  if (base) return kCVReturnSuccess;
  CFRelease(*picture);
  *picture = nullptr;
  return kCVReturnAllocationFailed;
}

}  // namespace

void Stream::startServingFrames() {
  velmo::MutexLock guard(servingLock_);
  if (timerRunning_) return;
  {
    velmo::MutexLock tick(tickLock_);
    serving_ = true;
    payloadsPerTick_.clear();
    frameSelection_.reset();
  }
  timerRunning_ = true;
  dispatch_resume(frameDispatchSource);
}

void Stream::stopServingFrames() {
  {
    velmo::MutexLock guard(servingLock_);
    if (timerRunning_) {
      timerRunning_ = false;
      dispatch_suspend(frameDispatchSource);
    }
    // Waits for a tick that is making a frame; ticks already handed to the
    // queue find serving_ false and make nothing.
    velmo::MutexLock tick(tickLock_);
    serving_ = false;
    firstFrameDeliveryTime_.store(0);
    noteCardShownLocked(0);  // what the cards' limiters held back is told now
  }
  // A stopped stream holds nothing of its cards.
  stateLines_.clear();
  messageLines_.clear();
  // The last frame's callback, with no lock held: it may be calling us.
  alteredCallback_.waitForCallsInFlight();
}

bool Stream::admitCardLine(velmo::LogRepeatLimiter& limiter) {
  const auto verdict = limiter.admit(dispatch_time(DISPATCH_TIME_NOW, 0));
  if (verdict.heldBack) NSLog("%s", limiter.heldBackLine(verdict.heldBack).c_str());
  return verdict.write;
}

void Stream::noteCardShownLocked(int card) {
  if (card == cardLogsShown_) return;
  cardLogsShown_ = card;
  const auto all = {&cardLogs_.queued,     &cardLogs_.notConnected,  &cardLogs_.connected,
                    &cardLogs_.messageNil, &cardLogs_.messageNotNil, &cardLogs_.afterCheck};
  for (velmo::LogRepeatLimiter* limiter : all) {
    if (const auto count = limiter->takeHeldBack()) NSLog("%s", limiter->heldBackLine(count).c_str());
  }
  if (!card) return;
  const auto now = dispatch_time(DISPATCH_TIME_NOW, 0);
  for (velmo::LogRepeatLimiter* limiter : all) limiter->restart(now);
}

void Stream::timerFired() { tick(true); }

void Stream::fillFrame() { tick(false); }

void Stream::tick(bool fromTimer) {
  QueueAlteredCallback::Call call;
  {
    velmo::MutexLock guard(tickLock_);
    if (fromTimer && !serving_) return;
    // A tick by hand is no tick of the grid.
    const bool aligned = fromTimer && alignTickPhase.load();
    const auto link = mInterface();
    if (aligned && postponeTickLocked(link.get())) return;
    if (CMSampleBufferRef queued = fillFrameLocked()) call = alteredCallback_.begin(queued);
    if (aligned) alignNextTickLocked(link.get());
  }
  call.run(objectId());
}

bool Stream::postponeTickLocked(const CDrexVDriverInterface* link) {
  // Only a tick that would show a frame waits for one; cards keep the grid.
  if (!link || !link->isConnected() || link->isErrorOccured() || !link->DataReceived()) {
    payloadsPerTick_.clear();
    return false;
  }
  const std::int32_t waiting = link->mDataQueueObj.count();
  // A payload waits, as many as at the last ticks: this tick has its frame.
  // Fewer from a sender at twice the rate: the newest waiting came half an
  // interval ago, and this tick's own is late.
  const bool late = payloadsPerTick_.isShort(waiting);
  if (waiting > 0 && !late) {
    payloadsPerTick_.tickFound(waiting);
    return false;
  }
  // The phase learns only the arrival of a tick's own frame: the one before
  // it lies half an interval off the grid's phase.
  if (!late) {
    if (const std::uint64_t arrival = link->mDataQueueObj.lastEnqueueTime()) phase_->frameArrived(arrival);
  }
  const auto later = phase_->postpone(dispatch_time(DISPATCH_TIME_NOW, 0));
  if (later) {
    dispatch_source_set_timer(frameDispatchSource, *later, kFrameInterval, 0);
    return true;
  }
  payloadsPerTick_.tickFound(waiting);
  return false;
}

void Stream::alignNextTickLocked(const CDrexVDriverInterface* link) {
  if (link) {
    if (const std::uint64_t arrival = link->mDataQueueObj.lastEnqueueTime()) phase_->frameArrived(arrival);
  }
  if (const auto next = phase_->nextDeadline(dispatch_time(DISPATCH_TIME_NOW, 0))) {
    dispatch_source_set_timer(frameDispatchSource, *next, kFrameInterval, 0);
  }
}

CMSampleBufferRef Stream::fillFrameLocked() {
  CMSimpleQueueRef buffers = queue();
  if (buffers && CMSimpleQueueGetFullness(buffers) >= 1.0f) {
    NSLog("DrexVideo: Queue is full, bailing out");
    return nullptr;
  }
  auto link = mInterface();
  cf::Ref<CVPixelBufferRef> picture;
  cf::Ref<CMVideoFormatDescriptionRef> format;
  int card = 0;
  if (!link || !link->isConnected()) {
    card = 1;
  } else if (link->isErrorOccured()) {
    card = 5;
  } else if (!link->DataReceived()) {
    card = 2;
  }
  // A card's lines repeat every tick for as long as it shows: limited.
  noteCardShownLocked(card);
  if (!card || admitCardLine(cardLogs_.queued)) {
    NSLog("DrexVideoData: In FillFrame socket dequeaount %d", link ? link->mDataQueueObj.count() : 0);
  }
  if (card == 1) {
    if (admitCardLine(cardLogs_.notConnected)) NSLog("DrexVideoData: In FillFrame socket not conneted");
  } else if (!card || admitCardLine(cardLogs_.connected)) {
    NSLog("DrexVideoData: In FillFrame socket  conneted");
  }

  if (card) {
    frameSelection_.reset();  // frames after a card are a new run of the sender's
    picture = createPixelBufferWithTestAnimation(card);
    if (picture) CMVideoFormatDescriptionCreateForImageBuffer(kCFAllocatorDefault, picture.get(), format.put());
  } else {
    NSDataRef payload = link->mDataQueueObj.dequeue(frameSelection_);
    const unsigned long length = payload ? payload->length() : 0;
    NSLog("DrexVideoData: fillFrame data length %lu", length);
    if (length == 0) return nullptr;
    const CVReturn status = pictureOfPayload(std::move(payload), picture.put());
    if (status != kCVReturnSuccess) {
      NSLog("DrexVideoData: CVPixelBufferCreate err %d", static_cast<int>(status));
      return nullptr;
    }
    const OSStatus described =
        CMVideoFormatDescriptionCreateForImageBuffer(kCFAllocatorDefault, picture.get(), format.put());
    if (described != noErr) {
      NSLog("DrexVideoData: CMVideoFormatDescriptionCreateForImageBuffer err %d", static_cast<int>(described));
      return nullptr;
    }
  }
  if (!card || admitCardLine(cardLogs_.afterCheck)) NSLog("DrexVideoData: In FillFrame after socket check");

  if (firstFrameDeliveryTime_.load() == 0) firstFrameDeliveryTime_.store(mach_absolute_time());
  const std::uint64_t t0 = firstFrameDeliveryTime_.load();
  const std::uint64_t s = sequenceNumber_.load();
  constexpr CMTimeScale kTimescale = FPS * 100;
  const CMTime base =
      CMTimeMake(static_cast<CMTimeValue>(kTimescale * (static_cast<double>(t0) / 1000000000.0)), kTimescale);
  const CMTime duration = CMTimeMake(kTimescale / FPS, kTimescale);
  const CMTime offset = CMTimeMake(static_cast<CMTimeValue>((kTimescale / FPS) * s), kTimescale);
  const CMTime presentation = CMTimeAdd(base, offset);
  const CMSampleTimingInfo timing{duration, presentation, presentation};

  const OSStatus posted = CMIOStreamClockPostTimingEvent(presentation, mach_absolute_time(), true, clock());
  if (posted != noErr) NSLog("DrexVideo: CMIOStreamClockPostTimingEvent err %d", static_cast<int>(posted));

  const std::uint64_t next = CMIOGetNextSequenceNumber(s);
  sequenceNumber_.store(next);

  cf::Ref<CMSampleBufferRef> sample;
  const OSStatus made = CMIOSampleBufferCreateForImageBuffer(kCFAllocatorDefault, picture.get(), format.get(), &timing,
                                                             next, kCMIOSampleBufferNoDiscontinuities, sample.put());
  picture.reset();
  format.reset();
  if (made != noErr) {
    NSLog("DrexVideo: CMIOSampleBufferCreateForImageBuffer err %d", static_cast<int>(made));
    return nullptr;
  }
  if (!buffers || CMSimpleQueueEnqueue(buffers, sample.get()) != noErr)
    return nullptr;         // the sample goes with `sample`
  return sample.release();  // the queue's consumer owns it now
}
