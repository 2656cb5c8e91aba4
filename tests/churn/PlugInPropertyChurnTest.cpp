// The built bundle, loaded through the plug-in loader, under 16 host threads
// that walk every property of every object it publishes through its function
// table, while other threads start and stop its stream, copy its buffer queue
// anew (replacing the callback and freeing the old one's context) and take
// its samples, with the reference sender streaming and the test clock
// driving the frame timer. Every answer must be one the table allows, sizes
// and data must agree, samples must be whole, and what the plug-in held must
// be let go once it is stopped and unloaded.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/corefoundation/CFString.h"
#include "platform/coremedia/CMSampleBuffer.h"
#include "platform/coremediaio/CMIOHardwareProperties.h"
#include "platform/coremediaio/CMIOSampleBuffer.h"
#include "platform/coremediaio/plugins/PlugInLoader.h"
#include "platform/corevideo/CVPixelBuffer.h"
#include "platform/corevideo/impl/SurfaceCache.h"
#include "platform/dispatch/test/TestClock.h"
#include "tests/faults/ProcessFigures.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestFolders.h"
#include "tools/velmo-sender/ReferenceSender.h"

namespace {

namespace fs = std::filesystem;
namespace sender = velmo::sender;
using velmo::test::eventually;

constexpr int kPropertyThreads = 16;
constexpr int kRounds = 4;
constexpr int kStarters = 3;
constexpr std::chrono::nanoseconds kFrameInterval(1000000000 / 30);
constexpr CMIOObjectPropertyScope kScopeWildcard = 0x2A2A2A2A;  // '****'
constexpr CMIOObjectPropertyElement kElementWildcard = 0xFFFFFFFF;
constexpr CMIOObjectID kNoSuchObject = 0x7FFF;
constexpr std::uint8_t kUntouched = 0xA5;

// Every selector of the plug-in's, the device's and the stream's tables, and
// some that none of them has.
constexpr CMIOObjectPropertySelector kSelectors[] = {
    kCMIOObjectPropertyName,
    kCMIOObjectPropertyManufacturer,
    kCMIOObjectPropertyElementCategoryName,
    kCMIOObjectPropertyElementNumberName,
    kCMIOObjectPropertyElementName,
    kCMIODevicePropertyDeviceUID,
    kCMIODevicePropertyModelUID,
    kCMIODevicePropertyTransportType,
    kCMIODevicePropertyDeviceIsAlive,
    kCMIODevicePropertyDeviceCanBeDefaultDevice,
    kCMIODevicePropertyDeviceIsRunning,
    kCMIODevicePropertyDeviceIsRunningSomewhere,
    kCMIODevicePropertyDeviceHasChanged,
    kCMIODevicePropertyLatency,
    kCMIODevicePropertyHogMode,
    kCMIODevicePropertyPlugIn,
    kCMIODevicePropertyStreams,
    kCMIODevicePropertyDeviceMaster,
    kCMIODevicePropertyExcludeNonDALAccess,
    kCMIODevicePropertyCanProcessAVCCommand,
    kCMIODevicePropertyCanProcessRS422Command,
    kCMIODevicePropertyLinkedCoreAudioDeviceUID,
    kCMIODevicePropertyStreamConfiguration,
    kCMIOStreamPropertyFormatDescription,
    kCMIOStreamPropertyFormatDescriptions,
    kCMIOStreamPropertyFrameRate,
    kCMIOStreamPropertyMinimumFrameRate,
    kCMIOStreamPropertyFrameRates,
    kCMIOStreamPropertyFrameRateRanges,
    kCMIOStreamPropertyClock,
    kCMIOStreamPropertyDirection,
    kCMIOStreamPropertyInitialPresentationTimeStampForLinkedAndSyncedAudio,
    kCMIOStreamPropertyOutputBuffersNeededForThrottledPlayback,
    kCMIOStreamPropertyStartingChannel,
    kCMIOStreamPropertyTerminalType,
    // Nobody's.
    kCMIOObjectPropertyOwnedObjects,
    0x64657623,  // the system's device list, 'dev#'
    kCMIOStreamPropertyDeck,
    0x2A2A2A2A,  // the selector wildcard
    0x7A7A7A7A,  // 'zzzz'
    0,
};

// Values that are platform objects the caller then owns.
bool holdsReference(CMIOObjectPropertySelector selector) {
  switch (selector) {
    case kCMIOObjectPropertyName:
    case kCMIOObjectPropertyManufacturer:
    case kCMIOObjectPropertyElementCategoryName:
    case kCMIOObjectPropertyElementNumberName:
    case kCMIOObjectPropertyElementName:
    case kCMIODevicePropertyDeviceUID:
    case kCMIODevicePropertyModelUID:
    case kCMIOStreamPropertyFormatDescription:
    case kCMIOStreamPropertyFormatDescriptions:
    case kCMIOStreamPropertyClock:
      return true;
    default:
      return false;
  }
}

bool isText(CMIOObjectPropertySelector selector) {
  return holdsReference(selector) && selector != kCMIOStreamPropertyFormatDescription &&
         selector != kCMIOStreamPropertyFormatDescriptions && selector != kCMIOStreamPropertyClock;
}

std::string fourCC(std::uint32_t value) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((value >> shift) & 0xFF);
    text += (c >= 0x20 && c < 0x7F) ? c : '.';
  }
  return text;
}

