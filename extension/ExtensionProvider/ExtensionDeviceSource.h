#pragma once
// The camera device. Creation builds all the frame pump needs: the device and
// its one stream with the one video format, a pixel-buffer pool, the timer's
// serial queue and the text style of the status cards. While a client
// streams, a 60 Hz timer on "timerQueue" sends either a received frame or a
// status card on the stream.

#include <cstdint>
#include <memory>

#include "common/FrameSelection.h"
#include "common/LogRepeatLimiter.h"
#include "extension/ExtensionProvider/ExtensionStreamSource.h"
#include "platform/corefoundation/CFDictionary.h"
#include "platform/coremedia/CMFormatDescription.h"
#include "platform/coremediaio/CMIOExtensionDevice.h"
#include "platform/coremediaio/CMIOExtensionDeviceSource.h"
#include "platform/corevideo/CVPixelBuffer.h"
#include "platform/corevideo/CVPixelBufferPool.h"
#include "platform/dispatch/dispatch.h"
#include "platform/graphics/NSMutableParagraphStyle.h"

class NetworkLayer;
class TickPhase;

class ExtensionDeviceSource final : public CMIOExtensionDeviceSource,
                                    public std::enable_shared_from_this<ExtensionDeviceSource> {
 public:
  // The link client the pump follows; the extension's is NetworkLayer::shared().
  explicit ExtensionDeviceSource(NetworkLayer& link);
  ExtensionDeviceSource();
  ~ExtensionDeviceSource() override;

  CMIOExtensionPropertySet availableProperties() override;
  std::optional<CMIOExtensionDeviceProperties> deviceProperties(const CMIOExtensionPropertySet& properties,
                                                                NSError* error) override;
  bool setDeviceProperties(const CMIOExtensionDeviceProperties& deviceProperties, NSError* error) override;

  // Frame pump; called on the framework's queue by the stream source.
  void fillFrame();
  void stopStreaming();
  // One tick of the frame timer (its event handler), on _timerQueue.
  void frameTick();

  // A received frame as a '2vuy' pixel buffer, or nothing; on _timerQueue.
  cf::Ref<CVPixelBufferRef> createCVPixelBufferWithSuccess();
  // The status card for `code` as a 'BGRA' pixel buffer, or nothing; on _timerQueue.
  cf::Ref<CVPixelBufferRef> createPixelBufferforErrorCode(int code);
  // The card for `code` as the tick sends it: the last card drawn when it
  // showed the same code, else a freshly drawn one; on _timerQueue.
  cf::Ref<CVPixelBufferRef> statusCard(int code);

  std::shared_ptr<CMIOExtensionDevice> device;
  std::unique_ptr<ExtensionStreamSource> _streamSource;

  // The framework's queue owns these three.
  std::uint32_t _streamingCounter = 0;
  dispatch_source_t _timer;
  // Moves the tick's phase to just after frames arrive (TickPhase); read by
  // fillFrame() for the timer it makes. Off: the tick runs free of the sender.
  bool alignTickPhase = true;

  const dispatch_queue_t _timerQueue;
  // Rebuilt for every picture; only touched on _timerQueue after set-up.
  cf::Ref<CMFormatDescriptionRef> _videoDescription;
  // Which received frame a tick shows; only touched on _timerQueue.
  FrameSelection _frameSelection;
  // The last status card sent and its code; only touched on _timerQueue.
  cf::Ref<CVPixelBufferRef> _lastCard;
  int _lastCardCode = 0;
  // The lines a tick writes while it shows a status card, which may last for
  // days at 60 ticks a second: a burst of each kind, then one count a
  // minute. A change of card (frames to a card included) starts a fresh
  // burst, so it shows at once. Only touched on _timerQueue.
  struct CardLogs {
    static constexpr std::uint64_t kWindowNanos = 60 * NSEC_PER_SEC;
    static constexpr std::uint32_t kBurst = 10;
    velmo::LogRepeatLimiter notConnected{"DrexVieoDataNew:osStatus =====isConnected == false", kWindowNanos, kBurst};
    velmo::LogRepeatLimiter error{"DrexVieoDataNew:osStatus =====isErrorOccured == true", kWindowNanos, kBurst};
    velmo::LogRepeatLimiter noData{"DrexVieoDataNew:osStatus =====  dataReceived == false", kWindowNanos, kBurst};
    velmo::LogRepeatLimiter picture{"DrexVieoDataNew:osStatus =====  in buffer success", kWindowNanos, kBurst};
    int shown = 0;  // the card the lines are about; 0: frames (their lines are not limited)
  } _cardLogs;
  cf::Ref<CVPixelBufferPoolRef> _bufferPool;
  const OSType _formatType;
  cf::Ref<NSMutableParagraphStyle*> paragraphStyle;
  cf::Ref<CFMutableDictionaryRef> textFontAttributes;

 private:
  // Width 1280, height 720, the given pixel format, IOSurface-backed.
  static cf::Ref<CFDictionaryRef> pixelBufferAttributes(OSType pixelFormat);
  // Rebuilds _videoDescription for a 1280 x 720 picture of `codecType`.
  bool rebuildVideoDescription(OSType codecType);
  // Before a tick on _timerQueue that would show a frame: true when `phase`
  // puts it off because its frame has not come yet (`timer` then fires later).
  bool postponeTick(TickPhase& phase, const dispatch_source_t& timer);
  // After a tick on _timerQueue: tells `phase` of the newest arrival and moves
  // `timer`'s next deadline where it says.
  void alignNextTick(TickPhase& phase, const dispatch_source_t& timer);

  NetworkLayer& link_;
};
