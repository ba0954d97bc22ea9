// What lullprobe's sources on Linux share beneath them: the loading of the
// libraries they ask through, each of which is opened only by the source
// that needs it, and the rule that tells a source that could not answer
// for want of descriptors or memory from one that is not there
// (linux_load.cpp).
#pragma once
#include <dlfcn.h>

// Loads the library `soname` and the calls named in `names` ("a\0b\0...",
// each as the macros below give them) from it, in order, into the pointers
// that `calls` starts. 1 when all are there; 0 when the library or a call is
// missing; -1 when the library could not be opened for want of descriptors
// or memory.
int load(const char *soname, int flags, void *calls, const char *names);

// Whether an error number says that this process ran out of descriptors or
// memory: a source that could not be asked then is one that could not
// answer, never one that is not there.
int out_of_resources(int error);

// A library's calls as a struct of pointers (FIELD) and as the names that
// load looks up (NAME), from one list: _(prefix, name) for prefix##name.
#define FIELD(prefix, name) decltype(&prefix##name) name;
#define NAME(prefix, name) #prefix #name "\0"
