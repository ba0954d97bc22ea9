// lullprobe: exit status 1 while a screen saver runs, 0 while none runs,
// 2 when the system cannot tell. Prints nothing; arguments are ignored.
#include <windows.h>

int wmain(int, wchar_t **, wchar_t **)
{
	BOOL running;

	// A failed call leaves running unwritten; report that rather than
	// letting an indeterminate value pass for an answer.
	if (!SystemParametersInfoW(SPI_GETSCREENSAVERRUNNING, 0, &running, 0))
		return 2;
	return running;
}
