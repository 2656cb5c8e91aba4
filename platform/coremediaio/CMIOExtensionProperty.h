#pragma once
// Property keys of the camera-extension framework's providers, devices and
// streams, and sets of them. A key is a plain text; the constants below are
// the ones the framework knows.

#include <functional>
#include <set>
#include <string>

using CMIOExtensionProperty = std::string;
// Ordered with a transparent comparator, so `set.contains(CMIOExtensionPropertyDeviceModel)`
// needs no temporary string.
using CMIOExtensionPropertySet = std::set<CMIOExtensionProperty, std::less<>>;

// Provider properties.
inline constexpr const char* CMIOExtensionPropertyProviderName = "CMIOExtensionPropertyProviderName";
inline constexpr const char* CMIOExtensionPropertyProviderManufacturer = "CMIOExtensionPropertyProviderManufacturer";

// Device properties.
inline constexpr const char* CMIOExtensionPropertyDeviceModel = "CMIOExtensionPropertyDeviceModel";
inline constexpr const char* CMIOExtensionPropertyDeviceIsSuspended = "CMIOExtensionPropertyDeviceIsSuspended";
inline constexpr const char* CMIOExtensionPropertyDeviceTransportType = "CMIOExtensionPropertyDeviceTransportType";
inline constexpr const char* CMIOExtensionPropertyDeviceLinkedCoreAudioDeviceUID =
    "CMIOExtensionPropertyDeviceLinkedCoreAudioDeviceUID";

// Stream properties.
inline constexpr const char* CMIOExtensionPropertyStreamActiveFormatIndex =
    "CMIOExtensionPropertyStreamActiveFormatIndex";
inline constexpr const char* CMIOExtensionPropertyStreamFrameDuration = "CMIOExtensionPropertyStreamFrameDuration";
inline constexpr const char* CMIOExtensionPropertyStreamMaxFrameDuration =
    "CMIOExtensionPropertyStreamMaxFrameDuration";
inline constexpr const char* CMIOExtensionPropertyStreamSinkBufferQueueSize =
    "CMIOExtensionPropertyStreamSinkBufferQueueSize";
inline constexpr const char* CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup =
    "CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup";
inline constexpr const char* CMIOExtensionPropertyStreamSinkBufferUnderrunCount =
    "CMIOExtensionPropertyStreamSinkBufferUnderrunCount";
inline constexpr const char* CMIOExtensionPropertyStreamSinkEndOfData = "CMIOExtensionPropertyStreamSinkEndOfData";