std::string statusText(OSStatus status) {
  if (status == 0) return "0";
  // Appended rather than "'" + fourCC(...): GCC 12 at -O2 and above
  // reports a false -Wrestrict overlap inside the inlined prepend.
  std::string text = "'";
  text += fourCC(static_cast<std::uint32_t>(status));
  text += '\'';
  return text;
}

// What went wrong, from any thread: the first few in full, the rest counted.
class Problems {
 public:
  void add(const std::string& what) {
    std::lock_guard guard(lock_);
    if (++count_ <= 20) first_.push_back(what);
  }
  std::size_t count() const {
    std::lock_guard guard(lock_);
    return count_;
  }
  std::string text() const {
    std::lock_guard guard(lock_);
    std::string all;
    for (const auto& line : first_) all += line + "\n";
    if (count_ > first_.size()) all += "... and " + std::to_string(count_ - first_.size()) + " more\n";
    return all;
  }

 private:
  mutable std::mutex lock_;  // guards the two below
  std::size_t count_ = 0;
  std::vector<std::string> first_;
};

struct Table {
  CMIOHardwarePlugInRef ref = nullptr;
  CMIOHardwarePlugInInterface* calls = nullptr;
};

// One address of one object through the five property calls.
void walkAddress(const Table& t, CMIOObjectID id, const CMIOObjectPropertyAddress& address, Problems& problems) {
  const auto where = [&](const char* call) {
    return std::string(call) + " object " + std::to_string(id) + " '" + fourCC(address.mSelector) + "' scope '" +
           fourCC(address.mScope) + "' element " + std::to_string(address.mElement) + ": ";
  };
  const bool has = t.calls->ObjectHasProperty(t.ref, id, &address);

  Boolean settable = 7;
  OSStatus status = t.calls->ObjectIsPropertySettable(t.ref, id, &address, &settable);
  if (status != kCMIOHardwareNoError || (settable != 0 && settable != 1)) {
    problems.add(where("IsPropertySettable") + "status " + statusText(status) + " settable " +
                 std::to_string(settable));
  }

  UInt32 size = 0xDEAD;
  status = t.calls->ObjectGetPropertyDataSize(t.ref, id, &address, 0, nullptr, &size);
  if (status != kCMIOHardwareNoError || size > 64 || (has && size == 0)) {
    problems.add(where("GetPropertyDataSize") + "status " + statusText(status) + " size " + std::to_string(size));
    return;
  }

  alignas(16) std::uint8_t buffer[96];
  std::memset(buffer, kUntouched, sizeof buffer);
  UInt32 used = 0xDEAD;
  status = t.calls->ObjectGetPropertyData(t.ref, id, &address, 0, nullptr, size, &used, buffer);
  const bool untouchedAfter = used <= size && std::all_of(buffer + used, buffer + sizeof buffer,
                                                          [](std::uint8_t b) { return b == kUntouched; });
  if (status != kCMIOHardwareNoError || used > size || (has && used != size) || (used != 0 && used != size) ||
      !untouchedAfter) {
    problems.add(where("GetPropertyData") + "status " + statusText(status) + " size " + std::to_string(size) +
                 " used " + std::to_string(used) + (untouchedAfter ? "" : " (wrote past what it used)"));
    return;
  }
  if (used == sizeof(CFTypeRef) && holdsReference(address.mSelector)) {
    CFTypeRef value = nullptr;
    std::memcpy(&value, buffer, sizeof value);
    auto owned = cf::adopt(value);
    if (has && !owned) problems.add(where("GetPropertyData") + "no object");
    if (owned && isText(address.mSelector) && CFGetTypeID(owned.get()) != CFStringGetTypeID()) {
      problems.add(where("GetPropertyData") + "not a text");
    }
  }
  if (settable) {
    // Nobody sets them to anything but what they hold, and they start at 0.
    UInt32 value = 0xDEAD;
    std::memcpy(&value, buffer, std::min<UInt32>(used, sizeof value));
    if (used != sizeof value || value != 0) {
      problems.add(where("GetPropertyData") + "settable value " + std::to_string(value) + " used " +
                   std::to_string(used));
    }
    status = t.calls->ObjectSetPropertyData(t.ref, id, &address, 0, nullptr, used, buffer);
    if (status != kCMIOHardwareNoError) problems.add(where("SetPropertyData") + "status " + statusText(status));
  }

  // A buffer one byte short of the size, and none at all: nothing written,
  // and a size error whenever there was a value to write.
  const OSStatus expected = used > 0 ? kCMIOHardwareBadPropertySizeError : kCMIOHardwareNoError;
  if (size > 0) {
    std::memset(buffer, kUntouched, sizeof buffer);
    used = 0xDEAD;
    status = t.calls->ObjectGetPropertyData(t.ref, id, &address, 0, nullptr, size - 1, &used, buffer);
    const bool untouched = std::all_of(buffer, buffer + sizeof buffer, [](std::uint8_t b) { return b == kUntouched; });
    if (status != expected || used != 0 || !untouched) {
      problems.add(where("GetPropertyData (short)") + "status " + statusText(status) + " used " + std::to_string(used) +
                   (untouched ? "" : " (wrote into the buffer)"));
    }
  }
  used = 0xDEAD;
  status = t.calls->ObjectGetPropertyData(t.ref, id, &address, 0, nullptr, 0, &used, nullptr);
  if (status != expected || used != 0) {
    problems.add(where("GetPropertyData (none)") + "status " + statusText(status) + " used " + std::to_string(used));
  }
}

