// argmirror: shows its program path and first argument, then holds its
// console window open until the window is closed or the process is ended.
#include <stdio.h>
#include <windows.h>

int main(int argc, char **argv)
{
	printf("argv[0] = \"%s\"\n", argv[0]);
	if (argc >= 2)
		printf("argv[1] = \"%s\"\n", argv[1]);
	wprintf(L"\n");
	wprintf(L"Push close button...\n");
	// A console gets each line at once, but a file or pipe is buffered and
	// the hold never ends by itself: without this the report would be lost.
	fflush(stdout);
	Sleep(INFINITE);
	return 0;
}
