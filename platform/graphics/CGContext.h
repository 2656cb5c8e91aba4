#pragma once
// Drawing into a context: graphics state, fills, clipping, text position.
// User space has its origin at the bottom left with y up; one unit is one
// pixel. All calls ignore a null context.

#include "platform/corefoundation/CFBase.h"
#include "platform/graphics/CGColor.h"
#include "platform/graphics/CGGeometry.h"

using CGContextRef = struct CGContext*;

CFTypeID CGContextGetTypeID();
CGContextRef CGContextRetain(CGContextRef context);
void CGContextRelease(CGContextRef context);

void CGContextSaveGState(CGContextRef context);
void CGContextRestoreGState(CGContextRef context);

// Fill colour, device RGB; the default is opaque black.
void CGContextSetRGBFillColor(CGContextRef context, CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha);
void CGContextSetGrayFillColor(CGContextRef context, CGFloat gray, CGFloat alpha);
void CGContextSetFillColorWithColor(CGContextRef context, CGColorRef color);

// Paints the pixels whose centres lie inside the rectangle (edges are not
// anti-aliased), source-over; an opaque colour writes its exact bytes.
void CGContextFillRect(CGContextRef context, CGRect rect);
void CGContextFillRects(CGContextRef context, const CGRect* rects, std::size_t count);
// Sets the rectangle's pixels to transparent black (all bytes 0).
void CGContextClearRect(CGContextRef context, CGRect rect);

// Narrows the clip to the rectangle; restored with the graphics state.
void CGContextClipToRect(CGContextRef context, CGRect rect);
CGRect CGContextGetClipBoundingBox(CGContextRef context);

// The text matrix maps text space to user space; its translation is the text
// position, where the next line's baseline origin is drawn. Text is drawn with
// the translation only: scaling or rotating text is not offered.
void CGContextSetTextMatrix(CGContextRef context, CGAffineTransform matrix);
CGAffineTransform CGContextGetTextMatrix(CGContextRef context);
void CGContextSetTextPosition(CGContextRef context, CGFloat x, CGFloat y);
CGPoint CGContextGetTextPosition(CGContextRef context);

// Drawing reaches the bitmap's memory as it happens; these only mark the
// point where the platform would hand the picture on.
void CGContextFlush(CGContextRef context);
void CGContextSynchronize(CGContextRef context);
