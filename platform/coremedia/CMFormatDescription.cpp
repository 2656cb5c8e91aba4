/*
 * Describes video media by codec, dimensions and an optional dictionary of extensions, held in an
 * immutable object. Creating one from an image buffer reads the buffer's format and size and goes
 * through the general create function, so both ways share its checks. The matching function
 * compares a description with a buffer directly, without building a second description.
 */
#include "platform/coremedia/CMFormatDescription.h"

#include <cstdio>

struct opaqueCMFormatDescription final : cf::Object {
  opaqueCMFormatDescription(CMVideoCodecType codec, CMVideoDimensions dimensions, cf::Ref<CFDictionaryRef> extensions)
      : codec(codec), dimensions(dimensions), extensions(std::move(extensions)) {}
  static CFTypeID type() {
    static const CFTypeID id = cf::registerType("CMFormatDescription");
    return id;
  }
  CFTypeID typeID() const override { return type(); }
  std::string description() const override {
    // Splits the code with its highest byte first, so 0x76696465 reads "vide".
    char code[5] = {static_cast<char>(codec >> 24), static_cast<char>(codec >> 16), static_cast<char>(codec >> 8),
                    static_cast<char>(codec), 0};
    // Unprintable bytes become dots. Zero bytes are skipped to keep the terminator, so a zero
    // inside the code ends the printed name early; the hex value still shows it whole.
    for (char& c : code) {
      if (c && (c < 32 || c > 126)) c = '.';
    }
    char text[128];
    std::snprintf(text, sizeof text, "<CMVideoFormatDescription %p> vide/'%s' (0x%08X) %dx%d",
                  static_cast<const void*>(this), code, codec, dimensions.width, dimensions.height);
    return text + (extensions ? " extensions " + cf::describe(extensions.get()) : std::string());
  }
  bool equals(const cf::Object& other) const override {
    const auto& o = static_cast<const opaqueCMFormatDescription&>(other);
    if (o.codec != codec || o.dimensions.width != dimensions.width || o.dimensions.height != dimensions.height) {
      return false;
    }
    const CFIndex mine = CFDictionaryGetCount(extensions.get()), theirs = CFDictionaryGetCount(o.extensions.get());
    // With no entries on at least one side, the answer is whether both have none; CFEqual runs
    // only when both have some.
    if (mine == 0 || theirs == 0) return mine == theirs;
    return CFEqual(extensions.get(), o.extensions.get());
  }
  CFHashCode hash() const override {
    // Extensions are left out, which keeps equal objects at equal hashes; descriptions differing
    // only there collide. The shift keeps 1920x1080 apart from 1080x1920, which a plain XOR would
    // merge.
    return static_cast<CFHashCode>(codec) ^ (static_cast<CFHashCode>(dimensions.width) << 16) ^
           static_cast<CFHashCode>(dimensions.height);
  }

  // Immutable after creation.
  const CMVideoCodecType codec;
  const CMVideoDimensions dimensions;
  const cf::Ref<CFDictionaryRef> extensions;
};

CFTypeID CMFormatDescriptionGetTypeID() { return opaqueCMFormatDescription::type(); }

OSStatus CMVideoFormatDescriptionCreate(CFAllocatorRef, CMVideoCodecType codecType, SInt32 width, SInt32 height,
                                        CFDictionaryRef extensions, CMVideoFormatDescriptionRef* out) {
  // Checked first because the next step writes through it; clearing it then means later failures
  // leave the caller with nullptr.
  if (!out) return kCMFormatDescriptionError_InvalidParameter;
  *out = nullptr;
  if (width < 0 || height < 0) return kCMFormatDescriptionError_InvalidParameter;
  cf::Ref<CFDictionaryRef> copied;
  if (extensions) {
    // A private copy keeps later changes to the caller's dictionary out of the description.
    copied = cf::adopt(CFDictionaryCreateCopy(nullptr, extensions));
    if (!copied) return kCMFormatDescriptionError_AllocationFailed;
  }
  *out = new opaqueCMFormatDescription(codecType, {width, height}, std::move(copied));
  return 0;
}

OSStatus CMVideoFormatDescriptionCreateForImageBuffer(CFAllocatorRef allocator, CVImageBufferRef imageBuffer,
                                                      CMVideoFormatDescriptionRef* out) {
  if (!out) return kCMFormatDescriptionError_InvalidParameter;
  *out = nullptr;
  // The null test must come before the type lookup, and the type must be a pixel buffer because
  // the getters below read one.
  if (!imageBuffer || CFGetTypeID(imageBuffer) != CVPixelBufferGetTypeID()) {
    return kCMFormatDescriptionError_InvalidParameter;
  }
  // Sides are at most 32768, so they fit.
  return CMVideoFormatDescriptionCreate(allocator, CVPixelBufferGetPixelFormatType(imageBuffer),
                                        static_cast<SInt32>(CVPixelBufferGetWidth(imageBuffer)),
                                        static_cast<SInt32>(CVPixelBufferGetHeight(imageBuffer)), nullptr, out);
}

FourCharCode CMFormatDescriptionGetMediaSubType(CMFormatDescriptionRef description) {
  return description ? description->codec : 0;
}

CMVideoDimensions CMVideoFormatDescriptionGetDimensions(CMVideoFormatDescriptionRef description) {
  return description ? description->dimensions : CMVideoDimensions{0, 0};
}

Boolean CMFormatDescriptionEqual(CMFormatDescriptionRef description1, CMFormatDescriptionRef description2) {
  // Null arguments go straight to CFEqual, so its rule for them applies here.
  return CFEqual(description1, description2);
}

Boolean CMVideoFormatDescriptionMatchesImageBuffer(CMVideoFormatDescriptionRef description,
                                                   CVImageBufferRef imageBuffer) {
  if (!description || !imageBuffer || CFGetTypeID(imageBuffer) != CVPixelBufferGetTypeID()) return false;
  // Extensions play no part in the match. Creation rejects negative sides, so the casts to size_t
  // cannot turn one into a huge value.
  return description->codec == CVPixelBufferGetPixelFormatType(imageBuffer) &&
         static_cast<std::size_t>(description->dimensions.width) == CVPixelBufferGetWidth(imageBuffer) &&
         static_cast<std::size_t>(description->dimensions.height) == CVPixelBufferGetHeight(imageBuffer);
}
