#pragma once
// A notification as the application posts it to its delegate: only its name.

#include <string>

inline constexpr const char* NSApplicationDidFinishLaunchingNotification =
    "NSApplicationDidFinishLaunchingNotification";
inline constexpr const char* NSApplicationWillTerminateNotification = "NSApplicationWillTerminateNotification";

struct NSNotification {
  std::string name;
};
