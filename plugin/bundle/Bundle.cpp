// The bundle's own unit: everything it runs comes from the plug-in library,
// linked whole, with PlugInMain as the one exported entry.
#include "plugin/PlugInInterface.h"
