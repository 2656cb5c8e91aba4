// Bundles read their Info.plist: the loader of camera plug-ins reads every
// bundle in the plug-ins folder, whoever put it there. Whatever the file
// holds, reading it neither crashes nor leaks a platform object.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "platform/corefoundation/CFBase.h"
#include "platform/foundation/NSBundle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string bundle = [] {
    char pattern[] = "/tmp/velmo-fuzz-bundle-XXXXXX";
    if (!mkdtemp(pattern)) __builtin_trap();
    const std::string path = std::string(pattern) + "/Some.plugin";
    if (std::system(("mkdir -p '" + path + "/Contents'").c_str()) != 0) __builtin_trap();
    return path;
  }();
  {
    std::ofstream plist(bundle + "/Contents/Info.plist", std::ios::binary | std::ios::trunc);
    plist.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const long before = cf::liveObjectCount();
  {
    const auto read = NSBundle::bundleWithPath(bundle);
    if (!read) __builtin_trap();  // the folder is there
    static_cast<void>(read->bundleIdentifier());
    static_cast<void>(read->objectForInfoDictionaryKey("CFPlugInFactories"));
    if (read->hasInfoDictionary() && read->infoDictionary() == nullptr) __builtin_trap();
  }
  if (cf::liveObjectCount() != before) __builtin_trap();  // the dictionary went with its bundle
  return 0;
}
