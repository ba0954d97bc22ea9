// Test helper: sets ("on") or clears ("off") the system's screen-saver-running
// flag, as a screen saver does when it starts and stops.
#include <windows.h>
#include <wchar.h>

int wmain(int argc, wchar_t **argv)
{
	if (argc != 2 || (wcscmp(argv[1], L"on") && wcscmp(argv[1], L"off")))
		return 64;
	BOOL on = wcscmp(argv[1], L"on") == 0;
	return SystemParametersInfoW(SPI_SETSCREENSAVERRUNNING, on, NULL, 0) ? 0 : 1;
}
