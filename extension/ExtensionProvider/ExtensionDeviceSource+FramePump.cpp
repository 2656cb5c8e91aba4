// The frame pump: a 60 Hz timer on _timerQueue that sends either a received
// frame (oldest first, as FrameSelection picks them) or a status card on the
// stream, following the link flags. While frames arrive at the tick rate,
// TickPhase moves the timer's grid so that ticks land just after them, and
// puts off a tick that finds no frame waiting while its frame is due.

#include <cinttypes>

#include "common/TickPhase.h"
#include "extension/ExtensionProvider/ExtensionDeviceSource.h"
#include "extension/link/NetworkLayer.h"
#include "platform/coremedia/CMClock.h"
#include "platform/coremedia/CMSampleBuffer.h"
#include "platform/os/log.h"

namespace {
constexpr auto kTickInterval = static_cast<std::uint64_t>(NSEC_PER_SEC / 60.0);

// Whether a line of `limiter`'s kind is written now; writes the count of
// those it held back first.
bool admitLine(velmo::LogRepeatLimiter& limiter) {
  const auto verdict = limiter.admit(dispatch_time(DISPATCH_TIME_NOW, 0));
  if (verdict.heldBack) os_log(OS_LOG_DEFAULT, "%s", limiter.heldBackLine(verdict.heldBack).c_str());
  return verdict.write;
}

// The counts the card's limiters held back and did not report yet.
void reportHeldBack(ExtensionDeviceSource::CardLogs& logs) {
  for (velmo::LogRepeatLimiter* limiter : {&logs.notConnected, &logs.error, &logs.noData, &logs.picture}) {
    if (const auto count = limiter->takeHeldBack()) os_log(OS_LOG_DEFAULT, "%s", limiter->heldBackLine(count).c_str());
  }
}

// Before a tick's lines: on a change of what it shows, the counts of the
// last card, and fresh bursts for the new one.
void noteShown(ExtensionDeviceSource::CardLogs& logs, int card) {
  if (card == logs.shown) return;
  logs.shown = card;
  reportHeldBack(logs);
  if (!card) return;
  const auto now = dispatch_time(DISPATCH_TIME_NOW, 0);
  for (velmo::LogRepeatLimiter* limiter : {&logs.notConnected, &logs.error, &logs.noData, &logs.picture}) {
    limiter->restart(now);
  }
}
}  // namespace

void ExtensionDeviceSource::fillFrame() {
  if (!_bufferPool) return;
  ++_streamingCounter;
  // A fresh timer replaces (and ends) the one before, first tick at once.
  if (_timer) dispatch_source_cancel(_timer);
  _timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, DISPATCH_TIMER_STRICT, _timerQueue);
  const dispatch_time_t start = dispatch_time(DISPATCH_TIME_NOW, 0);
  dispatch_source_set_timer(_timer, start, kTickInterval, 0);
  // One phase estimate per timer, used only by its ticks on _timerQueue.
  auto phase = alignTickPhase ? std::make_shared<TickPhase>(start, kTickInterval) : nullptr;
  // The new timer's ticks judge the sender afresh; queued before the first.
  dispatch_async(_timerQueue, [weakSelf = weak_from_this()] {
    if (auto self = weakSelf.lock()) self->_frameSelection.reset();
  });
  dispatch_source_set_event_handler(_timer, [weakSelf = weak_from_this(), weakTimer = std::weak_ptr(_timer), phase] {
    auto self = weakSelf.lock();
    if (!self) return;
    auto timer = weakTimer.lock();
    if (timer && phase && self->postponeTick(*phase, timer)) return;
    self->frameTick();
    if (timer && phase) self->alignNextTick(*phase, timer);
  });
  dispatch_source_set_cancel_handler(_timer, [] {});
  dispatch_resume(_timer);
}

