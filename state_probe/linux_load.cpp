// The helpers that every source of lullprobe on Linux calls: library
// loading and the want of descriptors or memory. They call nothing of
// lullprobe's own.
#include <errno.h>
#include <string.h>
#include "linux_load.hpp"

int out_of_resources(int error)
{
	return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
}

// The loader tells why a library could not be opened only in its message,
// which names the error as strerror does (the C locale's, since nothing here
// sets one): "Too many open files" also starts ENFILE's.
// Names in a table rather than a dlsym for each: one loop serves every
// library.
int load(const char *soname, int flags, void *calls, const char *names)
{
	void *lib = dlopen(soname, flags | RTLD_LOCAL);
	if (!lib) {
		const char *why = dlerror();
		return strstr(why, strerror(EMFILE)) || strstr(why, strerror(ENOMEM)) ? -1 : 0;
	}
	for (char *slot = (char *)calls; *names; names += strlen(names) + 1, slot += sizeof(void *)) {
		void *call = dlsym(lib, names);
		if (!call)
			return 0;
		memcpy(slot, &call, sizeof call);
	}
	return 1;
}
