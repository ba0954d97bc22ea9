// argmirror: shows its program path and first argument, then holds its
// console window open until the window is closed or the process is ended.
#include <stdio.h>
#include <wchar.h>
#include <windows.h>

// Writes one report line to the console as the characters that the narrow
// argument stands for in the ANSI code page. Narrow output would be shown
// through the console's own code page (OEM), which is another one; the
// console's code pages belong to whoever shares it, so they stay as they are.
static void console_line(HANDLE console, const wchar_t *label, const char *arg)
{
	// No argument is longer than the 32767 characters of a command line.
	wchar_t wide[32768];
	int n = MultiByteToWideChar(CP_ACP, 0, arg, -1, wide, 32768);
	DWORD written;
	WriteConsoleW(console, label, wcslen(label), &written, NULL);
	WriteConsoleW(console, wide, n > 0 ? n - 1 : 0, &written, NULL);
	WriteConsoleW(console, L"\"\r\n", 3, &written, NULL);
}

int main(int argc, char **argv)
{
	HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
	DWORD mode;
	if (GetConsoleMode(out, &mode)) {
		console_line(out, L"argv[0] = \"", argv[0]);
		if (argc >= 2)
			console_line(out, L"argv[1] = \"", argv[1]);
	} else {
		printf("argv[0] = \"%s\"\n", argv[0]);
		if (argc >= 2)
			printf("argv[1] = \"%s\"\n", argv[1]);
	}
	wprintf(L"\n");
	wprintf(L"Push close button...\n");
	// A console gets each line at once, but a file or pipe is buffered and
	// the hold never ends by itself: without this the report would be lost.
	fflush(stdout);
	Sleep(INFINITE);
	return 0;
}
