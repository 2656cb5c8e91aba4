/*
 * Forwards rectangle fills to the CGContext behind this thread's current graphics context.
 */
#include "platform/graphics/NSGraphics.h"

#include "platform/graphics/NSGraphicsContext.h"

void NSRectFill(NSRect rect) {
  if (NSGraphicsContext* current = NSGraphicsContext::currentContext()) CGContextFillRect(current->CGContext(), rect);
}
