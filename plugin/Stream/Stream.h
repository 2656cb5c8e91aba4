#pragma once
// The plug-in's one video stream: 1280 x 720 '2vuy' at 30 frames a second.
// It owns the buffer queue the camera client reads, the stream clock, the
// 30 Hz frame timer and the link client, answers the stream's property
// queries, and starts and stops the link and the timer with the device.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/FrameSelection.h"
#include "common/LogRepeatLimiter.h"
#include "common/Mutex.h"
#include "common/SharedValue.h"
#include "common/TickPhase.h"
#include "platform/coremedia/CMFormatDescription.h"
#include "platform/coremedia/CMSampleBuffer.h"
#include "platform/coremedia/CMSimpleQueue.h"
#include "platform/coremediaio/CMIOHardwarePlugIn.h"
#include "platform/corevideo/CVPixelBuffer.h"
#include "platform/dispatch/dispatch.h"
#include "plugin/PropertyObject.h"
#include "plugin/Stream/CardLines.h"
#include "plugin/Stream/PayloadsPerTick.h"
#include "plugin/Stream/QueueAlteredCallback.h"
#include "plugin/link/CDrexVDriverInterface.h"

// Frames a second; also the timescale's hundredth and the buffer queue's capacity.
inline constexpr std::int32_t FPS = 30;
// The frame timer's interval, 1,000,000,000 / FPS ns in integer division.
inline constexpr std::uint64_t kFrameInterval = NSEC_PER_SEC / FPS;

class Stream final : public PropertyObject, public std::enable_shared_from_this<Stream> {
 public:
  // A stopped stream with its suspended frame timer, which fires on
  // `timerQueue` (null: the global queue of default priority; tests pass a
  // serial queue to wait for a tick). No queue, clock or link yet: each is
  // made on first use.
  static std::shared_ptr<Stream> init(dispatch_queue_t timerQueue = nullptr);
  ~Stream() override;

  const char* className() const override { return "Stream"; }
  bool hasPropertyWithAddress(CMIOObjectPropertyAddress address) override;
  bool isPropertySettableWithAddress(CMIOObjectPropertyAddress address) override;
  UInt32 getPropertyDataSizeWithAddress(CMIOObjectPropertyAddress address, UInt32 qualifierDataSize,
                                        const void* qualifierData) override;
  OSStatus getPropertyDataWithAddress(CMIOObjectPropertyAddress address, UInt32 qualifierDataSize,
                                      const void* qualifierData, UInt32 dataSize, UInt32* dataUsed,
                                      void* data) override;
  OSStatus setPropertyDataWithAddress(CMIOObjectPropertyAddress address, UInt32 qualifierDataSize,
                                      const void* qualifierData, UInt32 dataSize, const void* data) override;

  // Keeps the callback and context (replacing earlier ones) and returns the
  // queue with a reference the caller owns; nullptr when no queue can be made.
  // The callback replaced is not called again once this returns.
  CMSimpleQueueRef copyBufferQueueWithAlteredProc(CMIODeviceStreamQueueAlteredProc alteredProc, void* alteredRefCon);

  void startNetworkService();
  void stopNetworkService();
  void startServingFrames();
  // Returns once a tick that was running has finished, its callback included
  // (unless that callback is the caller): no frame is made after it.
  void stopServingFrames();
  // One tick, whether or not the timer runs (the timer's ticks stop with it).
  void fillFrame();
  // A new status card for `state` (1..5; other states: black, no text).
  cf::Ref<CVPixelBufferRef> createPixelBufferWithTestAnimation(int state);
  // Text lines the cards have laid out so far.
  std::size_t cardLineLayouts() const { return stateLines_.layouts() + messageLines_.layouts(); }
  // A new '2vuy' 1280 x 720 description; null when none can be made.
  cf::Ref<CMVideoFormatDescriptionRef> getFormatDescription();

  bool ISLogEnable() const;
  // Finds the known application the plug-in runs in by its process name.
  void lookUpOwner(const std::string& processName);

  // Borrowed; made on first use, nullptr while that fails.
  CMSimpleQueueRef queue();
  CFTypeRef clock();
  std::uint64_t sequenceNumber() const { return sequenceNumber_.load(); }
  void setSequenceNumber(std::uint64_t value) { sequenceNumber_.store(value); }
  std::uint64_t firstFrameDeliveryTime() const { return firstFrameDeliveryTime_.load(); }
  std::shared_ptr<const std::string> mOwnerAppName() const { return ownerAppName_.load(); }
  std::shared_ptr<const std::string> mOwnerAppID() const { return ownerAppID_.load(); }
  std::shared_ptr<CDrexVDriverInterface> mInterface() const { return interface_.load(); }
  // Hands the stream a link client of the caller's (tests drive its flags).
  void setInterface(std::shared_ptr<CDrexVDriverInterface> link) { interface_.store(std::move(link)); }

  // The timer's ticks move its grid to just after payloads arrive (TickPhase)
  // and put off a tick whose frame is late; off, the tick runs free of the
  // sender. Read by each tick of the timer.
  std::atomic<bool> alignTickPhase{true};

