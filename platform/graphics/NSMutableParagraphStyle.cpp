/*
 * Makes a style that starts out naturally aligned and word wrapping.
 */
#include "platform/graphics/NSMutableParagraphStyle.h"

cf::Ref<NSMutableParagraphStyle*> NSMutableParagraphStyle::create() { return cf::adopt(new NSMutableParagraphStyle); }