void walkEverything(const Table& t, const std::vector<CMIOObjectID>& objects, Problems& problems) {
  for (CMIOObjectID id : objects) {
    for (CMIOObjectPropertySelector selector : kSelectors) {
      for (CMIOObjectPropertyScope scope : {CMIOObjectPropertyScope{kCMIOObjectPropertyScopeGlobal}, kScopeWildcard}) {
        for (CMIOObjectPropertyElement element :
             {CMIOObjectPropertyElement{kCMIOObjectPropertyElementMain}, kElementWildcard}) {
          walkAddress(t, id, {selector, scope, element}, problems);
        }
      }
    }
  }
  // An object it never published.
  const CMIOObjectPropertyAddress name{kCMIOObjectPropertyName, kCMIOObjectPropertyScopeGlobal, 0};
  UInt32 size = 0;
  UInt32 used = 0;
  Boolean settable = 0;
  CFTypeRef value = nullptr;
  if (t.calls->ObjectHasProperty(t.ref, kNoSuchObject, &name) ||
      t.calls->ObjectIsPropertySettable(t.ref, kNoSuchObject, &name, &settable) != kCMIOHardwareBadObjectError ||
      t.calls->ObjectGetPropertyDataSize(t.ref, kNoSuchObject, &name, 0, nullptr, &size) !=
          kCMIOHardwareBadObjectError ||
      t.calls->ObjectGetPropertyData(t.ref, kNoSuchObject, &name, 0, nullptr, sizeof value, &used, &value) !=
          kCMIOHardwareBadObjectError) {
    problems.add("an unpublished object answered");
  }
}

