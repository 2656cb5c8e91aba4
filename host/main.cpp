// The host application's entry point: the application object gets its
// delegate and runs until the application ends.

#include <memory>

#include "host/AppDelegate.h"
#include "platform/appkit/NSApplication.h"

int main(int argc, const char* argv[]) {
  NSApplication::sharedApplication().setDelegate(std::make_shared<AppDelegate>());
  return NSApplicationMain(argc, argv);
}
