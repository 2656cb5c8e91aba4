#pragma once
// The platform's log call: printf conversions plus %@ for platform objects
// (a CFTypeRef argument). Each line goes to the system log and, with a date
// and process prefix, to standard error, so redirecting standard error moves
// a process's log lines to a file.

void NSLog(const char* format, ...);