std::vector<framelink::Bytes> payloads() {
  std::vector<framelink::Bytes> all;
  for (int index = 0; index < 3; ++index) {
    framelink::Bytes bytes(framelink::kFrameBytes);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(index * 67 + i * 5 + i / 2560);
    all.push_back(std::move(bytes));
  }
  return all;
}

std::size_t hashOf(const std::uint8_t* bytes, std::size_t size) {
  return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(bytes), size));
}

// The samples a client takes off the queue: whole pictures, in order.
struct Samples {
  std::set<std::size_t> sentHashes;
  std::uint64_t lastSequence = 0;
  std::size_t live = 0;
  std::size_t cards = 0;

  void check(CMSampleBufferRef sample, Problems& problems) {
    const std::uint64_t sequence = CMIOSampleBufferGetSequenceNumber(sample);
    if (sequence <= lastSequence) {
      problems.add("sample " + std::to_string(sequence) + " after " + std::to_string(lastSequence));
    }
    lastSequence = sequence;
    const CMTime presented = CMSampleBufferGetPresentationTimeStamp(sample);
    if (presented.timescale != 3000) problems.add("a sample at timescale " + std::to_string(presented.timescale));
    auto* picture = static_cast<CVPixelBufferRef>(CMSampleBufferGetImageBuffer(sample));
    if (!picture || CVPixelBufferGetWidth(picture) != 1280 || CVPixelBufferGetHeight(picture) != 720) {
      problems.add("a sample without a 1280 x 720 picture");
      return;
    }
    const OSType format = CVPixelBufferGetPixelFormatType(picture);
    if (format == kCVPixelFormatType_32ARGB) {
      ++cards;
    } else if (format == kCVPixelFormatType_422YpCbCr8) {
      CVPixelBufferLockBaseAddress(picture, kCVPixelBufferLock_ReadOnly);
      const auto* base = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(picture));
      const bool sent = base && CVPixelBufferGetDataSize(picture) >= framelink::kFrameBytes &&
                        sentHashes.count(hashOf(base, framelink::kFrameBytes));
      CVPixelBufferUnlockBaseAddress(picture, kCVPixelBufferLock_ReadOnly);
      if (!sent) problems.add("a live picture unlike any sent");
      ++live;
    } else {
      problems.add("a picture of format '" + fourCC(format) + "'");
    }
  }
};

// The context a client hands with its callback; poisoned before it is freed.
struct ClientContext {
  static constexpr std::uint32_t kAlive = 0x600DF00D;
  std::uint32_t magic = kAlive;
  std::atomic<std::size_t>* calls = nullptr;

  static void altered(CMIOObjectID, void*, void* refCon) {
    auto* self = static_cast<ClientContext*>(refCon);
    if (self->magic != kAlive) {
      // Only reached with a dangling context; the sanitizers see it first.
      std::abort();
    }
    self->calls->fetch_add(1);
  }
};