void ExtensionDeviceSource::frameTick() {
  int card = 0;
  if (!link_.isConnected) {
    card = 1;
  } else if (link_.isErrorOccured) {
    card = 5;
  } else if (!link_.dataReceived) {
    card = 2;
  }
  noteShown(_cardLogs, card);
  if (card == 1 && admitLine(_cardLogs.notConnected)) {
    os_log(OS_LOG_DEFAULT, "DrexVieoDataNew:osStatus =====isConnected == false");
  } else if (card == 5 && admitLine(_cardLogs.error)) {
    os_log(OS_LOG_DEFAULT, "DrexVieoDataNew:osStatus =====isErrorOccured == true ");
  } else if (card == 2 && admitLine(_cardLogs.noData)) {
    os_log(OS_LOG_DEFAULT, "DrexVieoDataNew:osStatus =====  dataReceived == false");
  }
  cf::Ref<CVPixelBufferRef> picture;
  if (card) {
    picture = statusCard(card);
    _frameSelection.reset();  // frames after a card are a new run of the sender's
  } else {
    _lastCard = nullptr;  // frames flow again: no card is kept for them
    picture = createCVPixelBufferWithSuccess();
  }
  if (!picture) return;

  if (!card || admitLine(_cardLogs.picture)) {
    os_log(OS_LOG_DEFAULT, "DrexVieoDataNew:osStatus =====  in buffer success %ld",
           static_cast<long>(CVPixelBufferGetDataSize(picture.get())));
  }
  CMSampleTimingInfo timing = kCMTimingInfoInvalid;
  timing.presentationTimeStamp = CMClockGetTime(CMClockGetHostTimeClock());
  cf::Ref<CMSampleBufferRef> sample;
  const OSStatus status = CMSampleBufferCreateForImageBuffer(kCFAllocatorDefault, picture.get(), true, nullptr, nullptr,
                                                             _videoDescription.get(), &timing, sample.put());
  if (status != 0) {
    os_log(OS_LOG_DEFAULT, "DrexVieoDataNew:osStatus =====  datarendering== false%d", static_cast<int>(status));
    return;
  }
  const auto hostTimeNanos =
      static_cast<std::uint64_t>(CMTimeGetSeconds(timing.presentationTimeStamp) * static_cast<double>(NSEC_PER_SEC));
  _streamSource->stream->send(sample.get(), CMIOExtensionStreamDiscontinuityFlagNone, hostTimeNanos);
}

bool ExtensionDeviceSource::postponeTick(TickPhase& phase, const dispatch_source_t& timer) {
  // Only a tick that would show a frame waits for one; cards keep the grid.
  if (!link_.isConnected || link_.isErrorOccured || !link_.dataReceived) return false;
  // A frame waits: the tick has one to show.
  if (!link_.dataqueue.isEmpty()) return false;
  if (const std::uint64_t arrival = link_.dataqueue.lastEnqueueTime()) phase.frameArrived(arrival);
  const auto later = phase.postpone(dispatch_time(DISPATCH_TIME_NOW, 0));
  if (later) dispatch_source_set_timer(timer, *later, kTickInterval, 0);
  return later.has_value();
}

void ExtensionDeviceSource::alignNextTick(TickPhase& phase, const dispatch_source_t& timer) {
  if (const std::uint64_t arrival = link_.dataqueue.lastEnqueueTime()) phase.frameArrived(arrival);
  if (const auto next = phase.nextDeadline(dispatch_time(DISPATCH_TIME_NOW, 0))) {
    dispatch_source_set_timer(timer, *next, kTickInterval, 0);
  }
}

void ExtensionDeviceSource::stopStreaming() {
  if (_streamingCounter > 1) {
    --_streamingCounter;
  } else {
    _streamingCounter = 0;
    if (_timer) {
      dispatch_source_cancel(_timer);
      _timer = nullptr;
    }
    // The kept card and the card's log counts belong to the ticks' queue;
    // let them go there.
    dispatch_async(_timerQueue, [weakSelf = weak_from_this()] {
      if (auto self = weakSelf.lock()) {
        self->_lastCard = nullptr;
        noteShown(self->_cardLogs, 0);
      }
    });
  }
  if (!link_.dataqueue.isEmpty()) {
    if (auto payload = link_.dataqueue.dequeueNewest()) {
      os_log(OS_LOG_DEFAULT, "DrexVieoDataNew: data queue is not empty %ld", static_cast<long>((*payload)->length()));
    }
    link_.dataqueue.clear();
  }
  link_.stopConnect();
}