  // The lines a tick writes while it shows a status card, which may last for
  // days at 30 ticks a second: a burst of each kind, then one count a
  // minute. A change of card (frames to a card included) starts a fresh
  // burst, so it shows at once. The limiters: any thread.
  struct CardLogs {
    static constexpr std::uint64_t kWindowNanos = 60 * NSEC_PER_SEC;
    static constexpr std::uint32_t kBurst = 10;
    velmo::LogRepeatLimiter queued{"DrexVideoData: In FillFrame socket dequeaount", kWindowNanos, kBurst};
    velmo::LogRepeatLimiter notConnected{"DrexVideoData: In FillFrame socket not conneted", kWindowNanos, kBurst};
    velmo::LogRepeatLimiter connected{"DrexVideoData: In FillFrame socket  conneted", kWindowNanos, kBurst};
    velmo::LogRepeatLimiter messageNil{"DrexVideoData: In createPixelBufferWithTestAnimation message to show is  nil",
                                       kWindowNanos, kBurst};
    velmo::LogRepeatLimiter messageNotNil{
        "DrexVideoData: In createPixelBufferWithTestAnimation message to show is not  nil", kWindowNanos, kBurst};
    velmo::LogRepeatLimiter afterCheck{"DrexVideoData: In FillFrame after socket check", kWindowNanos, kBurst};
  };

 private:
  Stream() = default;
  void timerFired();
  // Makes a frame (the timer's only while serving, and aligned with the
  // payloads' arrival) and tells the client, after letting go of tickLock_.
  void tick(bool fromTimer) EXCLUDES(tickLock_);
  // The sample it queued (the consumer's), or null.
  CMSampleBufferRef fillFrameLocked() REQUIRES(tickLock_);
  // Before a timer tick that would show a frame: true when the phase puts it
  // off because its frame has not come yet (the timer then fires later):
  // nothing waits, or, from a sender faster than the tick, fewer payloads
  // than the last ticks found, so only the frames before its own.
  bool postponeTickLocked(const CDrexVDriverInterface* link) REQUIRES(tickLock_);
  // After a timer tick: tells the phase of the newest arrival and moves the
  // timer's next deadline where it says.
  void alignNextTickLocked(const CDrexVDriverInterface* link) REQUIRES(tickLock_);
  // The sample buffers still queued, released.
  void drainQueue();

  // Made once on first use from any host thread or the tick; a failed
  // creation is tried again at the next use.
  velmo::Mutex lazyLock_;
  cf::Ref<CMSimpleQueueRef> queue_ GUARDED_BY(lazyLock_);
  cf::Ref<CFTypeRef> clock_ GUARDED_BY(lazyLock_);

  dispatch_source_t frameDispatchSource;  // set at init, then only used
  // Start and stop of the timer, from the host's threads; keeps resume and suspend balanced.
  velmo::Mutex servingLock_;
  bool timerRunning_ GUARDED_BY(servingLock_) = false;
  // Held for a whole tick, so a stop can wait for one that is running.
  velmo::Mutex tickLock_;
  bool serving_ GUARDED_BY(tickLock_) = false;
  // Where the timer's next deadline should be; set at init, then used by the
  // timer's ticks. Its grid is the timer's.
  std::optional<TickPhase> phase_ GUARDED_BY(tickLock_);
  // The payloads the last timer ticks found, which tell a faster sender's
  // late frame; used by the timer's ticks.
  PayloadsPerTick payloadsPerTick_ GUARDED_BY(tickLock_);
  // Which received payload a tick shows; used by the ticks.
  FrameSelection frameSelection_ GUARDED_BY(tickLock_);

  std::atomic<std::uint64_t> firstFrameDeliveryTime_{0};  // written by the tick and the stop
  std::atomic<std::uint64_t> sequenceNumber_{0};          // written by the tick only

  // alteredProc and alteredRefCon: set by a host thread, called by the tick
  // after it lets go of tickLock_, so that a callback may start, stop or copy
  // the queue again.
  QueueAlteredCallback alteredCallback_;

  // The cards' text lines, kept across cards: every state's, and the latest
  // few messages' (a message changes with the link's trouble), until the
  // stream stops; any thread.
  CardLines stateLines_{5};
  CardLines messageLines_{5};

  CardLogs cardLogs_;                            // any thread
  int cardLogsShown_ GUARDED_BY(tickLock_) = 0;  // the card the lines are about; 0: frames (not limited)
  // Whether a line of `limiter`'s kind is written now; writes the count of
  // those it held back first.
  static bool admitCardLine(velmo::LogRepeatLimiter& limiter);
  // Before a tick's lines: on a change of what it shows (`card`, 0 for a
  // frame), the counts of the last card and fresh bursts for the new one.
  void noteCardShownLocked(int card) REQUIRES(tickLock_);

  velmo::SharedValue<CDrexVDriverInterface> interface_;  // made at the first start, then kept
  velmo::SharedValue<const std::string> ownerAppName_;
  velmo::SharedValue<const std::string> ownerAppID_;
};
