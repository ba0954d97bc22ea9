// library_file SONAME SYMBOL: prints the file that the dynamic loader opens
// for the library SONAME, found by one of its symbols. Built for the
// programs' own architecture, it answers as their loader does. Status 1
// when the loader opens none.
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char **argv)
{
	if (argc != 3) {
		fputs("usage: library_file SONAME SYMBOL\n", stderr);
		return 2;
	}
	void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
	void *address = lib ? dlsym(lib, argv[2]) : nullptr;
	Dl_info info{};
	if (!address || !dladdr(address, &info) || !info.dli_fname)
		return 1;
	puts(info.dli_fname);
	return 0;
}
