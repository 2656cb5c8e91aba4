#pragma once
// A bounded first-in first-out queue of pointers, as the camera plug-in's
// buffer queue. It does not retain its elements: whoever dequeues one owns
// what it points to. Safe for any number of producers and consumers.

#include <cstdint>

#include "platform/corefoundation/CFBase.h"

using CMSimpleQueueRef = struct opaqueCMSimpleQueue*;

// Status codes, with the platform's values.
enum : OSStatus {
  kCMSimpleQueueError_AllocationFailed = -12770,
  kCMSimpleQueueError_RequiredParameterMissing = -12771,
  kCMSimpleQueueError_ParameterOutOfRange = -12772,
  kCMSimpleQueueError_QueueIsFull = -12773,
};

// kCMSimpleQueueError_RequiredParameterMissing for a null out-pointer,
// kCMSimpleQueueError_ParameterOutOfRange for a capacity below 1.
OSStatus CMSimpleQueueCreate(CFAllocatorRef allocator, std::int32_t capacity, CMSimpleQueueRef* queueOut);
// kCMSimpleQueueError_RequiredParameterMissing for a null queue or element,
// kCMSimpleQueueError_QueueIsFull when count == capacity.
OSStatus CMSimpleQueueEnqueue(CMSimpleQueueRef queue, const void* element);
// The oldest element, removed; nullptr when empty.
const void* CMSimpleQueueDequeue(CMSimpleQueueRef queue);
// 0 for a null queue.
std::int32_t CMSimpleQueueGetCount(CMSimpleQueueRef queue);
std::int32_t CMSimpleQueueGetCapacity(CMSimpleQueueRef queue);

#define CMSimpleQueueGetFullness(queue)                                                                               \
  (CMSimpleQueueGetCapacity(queue)                                                                                    \
       ? (static_cast<Float32>(CMSimpleQueueGetCount(queue)) / static_cast<Float32>(CMSimpleQueueGetCapacity(queue))) \
       : static_cast<Float32>(0.0))

namespace cm {
// For a queue of platform objects whose references the consumer takes over
// (a plug-in's sample buffers): dequeues every element and releases it.
void releaseAll(CMSimpleQueueRef queue);
}  // namespace cm