class PlugInPropertyChurn : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code linked;
    fs::create_directory_symlink(VELMO_PLUGIN_BUNDLE_PATH,
                                 fs::path(folders_.plugIns()) / "com.drexwerk.velmovideo.plugin", linked);
    ASSERT_FALSE(linked) << linked.message();
    sender::SenderOptions options;
    options.log = [](const std::string&) {};
    options.payloads = payloads();
    options.loopPayloads = true;
    sender_ = std::make_unique<sender::ReferenceSender>(std::move(options));
    std::string error;
    ASSERT_TRUE(sender_->start(&error)) << error;
  }
  void TearDown() override {
    loader_.reset();
    if (sender_) sender_->stop();
  }

  void load() {
    loader_ = std::make_unique<cmio::PlugInLoader>();
    loader_->loadFolder(folders_.plugIns());
    ASSERT_EQ(loader_->cameras().size(), 1u);
    camera_ = loader_->cameras().front();
    table_ = {camera_.plugIn->plugInRef(), *camera_.plugIn->plugInRef()};
  }
  void unload() {
    loader_.reset();
    camera_ = {};
    table_ = {};
  }

  // Once loaded and streamed, the library, its fonts and the loader's
  // threads stay for the process: the baseline is taken after that.
  void warmUp() {
    load();
    cf::Ref<CMSimpleQueueRef> queue;
    ASSERT_EQ(camera_.plugIn->copyBufferQueue(camera_.stream, nullptr, nullptr, queue.put()), kCMIOHardwareNoError);
    ASSERT_EQ(camera_.plugIn->startStream(camera_.device, camera_.stream), kCMIOHardwareNoError);
    sender_->waitForApplicationNames(1, std::chrono::seconds(10));
    clock_.advance(kFrameInterval);
    eventually([&] { return CMSimpleQueueGetCount(queue.get()) > 0; });
    ASSERT_EQ(camera_.plugIn->stopStream(camera_.device, camera_.stream), kCMIOHardwareNoError);
    while (const void* sample = CMSimpleQueueDequeue(queue.get())) CFRelease(sample);
    queue.reset();
    unload();
    settle();
  }

  // Until the link's socket is closed at the sender and let go here, and
  // the delayed work of the sockets (their connect time-outs) has run off.
  void settle() {
    eventually([&] { return sender_->openConnections() == 0; });
    for (int step = 0; step < 40; ++step) {
      clock_.advance(std::chrono::seconds(1));
      velmo::test::drainMainQueue();
    }
    cv::SurfaceCache::shared().clear();
    long objects = cf::liveObjectCount();
    for (int steady = 0; steady < 20;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const long now = cf::liveObjectCount();
      steady = now == objects ? steady + 1 : 0;
      objects = now;
    }
  }

  velmo::test::TestFolders folders_;
  dispatch::TestClock clock_;
  std::unique_ptr<sender::ReferenceSender> sender_;
  std::unique_ptr<cmio::PlugInLoader> loader_;
  cmio::PlugInCamera camera_;
  Table table_;
  std::vector<std::string> descriptorsBefore_;
};

