// The time floor of a Windows program that uses USER32: it does nothing, but
// the loader still maps USER32 for it, as it does for lullprobe.
#include <windows.h>

int main(int argc, char **)
{
	if (argc < 0)
		MessageBeep(0);
	return 0;
}
