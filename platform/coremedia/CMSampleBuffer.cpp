/*
 * Builds sample buffers, which tie an image to its format and timing, and keeps attachments on
 * them. Creation checks its arguments, then fixes image, format and timing for the object's life,
 * so the getters read them without the lock. Attachments can change at any time, so they sit in
 * two dictionaries under one lock: one holds the values, the other marks the keys that propagate.
 * The attachment calls first pass their target through bearer, which lets only sample buffers
 * through.
 */
#include "platform/coremedia/CMSampleBuffer.h"

#include <atomic>

#include "common/Mutex.h"
#include "platform/corefoundation/CFBoolean.h"

struct opaqueCMSampleBuffer final : cf::Object {
  opaqueCMSampleBuffer(CVImageBufferRef image, CMFormatDescriptionRef format, const CMSampleTimingInfo& timing,
                       bool dataReady, CMSampleBufferMakeDataReadyCallback makeReady, void* makeReadyRefcon)
      : image(cf::Ref<CVImageBufferRef>::retain(image)),
        format(cf::Ref<CMFormatDescriptionRef>::retain(format)),
        timing(timing),
        makeReady(makeReady),
        makeReadyRefcon(makeReadyRefcon),
        dataReady(dataReady) {}
  // A function-local static registers the type once, on first use, even when several threads
  // arrive together.
  static CFTypeID type() {
    static const CFTypeID id = cf::registerType("CMSampleBuffer");
    return id;
  }
  CFTypeID typeID() const override { return type(); }
  std::string description() const override {
    auto time = [](CMTime t) {
      // CMTimeCopyDescription hands over a reference, so the string is adopted here and released
      // when the lambda returns.
      cf::Ref<CFStringRef> text = cf::adopt(CMTimeCopyDescription(nullptr, t));
      return cf::toStdString(text.get());
    };
    return cf::format("<CMSampleBuffer %p> pts %s duration %s image %@", static_cast<const void*>(this),
                      time(timing.presentationTimeStamp).c_str(), time(timing.duration).c_str(),
                      static_cast<CFTypeRef>(image.get()));
  }

  // Immutable after creation, except as noted.
  const cf::Ref<CVImageBufferRef> image;
  const cf::Ref<CMFormatDescriptionRef> format;
  const CMSampleTimingInfo timing;
  const CMSampleBufferMakeDataReadyCallback makeReady;
  void* const makeReadyRefcon;
  std::atomic<bool> dataReady;
  velmo::Mutex lock;  // for the fields below, from any thread
  cf::Ref<CFMutableDictionaryRef> attachments GUARDED_BY(lock);
  // Serves as a set: the presence of a key counts, not its value. Each key here is also in
  // attachments, so code that adds or removes one must update both tables under one hold of the
  // lock.
  cf::Ref<CFMutableDictionaryRef> propagated GUARDED_BY(lock);  // keys set with ShouldPropagate
  bool makeReadyRan GUARDED_BY(lock) = false;
};

namespace {

// Tests the type before casting, since a target can be any CF object; null and other types give
// nullptr.
opaqueCMSampleBuffer* bearer(CMAttachmentBearerRef target) {
  if (!target || CFGetTypeID(target) != CMSampleBufferGetTypeID()) return nullptr;
  return cf::object_cast<opaqueCMSampleBuffer>(target);
}

}  // namespace

CFTypeID CMSampleBufferGetTypeID() { return opaqueCMSampleBuffer::type(); }

