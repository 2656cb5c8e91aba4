#pragma once
// Run loops: one per thread, made on first use. A thread that runs its run
// loop performs the blocks and timers scheduled on it; the main thread's run
// loop also serves the main dispatch queue.

#include <functional>

#include "platform/corefoundation/CFBase.h"
#include "platform/corefoundation/CFString.h"

using CFRunLoopRef = struct __CFRunLoop*;
using CFRunLoopTimerRef = struct __CFRunLoopTimer*;
using CFRunLoopMode = CFStringRef;
using CFTimeInterval = double;
using CFAbsoluteTime = double;

// Only one mode is kept: every mode name runs the same sources.
#define kCFRunLoopDefaultMode CFSTR("kCFRunLoopDefaultMode")
#define kCFRunLoopCommonModes CFSTR("kCFRunLoopCommonModes")

enum CFRunLoopRunResult : SInt32 {
  kCFRunLoopRunFinished = 1,
  kCFRunLoopRunStopped = 2,
  kCFRunLoopRunTimedOut = 3,
  kCFRunLoopRunHandledSource = 4,
};

// Borrowed references: run loops live as long as the process.
CFRunLoopRef CFRunLoopGetCurrent();
CFRunLoopRef CFRunLoopGetMain();

// Runs the current thread's run loop until CFRunLoopStop.
void CFRunLoopRun();
// Runs for at most `seconds` of the dispatch clock (0: only what is due now),
// or until one block or timer ran when `returnAfterSourceHandled`.
CFRunLoopRunResult CFRunLoopRunInMode(CFRunLoopMode mode, CFTimeInterval seconds, Boolean returnAfterSourceHandled);
void CFRunLoopStop(CFRunLoopRef runLoop);
void CFRunLoopWakeUp(CFRunLoopRef runLoop);
void CFRunLoopPerformBlock(CFRunLoopRef runLoop, CFTypeRef mode, std::function<void()> block);

// Seconds of the dispatch clock, the time base of run-loop timers.
CFAbsoluteTime CFAbsoluteTimeGetCurrent();

// One-shot (interval 0) or repeating timers that fire on the run loop they are
// added to, at times of the dispatch clock, so tests can advance them.
CFRunLoopTimerRef CFRunLoopTimerCreateWithHandler(CFAllocatorRef allocator, CFAbsoluteTime fireDate,
                                                  CFTimeInterval interval, CFOptionFlags flags, CFIndex order,
                                                  std::function<void(CFRunLoopTimerRef)> block);
void CFRunLoopAddTimer(CFRunLoopRef runLoop, CFRunLoopTimerRef timer, CFRunLoopMode mode);
void CFRunLoopTimerInvalidate(CFRunLoopTimerRef timer);
Boolean CFRunLoopTimerIsValid(CFRunLoopTimerRef timer);