TEST_F(PlugInPropertyChurn, SixteenThreadsQueryEveryPropertyWhileTheStreamStartsAndStops) {
  warmUp();
  const long objectsBefore = cf::liveObjectCount();
  const auto figuresBefore = velmo::faults::ProcessFigures::of();
  ASSERT_TRUE(figuresBefore);
  descriptorsBefore_ = velmo::faults::openDescriptors();

  load();
  const std::vector<CMIOObjectID> objects = {camera_.plugIn->plugInObjectId(), camera_.device, camera_.stream};
  Problems problems;
  std::atomic<int> walkersLeft{kPropertyThreads};
  std::atomic<bool> churning{true};
  std::atomic<std::size_t> starts{0};
  std::atomic<std::size_t> callbacks{0};
  std::atomic<std::size_t> queueCopies{0};
  std::atomic<std::size_t> taken{0};
  Samples samples;
  for (const auto& payload : payloads()) samples.sentHashes.insert(hashOf(payload.data(), payload.size()));

  std::vector<std::thread> threads;
  for (int t = 0; t < kPropertyThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) walkEverything(table_, objects, problems);
      walkersLeft.fetch_sub(1);
    });
  }
  // Starts and stops straight through the table from three threads, and
  // through the loader's run-loop thread, all beginning at once.
  std::latch go(kStarters + 1);
  for (int s = 0; s < kStarters; ++s) {
    threads.emplace_back([&] {
      go.arrive_and_wait();
      while (churning) {
        if (table_.calls->DeviceStartStream(table_.ref, camera_.device, camera_.stream) != kCMIOHardwareNoError) {
          problems.add("DeviceStartStream failed");
        }
        starts.fetch_add(1);
        std::this_thread::yield();
        if (table_.calls->DeviceStopStream(table_.ref, camera_.device, camera_.stream) != kCMIOHardwareNoError) {
          problems.add("DeviceStopStream failed");
        }
      }
    });
  }
  threads.emplace_back([&] {
    go.arrive_and_wait();
    while (churning) {
      if (camera_.plugIn->startStream(camera_.device, camera_.stream) != kCMIOHardwareNoError) {
        problems.add("the loader's start failed");
      }
      starts.fetch_add(1);
      // A little time for the link to come up and a few samples to be taken.
      const std::size_t before = taken.load();
      eventually([&] { return !churning || taken.load() >= before + 3; }, std::chrono::milliseconds(50));
      if (camera_.plugIn->stopStream(camera_.device, camera_.stream) != kCMIOHardwareNoError) {
        problems.add("the loader's stop failed");
      }
    }
  });
  // A client that copies the queue anew with a fresh context each time,
  // takes the samples, and frees the old context once it is replaced.
  threads.emplace_back([&] {
    CMSimpleQueueRef first = nullptr;
    while (churning) {
      auto context = std::make_unique<ClientContext>();
      context->calls = &callbacks;
      cf::Ref<CMSimpleQueueRef> queue;
      if (table_.calls->StreamCopyBufferQueue(table_.ref, camera_.stream, &ClientContext::altered, context.get(),
                                              queue.put()) != kCMIOHardwareNoError ||
          !queue) {
        problems.add("StreamCopyBufferQueue failed");
        return;
      }
      if (!first) first = queue.get();
      if (queue.get() != first) problems.add("a second queue");
      queueCopies.fetch_add(1);
      for (int take = 0; take < 20 && churning; ++take) {
        while (auto sample =
                   cf::adopt(static_cast<CMSampleBufferRef>(const_cast<void*>(CMSimpleQueueDequeue(queue.get()))))) {
          samples.check(sample.get(), problems);
          taken.fetch_add(1);
        }
        std::this_thread::yield();
      }
      cf::Ref<CMSimpleQueueRef> again;
      table_.calls->StreamCopyBufferQueue(table_.ref, camera_.stream, nullptr, nullptr, again.put());
      context->magic = 0;
      context.reset();
    }
  });
  // The test clock, one frame interval at a time, and the main queue, where
  // the link's retries land.
  while (walkersLeft.load() > 0 || starts.load() < 20) {
    clock_.advance(kFrameInterval);
    velmo::test::drainMainQueue();
    std::this_thread::yield();
  }
  churning = false;
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(problems.count(), 0u) << problems.text();
  std::printf("starts %zu, queue copies %zu, callbacks %zu, samples: %zu live, %zu cards\n", starts.load(),
              queueCopies.load(), callbacks.load(), samples.live, samples.cards);
  EXPECT_GT(samples.live + samples.cards, 0u);

  // Stopped, the queue emptied and let go, the bundle unloaded: back to the
  // baseline.
  table_.calls->DeviceStopStream(table_.ref, camera_.device, camera_.stream);
  cf::Ref<CMSimpleQueueRef> queue;
  ASSERT_EQ(camera_.plugIn->copyBufferQueue(camera_.stream, nullptr, nullptr, queue.put()), kCMIOHardwareNoError);
  while (const void* sample = CMSimpleQueueDequeue(queue.get())) CFRelease(sample);
  queue.reset();
  unload();
  settle();
  EXPECT_TRUE(eventually([&] { return cf::liveObjectCount() == objectsBefore; }))
      << "platform objects left: " << cf::liveObjectCount() - objectsBefore;
  EXPECT_TRUE(eventually([&] {
    const auto now = velmo::faults::ProcessFigures::of();
    return now && now->descriptors == figuresBefore->descriptors;
  })) << "descriptors left open: "
      << velmo::faults::descriptorChanges(descriptorsBefore_)
      << "(connections open at the sender: " << sender_->openConnections() << ")";
}

}  // namespace