OSStatus CMSampleBufferCreateForImageBuffer(CFAllocatorRef, CVImageBufferRef imageBuffer, Boolean dataReady,
                                            CMSampleBufferMakeDataReadyCallback makeDataReadyCallback,
                                            void* makeDataReadyRefcon, CMVideoFormatDescriptionRef formatDescription,
                                            const CMSampleTimingInfo* sampleTiming, CMSampleBufferRef* out) {
  // Tested alone and first, because the out-pointer is cleared before the remaining checks. After
  // a later failure the caller finds null there, not a stale pointer.
  if (!out) return kCMSampleBufferError_RequiredParameterMissing;
  *out = nullptr;
  if (!imageBuffer || !formatDescription || !sampleTiming) return kCMSampleBufferError_RequiredParameterMissing;
  // The type test must stay on the left: the match is then tried only on an object that is a
  // format description.
  if (CFGetTypeID(formatDescription) != CMFormatDescriptionGetTypeID() ||
      !CMVideoFormatDescriptionMatchesImageBuffer(formatDescription, imageBuffer)) {
    return kCMSampleBufferError_InvalidMediaFormat;
  }
  *out = new opaqueCMSampleBuffer(imageBuffer, formatDescription, *sampleTiming, dataReady, makeDataReadyCallback,
                                  makeDataReadyRefcon);
  return 0;
}

CVImageBufferRef CMSampleBufferGetImageBuffer(CMSampleBufferRef sbuf) { return sbuf ? sbuf->image.get() : nullptr; }
CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef sbuf) {
  return sbuf ? sbuf->format.get() : nullptr;
}
CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef sbuf) {
  return sbuf ? sbuf->timing.presentationTimeStamp : kCMTimeInvalid;
}
CMTime CMSampleBufferGetDecodeTimeStamp(CMSampleBufferRef sbuf) {
  return sbuf ? sbuf->timing.decodeTimeStamp : kCMTimeInvalid;
}
CMTime CMSampleBufferGetDuration(CMSampleBufferRef sbuf) { return sbuf ? sbuf->timing.duration : kCMTimeInvalid; }

void CMSetAttachment(CMAttachmentBearerRef target, CFStringRef key, CFTypeRef value, CMAttachmentMode mode) {
  opaqueCMSampleBuffer* sbuf = bearer(target);
  if (!sbuf || !key) return;
  // Delegated before the lock is taken, because CMRemoveAttachment takes the same lock itself.
  if (!value) {
    CMRemoveAttachment(target, key);
    return;
  }
  velmo::MutexLock guard(sbuf->lock);
  // The first attachment creates both tables together, so the calls below have each of them to
  // work on.
  for (auto* table : {&sbuf->attachments, &sbuf->propagated}) {
    if (!*table) {
      *table = cf::adopt(
          CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    }
  }
  CFDictionarySetValue(sbuf->attachments.get(), key, value);
  // The latest call decides the mode: setting a key with ShouldPropagate and then again without it
  // drops the mark. Any mode value other than ShouldPropagate counts as not propagating.
  if (mode == kCMAttachmentMode_ShouldPropagate) {
    CFDictionarySetValue(sbuf->propagated.get(), key, kCFBooleanTrue);
  } else {
    CFDictionaryRemoveValue(sbuf->propagated.get(), key);
  }
}

CFTypeRef CMGetAttachment(CMAttachmentBearerRef target, CFStringRef key, CMAttachmentMode* modeOut) {
  opaqueCMSampleBuffer* sbuf = bearer(target);
  if (!sbuf || !key) return nullptr;
  velmo::MutexLock guard(sbuf->lock);
  CFTypeRef value = CFDictionaryGetValue(sbuf->attachments.get(), key);
  // The mode is not stored as such but worked out from membership in propagated. When the key is
  // absent, *modeOut keeps what the caller had in it.
  if (value && modeOut) {
    *modeOut = CFDictionaryContainsKey(sbuf->propagated.get(), key) ? kCMAttachmentMode_ShouldPropagate
                                                                    : kCMAttachmentMode_ShouldNotPropagate;
  }
  return value;
}

void CMRemoveAttachment(CMAttachmentBearerRef target, CFStringRef key) {
  opaqueCMSampleBuffer* sbuf = bearer(target);
  if (!sbuf || !key) return;
  velmo::MutexLock guard(sbuf->lock);
  // Both removals happen under one hold of the lock, so no reader sees a value without its
  // propagation mark.
  CFDictionaryRemoveValue(sbuf->attachments.get(), key);
  CFDictionaryRemoveValue(sbuf->propagated.get(), key);
}
