#pragma once
// Drawing into a context: graphics state, fills, clipping, text position.
// User space has its origin at the bottom left with y up; one unit is one
// pixel. All calls ignore a null context.

#include "platform/corefoundation/CFBase.h"
#include "platform/graphics/CGColor.h"
#include "platform/graphics/CGGeometry.h"

using CGContextRef = struct CGContext*;

CFTypeID CGContextGetTypeID();

void CGContextSaveGState(CGContextRef context);
void CGContextRestoreGState(CGContextRef context);

// Fill colour, device RGB; the default is opaque black.
void CGContextSetRGBFillColor(CGContextRef context, CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha);
void CGContextSetFillColorWithColor(CGContextRef context, CGColorRef color);

// Paints the pixels whose centres lie inside the rectangle (edges are not
// anti-aliased), source-over; an opaque colour writes its exact bytes.
void CGContextFillRect(CGContextRef context, CGRect rect);

// The text matrix maps text space to user space; its translation is the text
// position, where the next line's baseline origin is drawn. Text is drawn with
// the translation only: scaling or rotating text is not offered.
void CGContextSetTextMatrix(CGContextRef context, CGAffineTransform matrix);
void CGContextSetTextPosition(CGContextRef context, CGFloat x, CGFloat y);
CGPoint CGContextGetTextPosition(CGContextRef context);

// Drawing reaches the bitmap's memory as it happens; this only marks the
// point where the platform would hand the picture on.
void CGContextFlush(CGContextRef context);
