#pragma once
// AppKit geometry names and rectangle fills in the current graphics context.

#include "platform/graphics/CGGeometry.h"

using NSPoint = CGPoint;
using NSSize = CGSize;
using NSRect = CGRect;

inline NSPoint NSMakePoint(CGFloat x, CGFloat y) { return CGPointMake(x, y); }
inline NSRect NSMakeRect(CGFloat x, CGFloat y, CGFloat width, CGFloat height) {
  return CGRectMake(x, y, width, height);
}

// Fills the rectangle with the current context's fill colour; nothing without
// a current context.
void NSRectFill(NSRect rect);
